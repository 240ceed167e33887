// Fuzz targets: each takes arbitrary bytes and must neither crash, nor read out of bounds, nor
// loop forever. They run under libFuzzer through libfuzzer_entry.cpp, and deterministically
// (driver.hpp) in the test runs through tests/cpp/acq/fuzz_smoke_test.cpp; the HTTP target is in
// http_target.hpp.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "acq/calibration/pedestals.hpp"
#include "acq/calibration/pickle_outline.hpp"
#include "acq/calibration/pickle_reader.hpp"
#include "acq/export/csv_export.hpp"
#include "acq/parsing/dispatch.hpp"
#include "acq/storage/acquisition.hpp"
#include "acq/storage/chunk_file.hpp"
#include "acq/storage/event_cursor.hpp"

namespace vesk_fuzz {

using Bytes = std::vector<std::uint8_t>;

// A broken invariant found by a target: stop at once so the fuzzer keeps the input.
inline void check(bool ok) {
    if (!ok)
        std::abort();
}

// Takes settings off the front of the input: one byte per count setting and two per 16-bit
// setting, all-ones meaning "absent" so the default applies.
class SettingsReader {
  public:
    explicit SettingsReader(std::span<const std::uint8_t> input) : input_(input) {}

    std::uint64_t byte() { return pos_ < input_.size() ? input_[pos_++] : 0xFF; }
    void count(acq::Params& p, const char* key) {
        if (auto v = byte(); v != 0xFF)
            p.extra.emplace_back(key, YAML::Node(v));
    }
    void mask(acq::Params& p, const char* key) {
        std::uint64_t v = (byte() << 8) | byte();
        if (v != 0xFFFF)
            p.extra.emplace_back(key, YAML::Node(v));
    }
    std::span<const std::uint8_t> rest() const {
        return input_.subspan(std::min(pos_, input_.size()));
    }

  private:
    std::span<const std::uint8_t> input_;
    std::size_t pos_ = 0;
};

// Bytes of the settings prefix that the parser targets read before the event.
inline constexpr std::size_t kPrefixBytes = 4 /*channels, windows (2), samples*/;

// Parses the rest of the input as an event of `model`, with settings from the prefix, and
// checks the invariants of every record; then lays the record out as CSV rows.
template <typename AddKeys>
int parse_target(const char* model, std::span<const std::uint8_t> input, AddKeys add_keys) {
    SettingsReader settings(input);
    acq::Params params;
    params.model = model;
    params.channels = settings.byte();
    params.windows = (settings.byte() << 8) | settings.byte();
    params.samples = settings.byte();
    add_keys(settings, params);
    auto parser = acq::EventParser::for_params(params);
    check(parser.has_value());
    auto event = parser->parse(settings.rest());
    if (!event)
        return 0;
    const acq::ChannelLists& lists = acq::channel_lists(*event);
    check(lists.window_labels.size() == lists.channel_count());
    for (std::size_t c = 0; c < lists.channel_count(); ++c)
        check(lists.time[c].size() == lists.window_labels[c].size() * params.samples);
    (void)acq::csv::place(std::move(*event), params.samples);
    return 0;
}

inline int kelvicv3(const std::uint8_t* data, std::size_t size) {
    return parse_target("kelvicv3", {data, size}, [](SettingsReader& s, acq::Params& p) {
        for (const char* key : {"n_channel_headers", "n_event_headers", "n_window_headers",
                                "n_footer_words", "n_last_bits"})
            s.count(p, key);
        for (const char* key : {"chanmask", "chan_shift", "windmask", "datamask"})
            s.mask(p, key);
    });
}

inline int peloroc(const std::uint8_t* data, std::size_t size) {
    return parse_target("peloroc_pelor", {data, size}, [](SettingsReader& s, acq::Params& p) {
        for (const char* key : {"num_chips", "n_chip_headers", "n_window_headers"})
            s.count(p, key);
        for (const char* key :
             {"databitmask", "chanmask", "chan_shift", "windmask", "chip_stop_word"})
            s.mask(p, key);
    });
}

inline int tavikv3(const std::uint8_t* data, std::size_t size) {
    return parse_target("tavikv3", {data, size}, [](SettingsReader& s, acq::Params& p) {
        for (const char* key : {"n_event_headers", "n_window_headers", "n_footers", "n_last_bits"})
            s.count(p, key);
        for (const char* key : {"databitmask", "chanmask", "chan_shift", "windmask"})
            s.mask(p, key);
    });
}

inline int pelorv2(const std::uint8_t* data, std::size_t size) {
    return parse_target("pelorv2", {data, size}, [](SettingsReader& s, acq::Params& p) {
        for (const char* key : {"n_event_headers", "n_window_headers", "n_footers"})
            s.count(p, key);
    });
}

inline int falunv1(const std::uint8_t* data, std::size_t size) {
    return parse_target("falunv1_mokur2", {data, size}, [](SettingsReader& s, acq::Params& p) {
        s.count(p, "package_len");
        for (const char* key : {"chanmask", "abs_wind_mask", "timing_mask", "timing_shift"})
            s.mask(p, key);
    });
}

inline int gorvanv1(const std::uint8_t* data, std::size_t size) {
    return parse_target("gorvan", {data, size}, [](SettingsReader& s, acq::Params& p) {
        for (const char* key : {"n_window_headers", "n_event_headers", "n_footer_words"})
            s.count(p, key);
    });
}

// The pickle reader on the raw bytes, and the whole stored-pedestals path on them; a decoded
// table is applied to a small event.
inline int pedestals(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    (void)acq::pickle::outline(input);
    auto doc = acq::pickle::load(input);
    if (doc && doc->root.is_sequence())
        check(doc->root.items < doc->sequences.size());
    auto decoded = acq::Pedestals::from_bytes(input);
    if (decoded && *decoded) {
        acq::ChannelLists event(2);
        event.window_labels = {{0, 1}, {2}};
        event.data = {{1, 2, 3, 4}, {5, 6}};
        acq::Params params;
        params.channels = 2;
        params.samples = 2;
        (void)(*decoded)->correct(event, params);
    }
    return 0;
}

// One chunk made of the input: its first byte (times 8) is the index file's length, the rest
// of the input after the index is the data file. Every event is read back, directly and through
// a cursor, which must agree; an indexed event that cannot be read is a corrupt chunk.
// The acquisition directory the chunk reader target writes into, made on first use.
inline const std::filesystem::path& chunk_reader_dir() {
    static const std::filesystem::path dir = [] {
        auto path = std::filesystem::temp_directory_path() /
                    ("vesk_fuzz_chunk." + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        std::ofstream(path / "metadata.yml") << "params: {model: tavikv3, channels: 1, windows: "
                                                "8, samples: 1}\nregisters: {}\n";
        return path;
    }();
    return dir;
}

inline int chunk_reader(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path& dir = chunk_reader_dir();
    std::span<const std::uint8_t> input(data, size);
    const std::size_t index_len =
        input.empty() ? 0 : std::min<std::size_t>(input[0] * 8u, size - 1);
    auto write = [](const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    };
    write(acq::chunk_index_path(dir, 0), input.subspan(input.empty() ? 0 : 1, index_len));
    write(acq::chunk_data_path(dir, 0), input.subspan(input.empty() ? 0 : 1 + index_len));
    auto acquisition = acq::Acquisition::open(dir);
    check(acquisition.has_value());
    auto count = acquisition->len();
    check(count.has_value() && *count == index_len / 8);
    acq::EventCursor cursor(dir);
    for (std::uint64_t i = 0; i <= *count; ++i) {
        auto event = acquisition->get(i);
        auto through_cursor = cursor.get(i);
        check(event.has_value() == through_cursor.has_value());
        if (event) {
            check(event->size() <= size);
            check(*event == *through_cursor);
            continue;
        }
        const auto expected = i < *count ? acq::AcquisitionError::Kind::CorruptChunk
                                         : acq::AcquisitionError::Kind::IndexOutOfBounds;
        check(event.error() == expected && through_cursor.error() == expected);
        check(event.error().detail == through_cursor.error().detail);
    }
    return 0;
}

struct Target {
    const char* name;
    int (*run)(const std::uint8_t*, std::size_t);
};

inline constexpr Target kTargets[] = {
    {"kelvicv3", kelvicv3},   {"peloroc", peloroc},           {"tavikv3", tavikv3},
    {"pelorv2", pelorv2},     {"falunv1", falunv1},           {"gorvanv1", gorvanv1},
    {"pedestals", pedestals}, {"chunk_reader", chunk_reader},
};

}  // namespace vesk_fuzz

/*
 * Writes events to CSV files, one file per group of event numbers. For each group, collect_group
 * corrects the events and place works out at which row each channel starts, leaving out events
 * that do not fit; write_group then settles the columns from the channels that hold data and
 * writes one row per sample. Layout and writing must use the same number of samples per window,
 * since cells are found again by dividing by it. The first error ends the export.
 */
#include "acq/export/csv_export.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "acq/export/merge_window_labels.hpp"
#include "acq/parsing/settings.hpp"

namespace acq {
namespace csv {
namespace {

// Timing values of a falunv1 channel; nothing for other families.
const std::vector<std::uint32_t>* timing_of(const ParsedEvent& event, std::size_t channel) {
    // Null also when the event has no timing list for this channel.
    const auto* falun = std::get_if<Falunv1Event>(&event);
    return falun && channel < falun->timing.size() ? &falun->timing[channel] : nullptr;
}

// The row where `channel` starts, or nullopt when it cannot be placed in `merged`.
std::optional<std::size_t> first_row(const ParsedEvent& event, std::size_t channel,
                                     const std::vector<std::uint16_t>& merged,
                                     std::uint64_t samples) {
    const ChannelLists& lists = channel_lists(event);
    const auto& data = lists.data[channel];
    const auto& labels = lists.window_labels[channel];
    auto expected_len = settings::mul(samples, labels.size());
    // Data and times must both hold exactly one value per sample of each window: 3 labels at 64
    // samples need 192 of each. Refusing 0 samples here also protects the division in
    // channel_cells.
    if (samples == 0 || labels.empty() || !expected_len || data.size() != *expected_len ||
        lists.time[channel].size() != data.size())
        return std::nullopt;
    // Timing has one value per window, not per sample, so it is compared with the labels.
    if (const auto* timing = timing_of(event, channel); timing && timing->size() != labels.size())
        return std::nullopt;
    // The channel's windows must appear in merged as one unbroken run. With merged 3, 4, 5, 6 and
    // 64 samples, labels 5, 6 start at row 2 * 64 = 128, while labels 4, 6 cannot be placed.
    auto first = std::find(merged.begin(), merged.end(), labels.front());
    // The length test comes first to keep std::equal inside merged. It also covers a label that
    // was not found, since the distance is then 0 and labels is not empty.
    if (merged.end() - first < static_cast<std::ptrdiff_t>(labels.size()) ||
        !std::equal(labels.begin(), labels.end(), first))
        return std::nullopt;
    return static_cast<std::size_t>(first - merged.begin()) * samples;
}

// Adds one channel's cells for one row. A channel without a sample there still adds empty cells,
// as the columns after it would otherwise shift.
void channel_cells(Record& record, const PlacedEvent& placed, std::size_t channel, std::size_t row,
                   std::uint64_t samples, bool timing_columns) {
    const ChannelLists& lists = channel_lists(placed.event);
    const std::size_t start =
        channel < placed.first_row.size() ? placed.first_row[channel] : PlacedEvent::kNoRows;
    // The row < start test must precede the subtraction, which is unsigned and would wrap.
    if (start == PlacedEvent::kNoRows || row < start || row - start >= lists.data[channel].size()) {
        for (int k = timing_columns ? 4 : 3; k > 0; --k)
            record.empty();
        return;
    }
    const std::size_t j = row - start;
    // With 64 samples and a channel starting at row 128, row 200 is its sample 72, which lies in
    // window 72 / 64 = 1.
    const std::size_t window = j / samples;
    record.number(lists.window_labels[channel][window]);  // window number
    record.number(lists.data[channel][j]);                // sample
    record.number(lists.time[channel][j]);                // time
    if (timing_columns) {
        const auto* timing = timing_of(placed.event, channel);
        record.number(static_cast<float>((*timing)[window]));  // timing
    }
}

}  // namespace

std::filesystem::path group_file_path(const std::filesystem::path& output_dir,
                                      std::string_view name, std::size_t group) {
    return output_dir / fmt::format("{} (chunk {}).csv", name, group);
}

// Fails as a whole when one channel with data does not fit: no event is laid out in part.
std::optional<PlacedEvent> place(ParsedEvent event, std::uint64_t samples) {
    const ChannelLists& lists = channel_lists(event);
    const std::vector<std::uint16_t> merged = merge_window_labels(lists.window_labels);
    PlacedEvent placed;
    placed.first_row.assign(lists.channel_count(), PlacedEvent::kNoRows);
    for (std::size_t c = 0; c < lists.channel_count(); ++c) {
        // An empty channel keeps kNoRows and does not make the event fail; it gets empty cells if
        // another event brings its column in.
        if (lists.data[c].empty())
            continue;
        auto row = first_row(event, c, merged, samples);
        if (!row)
            return std::nullopt;
        placed.first_row[c] = *row;
    }
    // Every channel's rows fit, so this product is at most the number of samples held.
    placed.rows = lists.data.empty() || samples == 0 ? 0 : merged.size() * samples;
    // Moved only now, because first_row still reads the event in the loop above.
    placed.event = std::move(event);
    return placed;
}

// The union over all events of a group, in ascending order, so that every row of the file has the
// same columns.
std::vector<std::size_t> channels_with_data(std::span<const PlacedEvent> events) {
    std::vector<std::size_t> channels;
    for (const PlacedEvent& placed : events) {
        const ChannelLists& lists = channel_lists(placed.event);
        for (std::size_t c = 0; c < lists.channel_count(); ++c)
            if (!lists.data[c].empty())
                channels.push_back(c);
    }
    // std::unique removes only neighbouring duplicates, hence the sort: channels 0, 2 and 1, 2
    // from two events become 0, 1, 2.
    std::sort(channels.begin(), channels.end());
    channels.erase(std::unique(channels.begin(), channels.end()), channels.end());
    return channels;
}

// The order of names within a channel must stay the same as the order in which channel_cells adds
// its values.
std::expected<void, ExportError> write_header(CsvFile& file, std::span<const std::size_t> channels,
                                              bool timing_columns) {
    Record record;
    record.text("acq_num");
    record.text("evt_num");
    for (std::size_t c : channels) {
        record.text(fmt::format("windnum_ch{}", c));
        record.text(fmt::format("data_ch{}", c));
        record.text(fmt::format("time_ch{}", c));
        if (timing_columns)
            record.text(fmt::format("timing_ch{}", c));
    }
    return file.write(record);
}

std::expected<void, ExportError> write_event(CsvFile& file, Record& record,
                                             const PlacedEvent& event,
                                             std::span<const std::size_t> channels,
                                             std::uint64_t samples, std::size_t position) {
    // Chosen from the event's type, whereas the header goes by the parser's family; the two must
    // agree or rows and header differ in width.
    const bool timing_columns = std::holds_alternative<Falunv1Event>(event.event);
    for (std::size_t row = 0; row < event.rows; ++row) {
        record.begin();
        record.number(0);                             // acq_num
        // The position among the events kept for this file, not the acquisition's event number: it
        // starts at 0 in each file, and events left out leave no gap.
        record.number(static_cast<float>(position));  // evt_num
        for (std::size_t c : channels)
            channel_cells(record, event, c, row, samples, timing_columns);
        if (auto written = file.write(record); !written)
            return written;
    }
    return {};
}

}  // namespace csv

namespace {

// Reads, corrects and lays out one group's events; only this group is held in memory.
std::vector<csv::PlacedEvent> collect_group(const Acquisition& acquisition,
                                            const EventParser& parser,
                                            const Corrections& corrections,
                                            std::span<const std::uint64_t> numbers) {
    std::vector<csv::PlacedEvent> events;
    events.reserve(numbers.size());
    Corrected corrected(acquisition, parser, corrections, numbers);
    // Two levels of result: an empty next ends the group, while a failure inside it concerns a
    // single event.
    while (auto next = corrected.next()) {
        if (!*next)
            continue;  // correction failed: left out
        // An event that cannot be laid out is left out without an error, like one whose correction
        // failed.
        if (auto placed = csv::place(std::move(**next), parser.params().samples))
            events.push_back(std::move(*placed));
    }
    return events;
}

// A group with no usable events still gets a file, holding only the header with the two leading
// columns.
std::expected<void, ExportError> write_group(const std::filesystem::path& path,
                                             std::span<const csv::PlacedEvent> events,
                                             const EventParser& parser) {
    auto file = csv::CsvFile::create(path);
    if (!file)
        return std::unexpected(file.error());
    const std::vector<std::size_t> channels = csv::channels_with_data(events);
    if (auto header = csv::write_header(*file, channels, parser.family() == Family::Falunv1);
        !header)
        return header;
    csv::Record record;
    for (std::size_t position = 0; position < events.size(); ++position) {
        auto written = csv::write_event(*file, record, events[position], channels,
                                        parser.params().samples, position);
        if (!written)
            return written;
    }
    // The outcome of the flush is the outcome of the group, so an error that shows up only here is
    // still reported.
    return file->flush();
}

}  // namespace

std::expected<void, ExportError> export_csv_from_acq(const Acquisition& acquisition,
                                                     std::span<const std::uint64_t> numbers,
                                                     const std::filesystem::path& output_dir,
                                                     const Corrections& corrections,
                                                     std::size_t group_size) {
    // With a group size of 0 the loop condition below would stay true for ever.
    if (group_size == 0)
        throw std::invalid_argument("export_csv_from_acq: group size 0");
    // Read before the test for an empty list, so unreadable metadata is an error even when there
    // is nothing to export.
    auto metadata = acquisition.metadata();
    if (!metadata)
        return std::unexpected(ExportError::access(metadata.error()));
    // No numbers means success without creating a file.
    if (numbers.empty())
        return {};
    auto parser = EventParser::for_params(metadata->params);
    if (!parser)
        return std::unexpected(ExportError::parsing(parser.error()));
    const std::string name = acquisition.name();
    for (std::size_t group = 0; group * group_size < numbers.size(); ++group) {
        // The last group may be shorter: 25 numbers in groups of 10 give 10, 10 and 5.
        auto group_numbers = numbers.subspan(
            group * group_size, std::min(group_size, numbers.size() - group * group_size));
        // Only the group being written is held in memory.
        const auto events = collect_group(acquisition, *parser, corrections, group_numbers);
        auto written = write_group(csv::group_file_path(output_dir, name, group), events, *parser);
        // Files already written for earlier groups are not removed here.
        if (!written)
            return written;
    }
    return {};
}

}  // namespace acq

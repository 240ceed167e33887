// The board families the parsers know, registered in one place: the model keys that name them
// and one row per family (record type, settings, the common checks, parse function).
// Adding a family takes five steps (docs/architecture.md, "Adding a board family"): its parser
// file (settings cache and parse function; the build picks the file up); its record type in
// event.hpp, added to ParsedEvent; here, a Family value, its model keys and its row; for the
// simulated board, a layout in sim/layouts/ (encoder_for_model's switch does not compile
// without it) and its readout in veskdaq_tools/sim.py; its cases in families_test.cpp and a line
// in bench/parse_bench.cpp. Fields beyond the channel lists (falunv1's timing) also need the
// CSV export and the reader's arrays to show them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

#include "acq/parsing/event.hpp"
#include "acq/parsing/falunv1.hpp"
#include "acq/parsing/gorvanv1.hpp"
#include "acq/parsing/kelvicv3.hpp"
#include "acq/parsing/parsing_error.hpp"
#include "acq/parsing/peloroc.hpp"
#include "acq/parsing/tavikv3.hpp"
#include "acq/storage/metadata.hpp"

namespace acq {

enum class Family { Kelvicv3, Pelorv2, Tavikv3, Peloroc, Falunv1, Gorvanv1 };

// Board model keys, compared exactly.
inline constexpr std::array<std::pair<std::string_view, Family>, 7> kModels{{
    {"kelvicv3", Family::Kelvicv3},
    {"pelorv2", Family::Pelorv2},
    {"tavikv3", Family::Tavikv3},
    {"peloroc_pelor", Family::Peloroc},
    {"peloroc_tavik", Family::Peloroc},
    {"falunv1_mokur2", Family::Falunv1},
    {"gorvan", Family::Gorvanv1},
}};

// The checks made before a family's parse function sees an event, in the order they are made:
// an empty event (MissingData), an odd length (UnexpectedLength), settings that can parse no
// event (the settings' own error). Families that read an empty event themselves skip the first.
enum class Prologue {
    EmptyOddSettings,
    OddSettings,
    SettingsOdd,
};

// Why `bytes` is refused before parsing, if it is.
inline std::optional<ParsingError> refuse(Prologue prologue, std::span<const std::uint8_t> bytes,
                                          const std::optional<ParsingError>& invalid_settings) {
    const bool odd = bytes.size() % 2 != 0;
    if (prologue == Prologue::SettingsOdd && invalid_settings)
        return invalid_settings;
    if (prologue == Prologue::EmptyOddSettings && bytes.empty())
        return ParsingError::Kind::MissingData;
    if (odd)
        return ParsingError::Kind::UnexpectedLength;
    return invalid_settings;
}

// One family: `kParse` reads an event that passed `kPrologue`, with settings derived by
// `Cache::from` once per acquisition.
template <Family kFamily, typename EventT, typename CacheT, Prologue kPrologue, auto kParse>
struct FamilyRow {
    static constexpr Family family = kFamily;
    using Event = EventT;
    using Cache = CacheT;

    static std::expected<Event, ParsingError> parse(std::span<const std::uint8_t> bytes,
                                                    const Params& params, const Cache& cache) {
        if (auto refused = refuse(kPrologue, bytes, cache.invalid))
            return std::unexpected(*refused);
        return kParse(bytes, params, cache);
    }
};

using Families = std::tuple<FamilyRow<Family::Kelvicv3, Kelvicv3Event, kelvicv3::ParamsCache,
                                      Prologue::EmptyOddSettings, kelvicv3::parse>,
                            FamilyRow<Family::Pelorv2, Pelorv2Event, tavikv3::ParamsCache,
                                      Prologue::EmptyOddSettings, pelorv2::parse>,
                            FamilyRow<Family::Tavikv3, Tavikv3Event, tavikv3::ParamsCache,
                                      Prologue::EmptyOddSettings, tavikv3::parse>,
                            FamilyRow<Family::Peloroc, PelorocEvent, peloroc::ParamsCache,
                                      Prologue::EmptyOddSettings, peloroc::parse>,
                            FamilyRow<Family::Falunv1, Falunv1Event, falunv1::ParamsCache,
                                      Prologue::OddSettings, falunv1::parse>,
                            FamilyRow<Family::Gorvanv1, Gorvanv1Event, gorvanv1::ParamsCache,
                                      Prologue::SettingsOdd, gorvanv1::parse>>;

}  // namespace acq

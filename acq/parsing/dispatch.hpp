// Choosing the board family from the model key and parsing raw events with it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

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

// The family of a board model key, compared exactly; nullopt for any other text.
std::optional<Family> family_for_model(std::string_view model);

// Parses one raw event as record type E, deriving the family's settings from `params`.
template <typename E>
std::expected<E, ParsingError> parse_into(std::span<const std::uint8_t> bytes,
                                          const Params& params);

// A parser for one acquisition: the family and its settings are derived once and reused for
// every event, which gives the same records as deriving them per event since Params is fixed.
class EventParser {
  public:
    // UnsupportedModel when the model key names no family.
    static std::expected<EventParser, ParsingError> for_params(Params params);

    Family family() const { return family_; }
    const Params& params() const { return params_; }

    std::expected<ParsedEvent, ParsingError> parse(std::span<const std::uint8_t> bytes) const;

    // Parses as record type E, which must be this parser's family's record type.
    template <typename E>
    std::expected<E, ParsingError> parse_as(std::span<const std::uint8_t> bytes) const;

  private:
    using Cache = std::variant<kelvicv3::ParamsCache, tavikv3::ParamsCache, peloroc::ParamsCache,
                               falunv1::ParamsCache, gorvanv1::ParamsCache>;

    EventParser(Family family, Params params, Cache cache)
        : family_(family), params_(std::move(params)), cache_(std::move(cache)) {}

    Family family_;
    Params params_;
    Cache cache_;
};

// Chooses the family by `params.model` and parses the event; UnsupportedModel before the bytes
// are looked at when the model is unknown.
std::expected<ParsedEvent, ParsingError> parse_event(std::span<const std::uint8_t> bytes,
                                                     const Params& params);

}  // namespace acq

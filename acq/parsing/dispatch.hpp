// Choosing the board family from the model key and parsing raw events with it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "acq/parsing/event.hpp"
#include "acq/parsing/families.hpp"
#include "acq/parsing/parsing_error.hpp"
#include "acq/storage/metadata.hpp"

namespace acq {

// The family of a board model key, compared exactly; nullopt for any other text.
std::optional<Family> family_for_model(std::string_view model);

// A parser for one acquisition: the family and its settings are derived once and reused for
// every event, which gives the same records as deriving them per event since Params is fixed.
class EventParser {
  public:
    // UnsupportedModel when the model key names no family.
    static std::expected<EventParser, ParsingError> for_params(Params params);

    Family family() const { return family_; }
    const Params& params() const { return params_; }

    std::expected<ParsedEvent, ParsingError> parse(std::span<const std::uint8_t> bytes) const;

  private:
    // The settings of the family, at the family's position in Families.
    template <typename Rows>
    struct CacheOf;
    template <typename... Rows>
    struct CacheOf<std::tuple<Rows...>> {
        using type = std::variant<typename Rows::Cache...>;
    };
    using Cache = CacheOf<Families>::type;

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

// As parse_event, for a model whose record type is E; UnsupportedModel for any other model.
template <typename E>
std::expected<E, ParsingError> parse_into(std::span<const std::uint8_t> bytes,
                                          const Params& params) {
    auto parsed = parse_event(bytes, params);
    if (!parsed)
        return std::unexpected(parsed.error());
    if (auto* event = std::get_if<E>(&*parsed))
        return std::move(*event);
    return std::unexpected(ParsingError::Kind::UnsupportedModel);
}

}  // namespace acq

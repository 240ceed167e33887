/*
 * Maps a model key to a board family and runs that family's parser on raw event bytes. A parser
 * object is built once from the parameters, which fixes the family and its derived settings; each
 * parse then finds the family's row again and uses those settings. The row's position in Families
 * ties the two steps together, as it also selects the alternative of the cache.
 */
#include "acq/parsing/dispatch.hpp"

#include <tuple>
#include <utility>

namespace acq {
namespace {

constexpr std::size_t kFamilyCount = std::tuple_size_v<Families>;

template <std::size_t I>
using Row = std::tuple_element_t<I, Families>;

// Calls `visit.template operator()<I>()` for the position I of `family` in Families.
template <typename Visit>
void at_family(Family family, Visit&& visit) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((Row<I>::family == family ? visit.template operator()<I>() : void()), ...);
    }
    (std::make_index_sequence<kFamilyCount>{});
}

}  // namespace

std::optional<Family> family_for_model(std::string_view model) {
    for (const auto& [key, family] : kModels)
        if (key == model)
            return family;
    return std::nullopt;
}

std::expected<EventParser, ParsingError> EventParser::for_params(Params params) {
    auto family = family_for_model(params.model);
    if (!family)
        return std::unexpected(ParsingError::Kind::UnsupportedModel);
    std::optional<Cache> cache;
    at_family(*family, [&]<std::size_t I>() {
        cache.emplace(std::in_place_index<I>, Row<I>::Cache::from(params));
    });
    // params may be moved only now, after the cache was derived from it. Dereferencing cache
    // relies on Families having a row for every family in kModels.
    return EventParser(*family, std::move(params), std::move(*cache));
}

std::expected<ParsedEvent, ParsingError> EventParser::parse(
    std::span<const std::uint8_t> bytes) const {
    // Unknown remains only if no row matches the family.
    std::expected<ParsedEvent, ParsingError> parsed = std::unexpected(ParsingError::Kind::Unknown);
    at_family(family_, [&]<std::size_t I>() {
        auto event = Row<I>::parse(bytes, params_, std::get<I>(cache_));
        // The alternative is chosen by record type, not by I, so the order of ParsedEvent may
        // differ from that of Families.
        if (event)
            parsed = ParsedEvent(std::in_place_type<typename Row<I>::Event>, std::move(*event));
        else
            parsed = std::unexpected(event.error());
    });
    return parsed;
}

std::expected<ParsedEvent, ParsingError> parse_event(std::span<const std::uint8_t> bytes,
                                                     const Params& params) {
    // Copies params and derives the settings on every call; for many events, one EventParser
    // avoids that.
    auto parser = EventParser::for_params(params);
    if (!parser)
        return std::unexpected(parser.error());
    return parser->parse(bytes);
}

}  // namespace acq

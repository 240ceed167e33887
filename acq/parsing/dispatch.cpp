#include "acq/parsing/dispatch.hpp"

#include <array>
#include <utility>

namespace acq {
namespace {

using Kind = ParsingError::Kind;

constexpr std::array<std::pair<std::string_view, Family>, 7> kModels{{
    {"kelvicv3", Family::Kelvicv3},
    {"pelorv2", Family::Pelorv2},
    {"tavikv3", Family::Tavikv3},
    {"peloroc_pelor", Family::Peloroc},
    {"peloroc_tavik", Family::Peloroc},
    {"falunv1_mokur2", Family::Falunv1},
    {"gorvan", Family::Gorvanv1},
}};

// Record type, settings and parse function of each family.
template <typename E>
struct FamilyOf;
template <>
struct FamilyOf<Kelvicv3Event> {
    using Cache = kelvicv3::ParamsCache;
    static constexpr auto parse = kelvicv3::parse;
};
template <>
struct FamilyOf<PelorocEvent> {
    using Cache = peloroc::ParamsCache;
    static constexpr auto parse = peloroc::parse;
};
template <>
struct FamilyOf<Tavikv3Event> {
    using Cache = tavikv3::ParamsCache;
    static constexpr auto parse = tavikv3::parse;
};
template <>
struct FamilyOf<Pelorv2Event> {
    using Cache = tavikv3::ParamsCache;
    static constexpr auto parse = pelorv2::parse;
};
template <>
struct FamilyOf<Falunv1Event> {
    using Cache = falunv1::ParamsCache;
    static constexpr auto parse = falunv1::parse;
};
template <>
struct FamilyOf<Gorvanv1Event> {
    using Cache = gorvanv1::ParamsCache;
    static constexpr auto parse = gorvanv1::parse;
};

template <typename E>
std::expected<ParsedEvent, ParsingError> widen(std::expected<E, ParsingError> parsed) {
    if (!parsed)
        return std::unexpected(parsed.error());
    return ParsedEvent(std::move(*parsed));
}

}  // namespace

std::optional<Family> family_for_model(std::string_view model) {
    for (const auto& [key, family] : kModels)
        if (key == model)
            return family;
    return std::nullopt;
}

template <typename E>
std::expected<E, ParsingError> parse_into(std::span<const std::uint8_t> bytes,
                                          const Params& params) {
    return FamilyOf<E>::parse(bytes, params, FamilyOf<E>::Cache::from(params));
}

template std::expected<Kelvicv3Event, ParsingError> parse_into(std::span<const std::uint8_t>,
                                                               const Params&);
template std::expected<PelorocEvent, ParsingError> parse_into(std::span<const std::uint8_t>,
                                                              const Params&);
template std::expected<Tavikv3Event, ParsingError> parse_into(std::span<const std::uint8_t>,
                                                              const Params&);
template std::expected<Pelorv2Event, ParsingError> parse_into(std::span<const std::uint8_t>,
                                                              const Params&);
template std::expected<Falunv1Event, ParsingError> parse_into(std::span<const std::uint8_t>,
                                                              const Params&);
template std::expected<Gorvanv1Event, ParsingError> parse_into(std::span<const std::uint8_t>,
                                                               const Params&);

std::expected<EventParser, ParsingError> EventParser::for_params(Params params) {
    auto family = family_for_model(params.model);
    if (!family)
        return std::unexpected(Kind::UnsupportedModel);
    auto cache = [&]() -> Cache {
        switch (*family) {
            case Family::Kelvicv3:
                return kelvicv3::ParamsCache::from(params);
            case Family::Pelorv2:
            case Family::Tavikv3:
                return tavikv3::ParamsCache::from(params);
            case Family::Peloroc:
                return peloroc::ParamsCache::from(params);
            case Family::Falunv1:
                return falunv1::ParamsCache::from(params);
            case Family::Gorvanv1:
                return gorvanv1::ParamsCache::from(params);
        }
        std::unreachable();
    }();
    return EventParser(*family, std::move(params), std::move(cache));
}

template <typename E>
std::expected<E, ParsingError> EventParser::parse_as(std::span<const std::uint8_t> bytes) const {
    using Cache = typename FamilyOf<E>::Cache;
    const Cache* cache = std::get_if<Cache>(&cache_);
    if (!cache)
        return std::unexpected(Kind::UnsupportedModel);
    return FamilyOf<E>::parse(bytes, params_, *cache);
}

template std::expected<Kelvicv3Event, ParsingError> EventParser::parse_as(
    std::span<const std::uint8_t>) const;
template std::expected<PelorocEvent, ParsingError> EventParser::parse_as(
    std::span<const std::uint8_t>) const;
template std::expected<Tavikv3Event, ParsingError> EventParser::parse_as(
    std::span<const std::uint8_t>) const;
template std::expected<Pelorv2Event, ParsingError> EventParser::parse_as(
    std::span<const std::uint8_t>) const;
template std::expected<Falunv1Event, ParsingError> EventParser::parse_as(
    std::span<const std::uint8_t>) const;
template std::expected<Gorvanv1Event, ParsingError> EventParser::parse_as(
    std::span<const std::uint8_t>) const;

std::expected<ParsedEvent, ParsingError> EventParser::parse(
    std::span<const std::uint8_t> bytes) const {
    switch (family_) {
        case Family::Kelvicv3:
            return widen(parse_as<Kelvicv3Event>(bytes));
        case Family::Pelorv2:
            return widen(parse_as<Pelorv2Event>(bytes));
        case Family::Tavikv3:
            return widen(parse_as<Tavikv3Event>(bytes));
        case Family::Peloroc:
            return widen(parse_as<PelorocEvent>(bytes));
        case Family::Falunv1:
            return widen(parse_as<Falunv1Event>(bytes));
        case Family::Gorvanv1:
            return widen(parse_as<Gorvanv1Event>(bytes));
    }
    std::unreachable();
}

std::expected<ParsedEvent, ParsingError> parse_event(std::span<const std::uint8_t> bytes,
                                                     const Params& params) {
    auto parser = EventParser::for_params(params);
    if (!parser)
        return std::unexpected(parser.error());
    return parser->parse(bytes);
}

}  // namespace acq

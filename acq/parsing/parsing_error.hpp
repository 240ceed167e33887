// Why parsing a raw event failed, with the fixed display texts the reader module shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace acq {

struct [[nodiscard]] ParsingError {
    enum class Kind : std::uint8_t {
        InvalidParameters,
        UnexpectedLength,
        InvalidChannel,
        InvalidWindowLabel,
        MissingData,
        UnsupportedModel,
        Unknown,
    };

    Kind kind;

    ParsingError(Kind k) : kind(k) {}  // NOLINT: implicit so parsers can return a bare kind
    bool operator==(Kind k) const { return kind == k; }
    bool operator==(const ParsingError&) const = default;

    std::string_view display() const;
    std::string debug() const;  // the variant name, e.g. "UnexpectedLength"
};

}  // namespace acq

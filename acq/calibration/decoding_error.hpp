// Why a stored calibration could not be decoded.
#pragma once

#include <string>
#include <string_view>

namespace acq {

struct [[nodiscard]] DecodingError {
    enum class Kind {
        Gzip,          // not a complete gzip stream, or larger than allowed once decompressed
        Pickle,        // not a pickle of plain values (None, bools, numbers, lists, tuples)
        Shape,         // a plain value, but not None or a [channel][window][sample] table
        TrailingData,  // bytes after the pickle's end
    };

    Kind kind;
    std::string detail;  // what exactly, shown in the debug form

    DecodingError(Kind k, std::string d = {}) : kind(k), detail(std::move(d)) {}
    bool operator==(Kind k) const { return kind == k; }

    std::string_view display() const;
    std::string debug() const;  // "Pickle(unsupported opcode 0x63 at byte 2)"
};

}  // namespace acq

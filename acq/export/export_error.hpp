// Why a CSV export stopped, with the fixed display texts the reader module shows.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "acq/parsing/parsing_error.hpp"
#include "acq/storage/errors.hpp"

namespace acq {

struct [[nodiscard]] ExportError {
    enum class Kind {
        InvalidPath,
        InvalidFormat,
        InvalidOptions,
        Csv,                // carries the writer's error text
        Parsing,            // carries the ParsingError
        AcquisitionAccess,  // carries the MetadataError
        Unknown,
    };

    Kind kind;
    std::variant<std::monostate, std::string, ParsingError, MetadataError> cause;

    ExportError(Kind k) : kind(k) {}  // NOLINT: implicit so a bare kind can be returned
    static ExportError invalid_path(std::string path) {
        return {Kind::InvalidPath, std::move(path)};
    }
    static ExportError csv(std::string what) { return {Kind::Csv, std::move(what)}; }
    static ExportError parsing(ParsingError e) { return {Kind::Parsing, e}; }
    static ExportError access(MetadataError e) { return {Kind::AcquisitionAccess, std::move(e)}; }

    bool operator==(Kind k) const { return kind == k; }

    std::string_view display() const;
    std::string debug()
        const;  // "Parsing(UnsupportedModel)", "InvalidPath(/out/run (chunk 0).csv)"

  private:
    template <typename Cause>
    ExportError(Kind k, Cause c) : kind(k), cause(std::move(c)) {}
};

}  // namespace acq

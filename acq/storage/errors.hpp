// Error kinds of the acquisition storage layer, with their fixed display texts.
#pragma once

#include <string>
#include <string_view>

namespace acq {

struct [[nodiscard]] AcquisitionError {
    enum class Kind {
        InvalidPath,
        AlreadyExists,
        CreationError,
        AccessError,
        IndexOutOfBounds,
        FullChunk,
        WriteError,
        MetadataMissing,
        MetadataAlreadyWritten,
        InvalidMetadata,
        NoSuchMiscData,
        CorruptChunk,  // an index entry names bytes the data file does not hold
        Unknown,
    };

    Kind kind;
    std::string detail;  // carried by AccessError and CorruptChunk; shown in the debug form

    AcquisitionError(Kind k, std::string d = {}) : kind(k), detail(std::move(d)) {}
    bool operator==(Kind k) const { return kind == k; }

    std::string_view display() const;
    // "AccessError(failed to read metadata)", "FullChunk", "CorruptChunk(chunk 0: ...)", ...
    std::string debug() const;
};

struct [[nodiscard]] MetadataError {
    enum class Kind { InvalidFormat, Serialization };

    Kind kind;
    std::string detail;  // the YAML reader's or writer's message for Serialization

    MetadataError(Kind k, std::string d = {}) : kind(k), detail(std::move(d)) {}
    bool operator==(Kind k) const { return kind == k; }

    std::string_view display() const;
    std::string debug() const;
};

}  // namespace acq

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
    int os_error = 0;    // the errno behind a failed file operation, when there is one

    AcquisitionError(Kind k, std::string d = {}) : kind(k), detail(std::move(d)) {}
    static AcquisitionError from_os(Kind k, int error_number, std::string d = {}) {
        AcquisitionError error(k, std::move(d));
        error.os_error = error_number;
        return error;
    }
    bool operator==(Kind k) const { return kind == k; }

    std::string_view display() const;
    // "AccessError(failed to read metadata)", "FullChunk", "CorruptChunk(chunk 0: ...)", ...
    std::string debug() const;
    // The debug form with the operating system's reason when there is one, for log lines:
    // "WriteError: No space left on device (ENOSPC, os error 28)".
    std::string cause() const;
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

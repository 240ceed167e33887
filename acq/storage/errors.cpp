/*
 * Turns error kinds into text through two constant tables, one for each error type, that pair a
 * kind with its name and its display sentence. display gives the sentence alone, debug gives the
 * name with the detail where the kind carries one, and cause builds on debug by adding the
 * operating system's reason.
 */
#include "acq/storage/errors.hpp"

#include "acq/storage/os_error.hpp"
#include "common/error_table.hpp"

namespace acq {
namespace {

using Kind = AcquisitionError::Kind;
using MetadataKind = MetadataError::Kind;

// Holds one row for each enumerator, in the enum's order, and the template argument is the enum's
// last value. A new kind needs its row here.
constexpr auto kFacts = common::error_table<Kind::Unknown, common::ErrorFacts<Kind>>({
    {Kind::InvalidPath, "InvalidPath", "invalid path"},
    {Kind::AlreadyExists, "AlreadyExists", "already exists"},
    {Kind::CreationError, "CreationError", "cannot create acquisition"},
    {Kind::AccessError, "AccessError", "cannot access some portion of the acquisition"},
    {Kind::IndexOutOfBounds, "IndexOutOfBounds", "bad event index"},
    {Kind::FullChunk, "FullChunk", "chunk is full"},
    {Kind::WriteError, "WriteError", "failed to write data"},
    {Kind::MetadataMissing, "MetadataMissing", "metadata must be written before events"},
    {Kind::MetadataAlreadyWritten, "MetadataAlreadyWritten", "cannot write metadata twice"},
    {Kind::InvalidMetadata, "InvalidMetadata", "invalid metadata"},
    {Kind::NoSuchMiscData, "NoSuchMiscData", "invalid calibration type"},
    {Kind::CorruptChunk, "CorruptChunk", "corrupt chunk"},
    {Kind::Unknown, "Unknown", "unknown"},
});

constexpr auto kMetadataFacts =
    common::error_table<MetadataKind::Serialization, common::ErrorFacts<MetadataKind>>({
        {MetadataKind::InvalidFormat, "InvalidFormat", "invalid metadata format"},
        {MetadataKind::Serialization, "Serialization", "failed to serialized"},
    });

// "Name" or, for a kind that carries one, "Name(detail)".
std::string with_detail(std::string_view name, bool carries_detail, const std::string& detail) {
    std::string text(name);
    return carries_detail ? text + "(" + detail + ")" : text;
}

}  // namespace

std::string_view AcquisitionError::display() const {
    return common::row_of(kFacts, kind).display;
}

std::string AcquisitionError::debug() const {
    // A detail set on another kind is dropped: WriteError with detail "x" still reads
    // "WriteError". For these two kinds the brackets appear even when the detail is empty, as in
    // "AccessError()".
    const bool carries_detail = kind == Kind::AccessError || kind == Kind::CorruptChunk;
    return with_detail(common::row_of(kFacts, kind).debug, carries_detail, detail);
}

std::string AcquisitionError::cause() const {
    // Zero means that no errno was recorded, so there is no reason to add.
    if (os_error == 0)
        return debug();
    return fmt::format("{}: {}", debug(), os_error_named(os_error));
}

std::string_view MetadataError::display() const {
    return common::row_of(kMetadataFacts, kind).display;
}

std::string MetadataError::debug() const {
    // Only Serialization shows its detail; InvalidFormat reads the same whatever detail it holds.
    return with_detail(common::row_of(kMetadataFacts, kind).debug, kind == Kind::Serialization,
                       detail);
}

}  // namespace acq

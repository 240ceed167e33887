#include "acq/storage/errors.hpp"

namespace acq {

std::string_view AcquisitionError::display() const {
    switch (kind) {
        case Kind::InvalidPath:
            return "invalid path";
        case Kind::AlreadyExists:
            return "already exists";
        case Kind::CreationError:
            return "cannot create acquisition";
        case Kind::AccessError:
            return "cannot access some portion of the acquisition";
        case Kind::IndexOutOfBounds:
            return "bad event index";
        case Kind::FullChunk:
            return "chunk is full";
        case Kind::WriteError:
            return "failed to write data";
        case Kind::MetadataMissing:
            return "metadata must be written before events";
        case Kind::MetadataAlreadyWritten:
            return "cannot write metadata twice";
        case Kind::InvalidMetadata:
            return "invalid metadata";
        case Kind::NoSuchMiscData:
            return "invalid calibration type";
        case Kind::Unknown:
            return "unknown";
    }
    return "unknown";
}

std::string AcquisitionError::debug() const {
    static constexpr std::string_view names[] = {
        "InvalidPath",     "AlreadyExists",    "CreationError",
        "AccessError",     "IndexOutOfBounds", "FullChunk",
        "WriteError",      "MetadataMissing",  "MetadataAlreadyWritten",
        "InvalidMetadata", "NoSuchMiscData",   "Unknown"};
    std::string name(names[static_cast<int>(kind)]);
    if (kind == Kind::AccessError)
        name += "(" + detail + ")";
    return name;
}

std::string_view MetadataError::display() const {
    return kind == Kind::InvalidFormat ? "invalid metadata format" : "failed to serialized";
}

std::string MetadataError::debug() const {
    return kind == Kind::InvalidFormat ? "InvalidFormat" : "Serialization(" + detail + ")";
}

}  // namespace acq

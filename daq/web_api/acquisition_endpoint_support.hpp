// What the endpoint files of the /acq group share: their log target and the lookup of a
// client's acquisition name. Every name is checked with `acq::resolve_acquisition_name` and then
// reached beneath the held output directory (`ServerState::root`): nothing outside the output
// directory is created, read, moved or deleted, even when the tree changes meanwhile. File work
// runs on the blocking pool.
#pragma once

#include <filesystem>
#include <string_view>

#include "acq/storage/acquisition.hpp"
#include "daq/web_api/endpoint_support.hpp"

namespace daq::web_api {

inline constexpr std::string_view kAcquisitionTarget = "veskdaq_rs::web_api::acquisition";

// A client's name as a name below the output directory ("./day1/run3/" gives "day1/run3"), or
// `refused` when the name may not be used.
Result<std::filesystem::path> resolve_name(const ServerState& state, std::string_view name,
                                           RequestError::Kind refused);

// The acquisition a client names: NoSuchAcquisition when the name is refused or no acquisition
// opens there.
Result<acq::Acquisition> open_named(const ServerState& state, std::string_view name);

// Logs a failure of the storage layer on the acquisition `name` at `level`, with the operating
// system's cause: "Failed to read metadata of \"run1\": AccessError(failed to read metadata):
// Invalid argument (EINVAL, os error 22)". `what` names the operation ("read metadata of").
void log_storage_failure(logging::Level level, std::string_view what, std::string_view name,
                         const acq::AcquisitionError& error);

// A failure the client cannot mend (a full disk, a file of the wrong type where a regular file
// belongs): logged at ERROR level, answered UnknownError.
RequestError storage_failure(std::string_view what, std::string_view name,
                             const acq::AcquisitionError& error);

}  // namespace daq::web_api

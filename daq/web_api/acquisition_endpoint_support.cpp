/*
 * Gives the /acq endpoints one way to check a client's name, open what it names and report storage
 * errors. `open_named` builds on `resolve_name`, and `storage_failure` on `log_storage_failure`,
 * so a caller that wants another level or answer can use the logging alone.
 */
#include "daq/web_api/acquisition_endpoint_support.hpp"

#include <utility>

#include "acq/storage/acquisition_names.hpp"
#include "daq/web_api/models.hpp"
#include "logging/debug_form.hpp"

namespace daq::web_api {

Result<std::filesystem::path> resolve_name(const ServerState& state, std::string_view name,
                                           RequestError::Kind refused) {
    // The resolved path serves only as a check. Callers get the relative form, because they reach
    // the files through `state.root` and not through an absolute path.
    if (!acq::resolve_acquisition_name(state.output_directory, name))
        return std::unexpected(refused);
    return acq::relative_name(name);
}

Result<acq::Acquisition> open_named(const ServerState& state, std::string_view name) {
    auto path = resolve_name(state, name, RequestError::Kind::NoSuchAcquisition);
    if (!path)
        return std::unexpected(path.error());
    auto opened = acq::Acquisition::open(state.root, *path);
    if (!opened)
        return std::unexpected(RequestError::Kind::NoSuchAcquisition);
    return std::move(*opened);
}

void log_storage_failure(logging::Level level, std::string_view what, std::string_view name,
                         const acq::AcquisitionError& error) {
    VLOG(level, kAcquisitionTarget, "Failed to {} {}: {}", what, logging::debug_quote(name),
         error.cause());
}

RequestError storage_failure(std::string_view what, std::string_view name,
                             const acq::AcquisitionError& error) {
    log_storage_failure(logging::Level::Error, what, name, error);
    return RequestError::Kind::UnknownError;
}

}  // namespace daq::web_api

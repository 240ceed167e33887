/*
 * Turns a client's acquisition name into a relative path and opens it beneath the held root.
 * Callers choose the error for a refused name, while a failed open is reported as
 * NoSuchAcquisition.
 */
#include "daq/web_api/acquisition_endpoint_support.hpp"

#include <utility>

#include "acq/storage/acquisition_names.hpp"

namespace daq::web_api {

Result<std::filesystem::path> resolve_name(const ServerState& state, std::string_view name,
                                           RequestError::Kind refused) {
    // The resolved path serves only as a check; what goes on is the relative name, which
    // `open_named` opens against `state.root`.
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

}  // namespace daq::web_api

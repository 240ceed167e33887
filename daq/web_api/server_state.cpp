/*
 * Builds the shared state in order of dependency: the output root first, then the workers, which
 * are given that same root object.
 */
#include "daq/web_api/server_state.hpp"

namespace daq::web_api {

ServerState ServerState::create(std::filesystem::path output_directory,
                                workers::WorkersSettings settings) {
    // Takes the path unmoved, because the returned state still needs it below.
    auto root = std::make_shared<const acq::AcquisitionRoot>(output_directory);
    (void)root->handle();  // held from now on when it exists
    auto workers = std::make_shared<Workers>(root, std::move(settings));
    return ServerState{std::move(output_directory), std::move(root), std::move(workers)};
}

}  // namespace daq::web_api

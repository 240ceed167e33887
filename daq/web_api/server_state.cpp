#include "daq/web_api/server_state.hpp"

namespace daq::web_api {

ServerState ServerState::create(std::filesystem::path output_directory,
                                workers::WorkersSettings settings, metrics::AlarmSettings alarms) {
    auto root = std::make_shared<const acq::AcquisitionRoot>(output_directory);
    (void)root->handle();  // held from now on when it exists
    // Member by member: the fields after these keep their defaults.
    ServerState state;
    state.output_directory = std::move(output_directory);
    state.root = std::move(root);
    state.workers = std::make_shared<Workers>(state.root, std::move(settings));
    state.monitor =
        std::make_shared<metrics::Monitor>(state.workers, state.root, std::move(alarms));
    return state;
}

}  // namespace daq::web_api

#include "daq/web_api/server_state.hpp"

namespace daq::web_api {

ServerState ServerState::create(std::filesystem::path output_directory,
                                workers::WorkersSettings settings, metrics::AlarmSettings alarms) {
    auto root = std::make_shared<const acq::AcquisitionRoot>(output_directory);
    (void)root->handle();  // held from now on when it exists
    auto workers = std::make_shared<Workers>(root, std::move(settings));
    auto monitor = std::make_shared<metrics::Monitor>(workers, root, std::move(alarms));
    return ServerState{std::move(output_directory), std::move(root), std::move(workers),
                       std::chrono::milliseconds(200), std::move(monitor)};
}

}  // namespace daq::web_api

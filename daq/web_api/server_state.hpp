// The state every request handler receives: the output directory and the workers. Copies
// share the same workers and the same held output directory; nothing here changes after
// construction.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "acq/storage/acquisition_root.hpp"
#include "daq/metrics/monitor.hpp"
#include "daq/workers/workers.hpp"

namespace daq::web_api {

using Workers = workers::Workers;

struct ServerState {
    std::filesystem::path output_directory;
    // The output directory held open: every acquisition is reached beneath it.
    std::shared_ptr<const acq::AcquisitionRoot> root;
    std::shared_ptr<Workers> workers;
    // How long the debug information samples CPU use over; tests lengthen it.
    std::chrono::milliseconds cpu_sampling{200};
    // The history, the alarms and their webhook; sampling from the service's start.
    std::shared_ptr<metrics::Monitor> monitor;

    // Creates the workers for `output_directory` with `settings`, and their monitor with
    // `alarms`; nothing is started yet.
    static ServerState create(std::filesystem::path output_directory,
                              workers::WorkersSettings settings = {},
                              metrics::AlarmSettings alarms = {});
};

}  // namespace daq::web_api

// The state every request handler receives: the output directory and the workers. Copies
// share the same workers; nothing here changes after construction.
#pragma once

#include <filesystem>
#include <memory>

#include "daq/workers/workers.hpp"

namespace daq::web_api {

using Workers = workers::Workers;

struct ServerState {
    std::filesystem::path output_directory;
    std::shared_ptr<Workers> workers;

    // Creates the workers for `output_directory`; nothing is started yet.
    static ServerState create(std::filesystem::path output_directory);
};

}  // namespace daq::web_api

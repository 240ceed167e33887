#include "daq/web_api/server_state.hpp"

namespace daq::web_api {

ServerState ServerState::create(std::filesystem::path output_directory) {
    auto workers = std::make_shared<Workers>(output_directory);
    return ServerState{std::move(output_directory), std::move(workers)};
}

}  // namespace daq::web_api

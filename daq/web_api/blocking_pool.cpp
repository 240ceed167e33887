#include "daq/web_api/blocking_pool.hpp"

namespace daq::web_api {

namespace {
// Enough for several slow requests at once (file work on a slow disk).
constexpr std::size_t kBlockingThreads = 16;
}  // namespace

boost::asio::thread_pool& blocking_pool() {
    static boost::asio::thread_pool pool(kBlockingThreads);
    return pool;
}

}  // namespace daq::web_api

#include "daq/server/runtime.hpp"

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <chrono>

namespace daq::server {

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(std::thread::hardware_concurrency(), 1u);
}

Runtime::Runtime(unsigned threads)
    : io_(static_cast<int>(std::max(threads, 1u))), work_(io_.get_executor()) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    for (unsigned i = 0; i < std::max(threads, 1u); ++i)
        threads_.emplace_back([this] { io_.run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Runtime::~Runtime() {
    work_.reset();
    // Reader threads of blocking connections hold work on the context until they hand back
    // their completion; give them a moment to do so, so that none posts to a destroyed context.
    using namespace std::chrono_literals;
    auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
    while (!io_.stopped() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    io_.stop();
    for (auto& thread : threads_)
        thread.join();
}

}  // namespace daq::server

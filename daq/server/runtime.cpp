#include "daq/server/runtime.hpp"

#include <signal.h>

#include <algorithm>

namespace daq::server {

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
    io_.stop();
    for (auto& thread : threads_)
        thread.join();
}

}  // namespace daq::server

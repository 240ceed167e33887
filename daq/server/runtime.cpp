#include "daq/server/runtime.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <chrono>

namespace daq::server {

namespace {

constexpr const char* kRuntimeThreadName = "daq-runtime";
constexpr const char* kDataPathThreadName = "daq-data-path";

}  // namespace

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(std::thread::hardware_concurrency(), 1u);
}

Runtime::Runtime(unsigned threads)
    : io_(static_cast<int>(std::max(threads, 1u))), work_(io_.get_executor()) {
    threads = std::max(threads, 1u);
    if (threads > 1) {
        // A concurrency hint of 1 lets the context queue a handler posted from its own thread
        // on that thread, without locking or waking anything.
        data_path_ = std::make_unique<Context>(1);
        data_path_work_.emplace(data_path_->get_executor());
    }
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    start_threads(io_, threads, kRuntimeThreadName);
    if (data_path_)
        start_threads(*data_path_, 1, kDataPathThreadName);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void Runtime::start_threads(Context& context, unsigned count, const char* name) {
    for (unsigned i = 0; i < count; ++i) {
        threads_.emplace_back([&context] { context.run(); });
        // Named so that a per-thread view (top -H, /proc/PID/task) tells them apart.
        pthread_setname_np(threads_.back().native_handle(), name);
    }
}

Runtime::~Runtime() {
    work_.reset();
    data_path_work_.reset();
    // Reader threads of blocking connections hold work on the context until they hand back
    // their completion; give them a moment to do so, so that none posts to a destroyed context.
    using namespace std::chrono_literals;
    auto stopped = [&] { return io_.stopped() && (!data_path_ || data_path_->stopped()); };
    auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
    while (!stopped() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    io_.stop();
    if (data_path_)
        data_path_->stop();
    for (auto& thread : threads_)
        thread.join();
    // Tasks left on either context are dropped while both contexts still stand: the connection
    // worker's loop on the runtime holds the board's socket, opened on the data path, and a task
    // of either may hold work of the other.
    if (data_path_)
        data_path_->shutdown();
    io_.shutdown();
}

}  // namespace daq::server

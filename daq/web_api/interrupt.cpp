#include "daq/web_api/interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace daq::web_api {

namespace {

// Written by the signal handler, read by the relay thread; never closed.
int signal_pipe[2] = {-1, -1};
struct sigaction previous_action {};

std::mutex subscribers_mutex;
std::vector<util::Sender<int>> subscribers;

extern "C" void on_interrupt(int signal, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(signal_pipe[1], &byte, 1);
    errno = saved_errno;
    if (previous_action.sa_flags & SA_SIGINFO) {
        if (previous_action.sa_sigaction)
            previous_action.sa_sigaction(signal, info, context);
    } else if (previous_action.sa_handler != SIG_DFL && previous_action.sa_handler != SIG_IGN) {
        previous_action.sa_handler(signal);
    }
}

// Hands each recorded signal to every subscriber that is still listening.
void relay_signals() {
    char byte;
    for (;;) {
        auto n = ::read(signal_pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        std::lock_guard lock(subscribers_mutex);
        std::erase_if(subscribers, [](const util::Sender<int>& tx) { return !tx.send(SIGINT); });
    }
}

std::error_code start_relay() {
    if (::pipe2(signal_pipe, O_CLOEXEC) != 0)
        return {errno, std::generic_category()};
    // The relay thread must not take the signal itself: the host's threads should.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread(relay_signals).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return {};
}

// Installs `on_interrupt` unless it is the current handler, chaining to the current one. A
// process that ignores SIGINT (a job started in the background by a shell script) keeps
// ignoring it: the service must not stop while the program goes on.
std::error_code install_handler() {
    struct sigaction current {};
    if (::sigaction(SIGINT, nullptr, &current) != 0)
        return {errno, std::generic_category()};
    if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_interrupt)
        return {};
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN)
        return {};
    struct sigaction action {};
    action.sa_sigaction = on_interrupt;
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // Block SIGINT while the previous handler is swapped, so no signal sees a half-made chain.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    previous_action = current;
    int rc = ::sigaction(SIGINT, &action, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0)
        return {errno, std::generic_category()};
    return {};
}

}  // namespace

std::expected<util::Receiver<int>, std::error_code> subscribe_to_interrupts() {
    static std::once_flag relay_once;
    static std::error_code relay_error;
    std::call_once(relay_once, [] { relay_error = start_relay(); });
    if (relay_error)
        return std::unexpected(relay_error);
    std::lock_guard lock(subscribers_mutex);
    if (auto error = install_handler())
        return std::unexpected(error);
    auto [tx, rx] = util::make_channel<int>();
    subscribers.push_back(std::move(tx));
    return std::move(rx);
}

void notify_interrupt_for_testing() {
    std::lock_guard lock(subscribers_mutex);
    std::erase_if(subscribers, [](const util::Sender<int>& tx) { return !tx.send(SIGINT); });
}

}  // namespace daq::web_api

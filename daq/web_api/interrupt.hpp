// Process-wide notification of interrupt signals (SIGINT, Ctrl-C) that leaves the program's
// own handling in place: the signal handler installed here records the signal and then calls
// the handler that was installed before it (in a Python host, Python's, so Python still raises
// KeyboardInterrupt). A previous default action is not called: that would end the process.
// While SIGINT is ignored, nothing is installed and no notification comes.
// Thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <system_error>

#include "daq/util/channel.hpp"

namespace daq::web_api {

// Installs the handler if it is not in place (again) and gives a receiver that gets one value
// per interrupt signal from now on; the error when the handler cannot be installed.
std::expected<util::Receiver<int>, std::error_code> subscribe_to_interrupts();

// Raises the notification as if SIGINT had arrived, without a signal; for tests.
void notify_interrupt_for_testing();

}  // namespace daq::web_api

// What every endpoint file shares: the outcome type of a fallible handler, its rendering with
// the one ERROR event in the handler's span, the debug form of the state, and blocking work
// whose failure becomes UnknownError.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "daq/web_api/blocking_pool.hpp"
#include "daq/web_api/http_types.hpp"
#include "daq/web_api/request_error.hpp"
#include "daq/web_api/server_state.hpp"
#include "logging/log.hpp"

namespace daq::web_api {

using Outcome = std::expected<Response, RequestError>;

// The response of a finished handler; a RequestError is first logged in `span` as its ERROR
// event with error=<display text>.
Response finish(const logging::Span& span, Outcome outcome);

// "ServerState { output_directory: \"/data\", workers: Workers }"
std::string state_debug(const ServerState& state);

// A span for a handler, entered explicitly (handlers hop threads).
inline logging::Span handler_span(std::string_view target, std::string_view name,
                                  std::vector<logging::Field> fields) {
    return logging::Span(std::string(target), std::string(name), std::move(fields), nullptr, false);
}

// The endpoint files name every operation before awaiting it: g++ 12 destroys temporaries
// inside a co_await expression twice.

// Runs `work` (returning std::expected<T, RequestError>) on the blocking pool; a task that
// throws ends as UnknownError, logged with its cause.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking_or_unknown(std::string_view target,
                                                                     F work) {
    try {
        auto run = run_blocking(std::move(work));
        auto result = co_await std::move(run);
        co_return result;
    } catch (const boost::system::system_error& error) {
        if (error.code() == boost::asio::error::operation_aborted)
            throw;
        VLOG_ERROR(target, "background task failed: {}", error.what());
    } catch (const std::exception& error) {
        VLOG_ERROR(target, "background task failed: {}", error.what());
    }
    co_return std::unexpected(RequestError::Kind::UnknownError);
}

}  // namespace daq::web_api

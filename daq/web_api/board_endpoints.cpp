/*
 * Sends raw hex packages to the board and, for reads, returns the answers as hex. Both handlers
 * decode the whole list before anything goes out, audit the request, wait for the workers and
 * translate worker errors into request errors. Writes go through the workers' command queue call,
 * while reads first fetch the current connection and hand it to the answer worker with a time
 * limit. A command enters the acquisition's record after it has succeeded, so the audit log can
 * hold attempts that the record does not.
 */
#include "daq/web_api/board_endpoints.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "daq/util/hex.hpp"
#include "daq/web_api/endpoint_support.hpp"
#include "daq/web_api/models.hpp"
#include "daq/workers/answers.hpp"
#include "daq/workers/worker_error.hpp"

namespace daq::web_api {

namespace {

namespace asio = boost::asio;
using Kind = RequestError::Kind;

constexpr std::string_view kTarget = "veskdaq_rs::web_api::board";
// Audit lines carry a target of their own, apart from the errors logged under kTarget.
constexpr std::string_view kAuditTarget = "veskdaq_rs::web_api::board::audit";

// Every package decoded from hex, in order; nothing when one is not valid hex.
std::optional<std::vector<Bytes>> decode_packages(const DataPackages& packages) {
    std::vector<Bytes> commands;
    commands.reserve(packages.packages.size());
    for (const auto& text : packages.packages) {
        auto bytes = util::decode_hex(text);
        // One bad package refuses the whole list: with three packages and the second invalid, the
        // first is not sent either.
        if (!bytes)
            return std::nullopt;
        commands.push_back(std::move(*bytes));
    }
    return commands;
}

// The audit of board commands: who sends which packages to the board, logged as they go out.
// Long lists are cut, with their full count; the acquisition's record keeps what it saw.
void audit(const Call& call, std::string_view kind, const std::vector<std::string>& packages) {
    // At most 16 packages are shown, each cut to 64 characters, which is 32 bytes of hex. A list
    // of 20 shows 16 and then "... (20 packages)"; a package that was cut carries no mark.
    constexpr std::size_t kShownPackages = 16;
    std::string shown;
    for (std::size_t i = 0; i < packages.size() && i < kShownPackages; ++i) {
        if (i > 0)
            shown += ' ';
        shown += packages[i].substr(0, 64);
    }
    if (packages.size() > kShownPackages)
        shown += fmt::format(" ... ({} packages)", packages.size());
    VLOG_INFO(kAuditTarget, "board {} by token {} from {}: {}", kind, call.token, call.client,
              shown);
}

asio::awaitable<Outcome> write_impl(const Call& call, const DataPackages& body) {
    auto commands = decode_packages(body);
    if (!commands)
        co_return std::unexpected(Kind::InvalidArguments);
    // An empty list succeeds without reaching the worker, the audit or the record.
    if (commands->empty())
        co_return null_ok();
    // Logged before sending, so a write that then fails still leaves an audit line.
    audit(call, "write", body.packages);
    auto writing = call.state.workers->send_write_commands(std::move(*commands));
    auto written = co_await std::move(writing);
    if (written) {
        // The false marks a write and the empty braces are its missing answers; read_impl passes
        // true and the answers. The hex texts come from body because commands has been moved away.
        call.state.workers->record_context().add_board_command(
            {std::string(call.client), false, body.packages, {}, std::string(call.token)});
    }
    if (!written) {
        const auto& error = written.error();
        if (error.is(workers::connection::ConnectionWorkerError::Kind::NoConnection))
            co_return std::unexpected(Kind::NoConnection);
        VLOG_ERROR(kTarget, "Failed to write data to board: {}", error.debug());
        co_return std::unexpected(Kind::UnknownError);
    }
    co_return null_ok();
}

asio::awaitable<Outcome> read_impl(const Call& call, const BodyOrQuery<DataPackages>& input) {
    auto commands = decode_packages(input.value);
    if (!commands)
        co_return std::unexpected(Kind::InvalidArguments);
    // The connection is fetched before the audit, so a read without one is refused and leaves no
    // audit line.
    auto asking = call.state.workers->connection().connection();
    auto connection = co_await std::move(asking);
    if (!connection)
        co_return std::unexpected(Kind::NoConnection);
    audit(call, "read", input.value.packages);
    // The size must be taken before commands is moved into read_all below.
    const auto limit = read_time_limit(commands->size());
    auto reading = call.state.workers->answers().read_all(*connection, std::move(*commands), limit);
    auto answers = co_await std::move(reading);
    if (!answers) {
        // A timeout keeps its own error kind, so a silent board can be told from other failures,
        // which become UnknownError.
        if (answers.error() == workers::answers::AnswerWorkerError::Kind::ReceiveTimeout)
            co_return std::unexpected(Kind::ResponseTimeout);
        co_return std::unexpected(Kind::UnknownError);
    }
    DataPackages packages;
    packages.packages.reserve(answers->size());
    for (const auto& answer : *answers)
        packages.packages.push_back(util::encode_hex(answer));
    // The encoded answers are copied into the record, since the same packages object is still
    // needed for the reply.
    call.state.workers->record_context().add_board_command({std::string(call.client), true,
                                                            input.value.packages, packages.packages,
                                                            std::string(call.token)});
    co_return json_ok(packages.to_json());
}

}  // namespace

// Three commands give 150 ms, while 250 are capped at 100 and give 5000 ms. The cap comes before
// the cast, so the count fits a long whatever the caller passes.
std::chrono::milliseconds read_time_limit(std::size_t commands) {
    return kReadLimitPerCommand * static_cast<long>(std::min(commands, kReadLimitCommands));
}

asio::awaitable<Response> write(RequestContext context) {
    return handle<DataPackages>(context, {kTarget, "write"}, write_impl);
}

asio::awaitable<Response> read(RequestContext context) {
    return handle<BodyOrQuery<DataPackages>>(context, {kTarget, "read", SpanFields::Input},
                                             read_impl);
}

}  // namespace daq::web_api

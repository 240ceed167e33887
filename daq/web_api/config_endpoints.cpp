/*
 * Sets the package worker's data format and reports debug information about the host and the
 * stored acquisitions. A new format is parsed, given to the packager and then noted in the record,
 * in that order, so the record holds a format the packager accepted. The debug request takes a CPU
 * sample, waits on a timer and then collects the rest on the blocking pool, handing the first
 * sample along.
 */
#include "daq/web_api/config_endpoints.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "acq/storage/acquisition.hpp"
#include "common/utf8.hpp"
#include "daq/system/system_info.hpp"
#include "daq/util/hex.hpp"
#include "daq/web_api/endpoint_support.hpp"
#include "daq/web_api/models.hpp"
#include "daq/workers/protocol.hpp"

namespace daq::web_api {

namespace {

namespace asio = boost::asio;
using Kind = RequestError::Kind;

constexpr std::string_view kTarget = "veskdaq_rs::web_api::config";

asio::awaitable<Outcome> set_configuration_impl(const Call& call, const DataFormatConfig& query) {
    auto config = query.parse();
    if (!config)
        co_return std::unexpected(Kind::InvalidArguments);
    // Built before config is moved into the worker on the next statement; the stop words are
    // written as hex because they are raw bytes.
    boost::json::object format{{"model", config->model},
                               {"events", util::encode_hex(config->event_stop_word)},
                               {"answers", util::encode_hex(config->answer_stop_word)}};
    auto configuring = call.state.workers->packager().set_configuration(std::move(*config));
    auto configured = co_await std::move(configuring);
    // Unusable input was already turned away by parse, so a refusal here counts as a broken
    // invariant and is thrown instead of being answered as a request error.
    if (!configured)
        throw workers::BrokenInvariant("package worker refused a data format");
    call.state.workers->record_context().set_data_format(std::move(format));
    co_return null_ok();
}

// The sum of the acquisitions' sizes; one whose size cannot be read counts 0.
std::uint64_t disk_usage(const std::filesystem::path& root) {
    std::uint64_t total = 0;
    for (const auto& acquisition : acq::list_acquisitions(root))
        total += acquisition.total_size().value_or(0);
    return total;
}

// Logs the cause and returns the bare error kind, for both the first CPU sample and the later
// collection.
std::unexpected<RequestError> failed_collection(const system::SystemError& error) {
    VLOG_ERROR(kTarget, "Failed to collect system information: {}", error.what);
    return std::unexpected(RequestError(Kind::UnknownError));
}

std::expected<boost::json::value, RequestError> collect_debug_info(
    const std::filesystem::path& root, const system::CpuSample& before) {
    auto system = system::collect_system_info(before);
    // Missing system figures fail the whole request, unlike an unreadable acquisition, which
    // merely adds nothing to the disk usage.
    if (!system)
        return failed_collection(system.error());
    boost::json::object info;
    info["system"] = system::to_json(*system);
    info["disk_usage"] = disk_usage(root);
    // A path that is not UTF-8 is converted lossily, so the rest of the report can still be
    // answered.
    info["working_dir"] = common::utf8_lossy(root.string());
    return info;
}

// CPU use is sampled over a timer's wait, which holds no thread: the blocking pool, which the
// acquisition endpoints share, is used only for the reading after it.
asio::awaitable<Outcome> debug_info_impl(const Call& call) {
    auto before = system::sample_cpu();
    if (!before)
        co_return failed_collection(before.error());
    // The timer runs on this coroutine's own executor, and the length of the wait comes from the
    // server state.
    asio::steady_timer sampling(co_await asio::this_coro::executor, call.state.cpu_sampling);
    auto waiting = sampling.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
    // Must follow the wait, since the figures are taken against the sample from before it. The
    // directory is copied and the sample moved in, so the work on the pool thread owns both.
    auto collect = [root = call.state.output_directory, before = std::move(*before)] {
        return collect_debug_info(root, before);
    };
    // The second callable sees a successful value; an error from collect_debug_info takes the
    // error path of answer_blocking.
    auto collecting = answer_blocking(kTarget, std::move(collect),
                                      [](const boost::json::value& info) { return json_ok(info); });
    co_return co_await std::move(collecting);
}

}  // namespace

asio::awaitable<Response> set_packager_configuration(RequestContext context) {
    return handle<DataFormatConfig>(context, {kTarget, "set_packager_configuration"},
                                    set_configuration_impl);
}

asio::awaitable<Response> debug_info(RequestContext context) {
    return handle(context, {kTarget, "debug_info"}, debug_info_impl);
}

}  // namespace daq::web_api

/*
 * Reads stored events and misc data as raw bytes and stores uploaded misc data. Each endpoint
 * gives `handle` an `_impl` coroutine, which checks the misc-data type where there is one, packs
 * its inputs into a lambda and passes that to `answer_blocking`. The lambda runs one of the plain
 * read or write functions on the blocking pool, and `octet_ok` or `null_ok` shapes a successful
 * result. Those functions open the acquisition by name on each call, so no open acquisition is
 * kept between requests.
 */
#include "daq/web_api/acquisition_endpoints.hpp"

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "acq/storage/misc_data.hpp"
#include "daq/web_api/acquisition_endpoint_support.hpp"
#include "daq/web_api/models.hpp"

namespace daq::web_api {

namespace {

namespace asio = boost::asio;
using Kind = RequestError::Kind;
using AcqKind = acq::AcquisitionError::Kind;

constexpr std::string_view kTarget = kAcquisitionTarget;

// The bytes are copied one for one with no check of encoding; the string is only a container for
// the body, and zero bytes survive.
std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Turns the query's type text into a kind, so that an unknown type becomes InvalidArguments before
// any file is looked at.
Result<acq::MiscDataKind> misc_data_kind(std::string_view type) {
    auto kind = acq::parse_misc_data_kind(type);
    if (!kind)
        return std::unexpected(Kind::InvalidArguments);
    return *kind;
}

// Two failures stay distinct for the client: a name that does not open keeps the error of
// `open_named`, while an opened acquisition that yields no event for the index gives
// EventIndexOutOfBounds.
Result<std::string> read_event(const ServerState& state, const EventLocator& query) {
    auto acquisition = open_named(state, query.acquisition);
    if (!acquisition)
        return std::unexpected(acquisition.error());
    auto event = acquisition->get(query.index);
    if (!event)
        return std::unexpected(Kind::EventIndexOutOfBounds);
    return as_text(*event);
}

// "read misc data timing_calibration of", for log lines.
std::string misc_data_operation(std::string_view verb, acq::MiscDataKind kind) {
    return fmt::format("{} misc data {} of", verb, acq::to_string(kind));
}

// Opening a file beneath the acquisition refuses a symbolic link that leads out of it (EXDEV) or
// through too many links (ELOOP): the server follows none of those.
bool is_refused_link(int error_number) {
    return error_number == EXDEV || error_number == ELOOP;
}

// A misc-data file that is absent, or a link the server does not follow, is no misc data of that
// kind; any other failure lies in the storage.
RequestError misc_data_read_failure(std::string_view name, acq::MiscDataKind kind,
                                    const acq::AcquisitionError& error) {
    if (error == AcqKind::NoSuchMiscData)
        return Kind::InvalidArguments;
    // The client gets the same answer as for an absent file, but the warning leaves the operator a
    // trace that a link was refused.
    if (is_refused_link(error.os_error)) {
        log_storage_failure(logging::Level::Warn, misc_data_operation("read", kind), name, error);
        return Kind::InvalidArguments;
    }
    return storage_failure(misc_data_operation("read", kind), name, error);
}

// Opening errors pass through unchanged; only a failure to read the data itself is sorted by
// `misc_data_read_failure`, which also does the logging.
Result<std::string> read_misc_data(const ServerState& state, const std::string& name,
                                   acq::MiscDataKind kind) {
    auto acquisition = open_named(state, name);
    if (!acquisition)
        return std::unexpected(acquisition.error());
    auto data = acquisition->misc_data(kind);
    if (!data)
        return std::unexpected(misc_data_read_failure(name, kind, data.error()));
    return as_text(data->data);
}

Result<void> write_misc_data(const ServerState& state, const std::string& name,
                             const acq::MiscData& data) {
    auto acquisition = open_named(state, name);
    if (!acquisition)
        return std::unexpected(acquisition.error());
    // Unlike reading, writing does not sort its failures: each one is logged at ERROR level and
    // answered UnknownError, a refused link included.
    if (auto written = acquisition->set_misc_data(data); !written)
        return std::unexpected(
            storage_failure(misc_data_operation("write", data.kind), name, written.error()));
    return {};
}

asio::awaitable<Outcome> event_impl(const Call& call, const EventLocator& query) {
    // State and query are captured by value because the work runs on another thread and must not
    // depend on references held by this coroutine.
    auto work = [state = call.state, query] { return read_event(state, query); };
    auto reading = answer_blocking(kTarget, std::move(work), octet_ok);
    co_return co_await std::move(reading);
}

asio::awaitable<Outcome> misc_data_impl(const Call& call, const MiscDataLocator& query) {
    auto kind = misc_data_kind(query.type);
    // Leaving here for an unknown type costs no pool task.
    if (!kind)
        co_return std::unexpected(kind.error());
    auto work = [state = call.state, name = query.acquisition, kind = *kind] {
        return read_misc_data(state, name, kind);
    };
    auto reading = answer_blocking(kTarget, std::move(work), octet_ok);
    co_return co_await std::move(reading);
}

using MiscDataUpload = QueryAndBytes<MiscDataLocator>;

asio::awaitable<Outcome> set_misc_data_impl(const Call& call, const MiscDataUpload& input) {
    auto kind = misc_data_kind(input.query.type);
    if (!kind)
        co_return std::unexpected(kind.error());
    // `input` is const, so the uploaded bytes are copied once here. The lambda then takes the copy
    // by move and `write_misc_data` reads it by reference, which spares a large calibration
    // further copies.
    acq::MiscData data{*kind, std::vector<std::uint8_t>(input.bytes.begin(), input.bytes.end())};
    auto work = [state = call.state, name = input.query.acquisition, data = std::move(data)] {
        return write_misc_data(state, name, data);
    };
    auto writing = answer_blocking(kTarget, std::move(work), null_ok);
    co_return co_await std::move(writing);
}

// No span: a failed read or write is answered to the client but adds no ERROR event.
constexpr SpanFields kDataSpan = SpanFields::Unspanned;

}  // namespace

// The template argument is the input type that `event_impl` receives as its second parameter, so
// the two must be changed together; the same holds for the endpoints below.
asio::awaitable<Response> event(RequestContext context) {
    return handle<EventLocator>(context, {kTarget, "event", kDataSpan}, event_impl);
}

asio::awaitable<Response> misc_data(RequestContext context) {
    return handle<MiscDataLocator>(context, {kTarget, "misc_data", kDataSpan}, misc_data_impl);
}

asio::awaitable<Response> set_misc_data(RequestContext context) {
    return handle<MiscDataUpload>(context, {kTarget, "set_misc_data", kDataSpan},
                                  set_misc_data_impl);
}

}  // namespace daq::web_api

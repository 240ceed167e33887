/*
 * Answers the requests that create, delete, list, show, move and select acquisitions, and those
 * that read or write their events and misc data. A handler decodes its input first and returns the
 * rejection at once if that fails. File work is handed to the blocking pool and awaited, while the
 * choice of output acquisition belongs to the storage worker, which is asked through its own
 * awaitable calls. Errors travel as a `RequestError` kind until `finish` or `plain` makes the
 * response. Deleting joins both sides, as the storage worker must let go of an acquisition before
 * its directory is removed.
 */
#include "daq/web_api/acquisition_endpoints.hpp"

#include <boost/beast/http/field.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "acq/storage/acquisition.hpp"
#include "acq/storage/metadata.hpp"
#include "acq/storage/misc_data.hpp"
#include "daq/util/channel.hpp"
#include "daq/web_api/acquisition_names.hpp"
#include "daq/web_api/endpoint_support.hpp"
#include "daq/web_api/extract.hpp"
#include "daq/web_api/models.hpp"
#include "daq/workers/storager.hpp"

namespace daq::web_api {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Kind = RequestError::Kind;
using AcqKind = acq::AcquisitionError::Kind;

constexpr std::string_view kTarget = "veskdaq_rs::web_api::acquisition";

template <class T>
using Result = std::expected<T, RequestError>;

const workers::storager::StorageWorker& storage_worker(const ServerState& state) {
    return state.workers->storager();
}

// root/name for a client's name, or `refused` when the name may not be used.
Result<fs::path> resolve(const ServerState& state, std::string_view name, Kind refused) {
    // The caller picks the refusal because the same bad name means different things:
    // NoSuchAcquisition when looking one up, InvalidAcquisitionName when creating one,
    // InvalidArguments as the target of a move.
    auto path = resolve_acquisition_name(state.output_directory, name);
    if (!path)
        return std::unexpected(refused);
    return std::move(*path);
}

Result<acq::Acquisition> open_named(const ServerState& state, std::string_view name) {
    auto path = resolve(state, name, Kind::NoSuchAcquisition);
    if (!path)
        return std::unexpected(path.error());
    // A refused name and a failed open give the same error, so the client cannot tell from the
    // answer which of the two happened.
    auto opened = acq::Acquisition::open(*path);
    if (!opened)
        return std::unexpected(Kind::NoSuchAcquisition);
    return std::move(*opened);
}

Response octet_stream(std::string bytes) {
    // 11 is how Beast writes HTTP version 1.1.
    Response response{http::status::ok, 11};
    response.set(http::field::content_type, "application/octet-stream");
    response.body() = std::move(bytes);
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    response.prepare_payload();
    return response;
}

// A plain byte copy; the string may hold zero bytes and need not be readable text.
std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::vector<logging::Field> fields(const RequestContext& context, std::string payload) {
    return {{"state", state_debug(context.state)}, {"payload", std::move(payload)}};
}

// The requested details of one acquisition, in the order path, metadata, len, chunk count,
// total size; the first failure ends it.
Result<AcquisitionDetails> details_of(const acq::Acquisition& acquisition, DetailFlags flags) {
    // Details whose flag is off are never computed and stay as constructed here, so a request pays
    // only for what it asks for.
    AcquisitionDetails details;
    if (flags.path) {
        std::string path = acquisition.path().string();
        // The path ends up in a JSON answer, which has to be UTF-8, while a file system path may
        // hold other bytes.
        if (!is_utf8(path))
            return std::unexpected(Kind::UnknownError);
        details.path = std::move(path);
    }
    if (flags.metadata) {
        auto text = acquisition.metadata_str();
        if (!text)
            return std::unexpected(Kind::UnknownError);
        details.metadata = std::move(*text);
    }
    if (flags.len) {
        auto len = acquisition.len();
        if (!len)
            return std::unexpected(Kind::UnknownError);
        details.len = *len;
    }
    if (flags.chunk_count)
        details.chunk_count = acquisition.chunk_count();
    if (flags.total_size) {
        auto size = acquisition.total_size();
        if (!size)
            return std::unexpected(Kind::UnknownError);
        details.total_size = *size;
    }
    return details;
}

// The acquisitions under root whose names can be answered as text.
std::vector<acq::Acquisition> listed_acquisitions(const fs::path& root) {
    std::vector<acq::Acquisition> listed;
    for (auto& acquisition : acq::list_acquisitions(root))
        if (is_utf8(acquisition.name()))
            listed.push_back(std::move(acquisition));
    return listed;
}

Result<void> remove_tree(const fs::path& path) {
    // With an error code remove_all reports failures here instead of throwing. A path that is
    // already gone is not a failure: it removes nothing and leaves the code clear. After a real
    // failure part of the tree may already be deleted.
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) {
        VLOG_ERROR(kTarget, "Failed to remove {}: {}", debug_quoted(path.string()), ec.message());
        return std::unexpected(Kind::UnknownError);
    }
    return {};
}

asio::awaitable<Outcome> create_impl(const ServerState& state, AcquisitionName query,
                                     AcquisitionMetadata body) {
    // The metadata is parsed before the name is resolved, so a request with both wrong is answered
    // InvalidArguments, and nothing is created for metadata that does not parse.
    auto metadata = acq::Metadata::from_yaml(body.metadata);
    if (!metadata)
        co_return std::unexpected(Kind::InvalidArguments);
    auto path = resolve(state, query.name, Kind::InvalidAcquisitionName);
    if (!path)
        co_return std::unexpected(path.error());
    // The closure owns its path and metadata, so it needs nothing from this coroutine while it
    // runs on the pool.
    auto work = [path = *path, metadata = std::move(*metadata)]() -> Result<void> {
        auto acquisition = acq::Acquisition::create(path, metadata);
        if (acquisition)
            return {};
        // The storage errors are translated one by one so the client learns whether the name is
        // bad or already taken; anything else is UnknownError.
        if (acquisition.error() == AcqKind::InvalidPath)
            return std::unexpected(Kind::InvalidAcquisitionName);
        if (acquisition.error() == AcqKind::AlreadyExists)
            return std::unexpected(Kind::AcquisitionExists);
        return std::unexpected(Kind::UnknownError);
    };
    auto creating = blocking_or_unknown(kTarget, std::move(work));
    auto created = co_await std::move(creating);
    if (!created)
        co_return std::unexpected(created.error());
    co_return null_ok();
}

// Whether two client names name the same entry below the root ("run1", "./run1", "run1/").
bool is_same_name(const ServerState& state, std::string_view a, std::string_view b) {
    auto first = resolve_acquisition_name(state.output_directory, a);
    auto second = resolve_acquisition_name(state.output_directory, b);
    // Equal text counts as the same name even when neither resolves. Otherwise both must resolve,
    // so two different names that are both refused do not match.
    return a == b || (first && second && *first == *second);
}

// Where a name to delete leads: a textual refusal or a path leading out is "no such
// acquisition", a name that does not resolve is an invalid name.
Result<fs::path> deletable(const ServerState& state, std::string_view name) {
    auto path = resolve_existing(state.output_directory, name);
    if (!path)
        return std::unexpected(path.error() == NameRefusal::Unresolved
                                   ? Kind::InvalidAcquisitionName
                                   : Kind::NoSuchAcquisition);
    std::error_code ec;
    // The error code overload gives false instead of throwing when the path cannot be examined, so
    // that case and a plain file are both answered NoSuchAcquisition.
    if (!fs::is_directory(*path, ec))
        return std::unexpected(Kind::NoSuchAcquisition);
    return std::move(*path);
}

asio::awaitable<Outcome> delete_impl(const ServerState& state, AcquisitionName query) {
    // The check runs before the storage worker is asked anything, so a request for a missing
    // acquisition leaves the current output alone.
    auto check = [state, name = query.name] { return deletable(state, name); };
    auto checking = blocking_or_unknown(kTarget, std::move(check));
    auto path = co_await std::move(checking);
    if (!path)
        co_return std::unexpected(path.error());
    const auto& storage = storage_worker(state);
    // The output acquisition stops receiving data before its directory goes.
    auto asking = storage.output();
    auto output = co_await std::move(asking);
    // The output may be stored under another spelling than the client used, such as "run1" against
    // "./run1", so the names are compared once resolved. With no output selected there is nothing
    // to clear.
    if (output && is_same_name(state, *output, query.name)) {
        auto clearing = storage.set_output(std::nullopt);
        auto cleared = co_await std::move(clearing);
        // If the output cannot be cleared the request stops here and the directory stays, since
        // the worker might still be writing to it.
        if (!cleared)
            co_return std::unexpected(Kind::UnknownError);
    }
    // Removes the path found by the first check; the name is not resolved a second time.
    auto remove = [path = *path] { return remove_tree(path); };
    auto removing = blocking_or_unknown(kTarget, std::move(remove));
    auto removed = co_await std::move(removing);
    if (!removed)
        co_return std::unexpected(removed.error());
    co_return null_ok();
}

asio::awaitable<Outcome> set_output_impl(const ServerState& state, OutputAcquisition query) {
    std::optional<std::string> name;
    // Without a name, null goes to the storage worker, the same call `delete_impl` uses to clear
    // the output.
    if (query.name) {
        auto path = resolve(state, *query.name, Kind::NoSuchAcquisition);
        if (!path)
            co_return std::unexpected(path.error());
        // Brings the spellings of a name to one form below the output directory: with output
        // directory "/data", the path "/data/day1/run3" becomes "day1/run3".
        name = path->lexically_relative(state.output_directory).string();
    }
    auto setting = storage_worker(state).set_output(std::move(name));
    auto set = co_await std::move(setting);
    if (!set)
        co_return std::unexpected(Kind::NoSuchAcquisition);
    co_return null_ok();
}

asio::awaitable<Outcome> show_impl(const ServerState& state, AcquisitionShowParams query) {
    // Opening and measuring happen in one closure, so all the file access of the request takes
    // place on the pool.
    auto work = [state, query = std::move(query)]() -> Result<AcquisitionDetails> {
        auto acquisition = open_named(state, query.name);
        if (!acquisition)
            return std::unexpected(acquisition.error());
        return details_of(*acquisition, query.flags);
    };
    auto computing = blocking_or_unknown(kTarget, std::move(work));
    auto details = co_await std::move(computing);
    if (!details)
        co_return std::unexpected(details.error());
    co_return json_ok(details->to_json());
}

// Computes the details of every acquisition at once, one pool task each, and gathers them in
// list order; the first failure in that order ends the request.
asio::awaitable<Result<AllAcquisitionDetails>> all_details(std::vector<acq::Acquisition> listed,
                                                           DetailFlags flags) {
    using Done = std::pair<std::size_t, Result<AcquisitionDetails>>;
    // The results come back through this channel, tagged with their list index because the tasks
    // may finish in any order.
    auto [done_tx, done_rx] = util::make_channel<Done>();
    for (std::size_t i = 0; i < listed.size(); ++i) {
        // Each task takes its own copy of the acquisition and of the sender. The list itself stays
        // here, as its names are needed for the answer.
        asio::post(blocking_pool(), [i, acquisition = listed[i], flags, tx = done_tx] {
            // Starts as an error so that a task whose `details_of` throws a standard exception
            // still has something to send. The loop below waits for one message per acquisition
            // and would otherwise wait for one that never comes.
            Result<AcquisitionDetails> details = std::unexpected(Kind::UnknownError);
            try {
                details = details_of(acquisition, flags);
            } catch (const std::exception& error) {
                VLOG_ERROR(kTarget, "background task failed: {}", error.what());
            }
            tx.send(Done{i, std::move(details)});
        });
    }
    // Slots are empty until their result arrives. With three acquisitions, index 2 may come first
    // and fills results[2] while the other two are still empty.
    std::vector<std::optional<Result<AcquisitionDetails>>> results(listed.size());
    for (std::size_t received = 0; received < listed.size(); ++received) {
        auto receiving = done_rx.receive();
        auto done = co_await std::move(receiving);
        if (!done)
            co_return std::unexpected(Kind::UnknownError);
        results[done->first] = std::move(done->second);
    }
    AllAcquisitionDetails all;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        // Each index was sent once and as many messages were received as there are slots, so none
        // is empty here. Going through them in list order makes the reported error independent of
        // which task finished first.
        if (!*results[i])
            co_return std::unexpected(results[i]->error());
        all.acquisitions.emplace_back(listed[i].name(), std::move(**results[i]));
    }
    co_return all;
}

asio::awaitable<Outcome> show_all_impl(const ServerState& state, AcquisitionShowAllParams query) {
    // Only the listing is done in this closure; the details are then spread over separate pool
    // tasks by `all_details`. An empty list posts no tasks and gives an answer with no
    // acquisitions.
    auto list = [root = state.output_directory]() -> Result<std::vector<acq::Acquisition>> {
        return listed_acquisitions(root);
    };
    auto listing = blocking_or_unknown(kTarget, std::move(list));
    auto listed = co_await std::move(listing);
    if (!listed)
        co_return std::unexpected(listed.error());
    auto gathering = all_details(std::move(*listed), query.flags);
    auto all = co_await std::move(gathering);
    if (!all)
        co_return std::unexpected(all.error());
    co_return json_ok(all->to_json());
}

Result<acq::MiscDataKind> misc_data_kind(std::string_view type) {
    // Turns the client's type text into a kind, with unknown text answered as InvalidArguments.
    auto kind = acq::parse_misc_data_kind(type);
    if (!kind)
        return std::unexpected(Kind::InvalidArguments);
    return *kind;
}

// Query and body decoding shared by the handlers; a rejection is the finished response.
template <class M>
std::expected<M, Response> query_of(const RequestContext& context) {
    auto model = extract_query<M>(context.query);
    if (!model)
        return std::unexpected(model.error().response());
    return std::move(*model);
}

// The response for a result: `respond` applied to the value, or the error's response.
template <class T, class F>
Response plain(Result<T> result, F respond) {
    if (!result)
        return result.error().response();
    // A Result<void> has no value to move out, so `respond` is called without arguments. This lets
    // one function serve both `null_ok` and `octet_stream`.
    if constexpr (std::is_void_v<T>)
        return respond();
    else
        return respond(std::move(*result));
}

Result<std::string> read_event(const ServerState& state, const EventLocator& query) {
    auto acquisition = open_named(state, query.acquisition);
    if (!acquisition)
        return std::unexpected(acquisition.error());
    // Any failure of `get` is reported as an index out of bounds, whatever its cause.
    auto event = acquisition->get(query.index);
    if (!event)
        return std::unexpected(Kind::EventIndexOutOfBounds);
    return as_text(*event);
}

Result<std::string> read_misc_data(const ServerState& state, const std::string& name,
                                   acq::MiscDataKind kind) {
    auto acquisition = open_named(state, name);
    if (!acquisition)
        return std::unexpected(acquisition.error());
    auto data = acquisition->misc_data(kind);
    // Misc data the acquisition does not have counts as a wrong argument; other failures to read
    // it are UnknownError.
    if (!data)
        return std::unexpected(data.error() == AcqKind::NoSuchMiscData ? Kind::InvalidArguments
                                                                       : Kind::UnknownError);
    return as_text(data->data);
}

Result<void> write_misc_data(const ServerState& state, const std::string& name,
                             const acq::MiscData& data) {
    auto acquisition = open_named(state, name);
    if (!acquisition)
        return std::unexpected(acquisition.error());
    if (!acquisition->set_misc_data(data))
        return std::unexpected(Kind::UnknownError);
    return {};
}

Result<void> move(const ServerState& state, const AcquisitionMoveRequest& query) {
    // Both names are resolved before anything is opened, and their errors differ: a bad source is
    // InvalidAcquisitionName, a bad destination InvalidArguments.
    auto source = resolve(state, query.source_name, Kind::InvalidAcquisitionName);
    if (!source)
        return std::unexpected(source.error());
    auto dest = resolve(state, query.dest_name, Kind::InvalidArguments);
    if (!dest)
        return std::unexpected(dest.error());
    auto acquisition = acq::Acquisition::open(*source);
    if (!acquisition)
        return std::unexpected(Kind::InvalidAcquisitionName);
    auto moved = acquisition->move_to(*dest);
    if (moved)
        return {};
    // These two concern the destination, which is unusable or already taken, so they get the same
    // answer as a destination name that was refused above.
    if (moved.error() == AcqKind::InvalidPath || moved.error() == AcqKind::AlreadyExists)
        return std::unexpected(Kind::InvalidArguments);
    return std::unexpected(Kind::UnknownError);
}

}  // namespace

asio::awaitable<Response> create_acquisition(RequestContext context) {
    // The query is decoded before the body, so when both are wrong the client hears about the
    // query.
    auto query = query_of<AcquisitionName>(context);
    if (!query)
        co_return query.error();
    auto body = extract_json<AcquisitionMetadata>(context.request);
    if (!body)
        co_return body.error().response();
    // The span opens only once the input is decoded, so a rejected request gets none. Its payload
    // field shows the query; the metadata body is not included.
    auto span = handler_span(kTarget, "create", fields(context, query->debug()));
    // `create_impl` takes the state by reference. That holds because `context` is a by-value
    // parameter of this coroutine and lives until the awaited work is done.
    auto creating = create_impl(context.state, *query, std::move(*body));
    auto outcome = co_await std::move(creating);
    co_return finish(span, std::move(outcome));
}

asio::awaitable<Response> delete_acquisition(RequestContext context) {
    auto query = query_of<AcquisitionName>(context);
    if (!query)
        co_return query.error();
    auto span = handler_span(kTarget, "delete", fields(context, query->debug()));
    auto deleting = delete_impl(context.state, *query);
    auto outcome = co_await std::move(deleting);
    co_return finish(span, std::move(outcome));
}

asio::awaitable<Response> get_output(RequestContext context) {
    auto span = handler_span(kTarget, "get_output", {{"state", state_debug(context.state)}});
    auto asking = storage_worker(context.state).output();
    auto name = co_await std::move(asking);
    // With no output selected the name is null, and that is still a successful answer.
    co_return json_ok(OutputAcquisition{std::move(name)}.to_json());
}

asio::awaitable<Response> set_output(RequestContext context) {
    auto query = query_of<OutputAcquisition>(context);
    if (!query)
        co_return query.error();
    auto span = handler_span(kTarget, "set_output", fields(context, query->debug()));
    auto setting = set_output_impl(context.state, *query);
    auto outcome = co_await std::move(setting);
    co_return finish(span, std::move(outcome));
}

asio::awaitable<Response> list_acquisitions(RequestContext context) {
    auto span = handler_span(kTarget, "list", {{"state", state_debug(context.state)}});
    // Captures just the output directory, the one part of the state that the listing needs.
    auto list = [root = context.state.output_directory]() -> Result<std::vector<acq::Acquisition>> {
        return listed_acquisitions(root);
    };
    auto listing = blocking_or_unknown(kTarget, std::move(list));
    auto listed = co_await std::move(listing);
    AcquisitionList names;
    if (listed)
        for (const auto& acquisition : *listed)
            names.acquisitions.push_back(acquisition.name());
    co_return json_ok(names.to_json());
}

asio::awaitable<Response> show(RequestContext context) {
    auto query = query_of<AcquisitionShowParams>(context);
    if (!query)
        co_return query.error();
    auto span = handler_span(kTarget, "show", fields(context, query->debug()));
    // `show_impl` receives a copy of the query, as the original is kept in this frame.
    auto showing = show_impl(context.state, *query);
    auto outcome = co_await std::move(showing);
    co_return finish(span, std::move(outcome));
}

asio::awaitable<Response> show_all(RequestContext context) {
    auto query = query_of<AcquisitionShowAllParams>(context);
    if (!query)
        co_return query.error();
    auto span = handler_span(kTarget, "show_all", fields(context, query->debug()));
    auto showing = show_all_impl(context.state, *query);
    auto outcome = co_await std::move(showing);
    co_return finish(span, std::move(outcome));
}

asio::awaitable<Response> event(RequestContext context) {
    auto query = query_of<EventLocator>(context);
    if (!query)
        co_return query.error();
    // The closure copies the state and the query, so the pool thread does not reach into the
    // request.
    auto work = [state = context.state, query = *query] { return read_event(state, query); };
    auto reading = blocking_or_unknown(kTarget, std::move(work));
    auto result = co_await std::move(reading);
    // This handler opens no span, so the result goes through `plain` rather than `finish`.
    co_return plain(std::move(result), octet_stream);
}

asio::awaitable<Response> misc_data(RequestContext context) {
    auto query = query_of<MiscDataLocator>(context);
    if (!query)
        co_return query.error();
    // An unknown type is refused here, before a pool thread is used or the acquisition is opened.
    auto kind = misc_data_kind(query->type);
    if (!kind)
        co_return kind.error().response();
    auto work = [state = context.state, name = query->acquisition, kind = *kind] {
        return read_misc_data(state, name, kind);
    };
    auto reading = blocking_or_unknown(kTarget, std::move(work));
    auto result = co_await std::move(reading);
    co_return plain(std::move(result), octet_stream);
}

asio::awaitable<Response> set_misc_data(RequestContext context) {
    auto query = query_of<MiscDataLocator>(context);
    if (!query)
        co_return query.error();
    auto kind = misc_data_kind(query->type);
    if (!kind)
        co_return kind.error().response();
    const std::string& body = context.request.body();
    // The body is taken as raw bytes and copied, since the request is only readable through a
    // const reference. An empty body gives empty data, which is still written.
    acq::MiscData data{*kind, std::vector<std::uint8_t>(body.begin(), body.end())};
    auto work = [state = context.state, name = query->acquisition, data = std::move(data)] {
        return write_misc_data(state, name, data);
    };
    auto writing = blocking_or_unknown(kTarget, std::move(work));
    auto result = co_await std::move(writing);
    co_return plain(std::move(result), null_ok);
}

asio::awaitable<Response> move_acquisition(RequestContext context) {
    auto query = query_of<AcquisitionMoveRequest>(context);
    if (!query)
        co_return query.error();
    // Inside the closure `move` is the function above, called with the state and query, and not
    // std::move.
    auto work = [state = context.state, query = *query] { return move(state, query); };
    auto moving = blocking_or_unknown(kTarget, std::move(work));
    auto result = co_await std::move(moving);
    co_return plain(std::move(result), null_ok);
}

}  // namespace daq::web_api

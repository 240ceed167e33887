/*
 * Creates, moves and deletes acquisitions, and reads or changes which one receives data. Work on
 * directories runs in lambdas on the blocking pool, while the output setting belongs to the
 * storage worker and is asked for or changed by awaiting it. Deletion needs both, in a fixed
 * order: check the directory, clear the output if it is the one named, then remove the tree.
 * Setting an output likewise awaits the connection note before the worker is told the new name.
 */
#include "daq/web_api/acquisition_endpoints.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "acq/storage/acquisition_names.hpp"
#include "acq/storage/metadata.hpp"
#include "daq/web_api/acquisition_endpoint_support.hpp"
#include "daq/web_api/connection_endpoints.hpp"
#include "daq/web_api/models.hpp"
#include "daq/workers/storager.hpp"

namespace daq::web_api {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Kind = RequestError::Kind;
using AcqKind = acq::AcquisitionError::Kind;

constexpr std::string_view kTarget = kAcquisitionTarget;

const workers::storager::StorageWorker& storage_worker(const ServerState& state) {
    return state.workers->storager();
}

// An invalid path and an existing acquisition are the client's to mend and get answers of their
// own. Any other error is taken as a storage failure, logged and answered UnknownError.
Result<void> create_at(const ServerState& state, const fs::path& name,
                       const acq::Metadata& metadata) {
    auto acquisition = acq::Acquisition::create(state.root, name, metadata);
    if (acquisition)
        return {};
    if (acquisition.error() == AcqKind::InvalidPath)
        return std::unexpected(Kind::InvalidAcquisitionName);
    if (acquisition.error() == AcqKind::AlreadyExists)
        return std::unexpected(Kind::AcquisitionExists);
    return std::unexpected(storage_failure("create", name.string(), acquisition.error()));
}

using CreateInput = QueryAndBody<AcquisitionName, AcquisitionMetadata>;

asio::awaitable<Outcome> create_impl(const Call& call, const CreateInput& input) {
    // The metadata is parsed before the name is checked, so a request with both wrong is answered
    // InvalidArguments. Nothing is created until both have passed.
    auto metadata = acq::Metadata::from_yaml(input.body.metadata);
    if (!metadata)
        co_return std::unexpected(Kind::InvalidArguments);
    auto path = resolve_name(call.state, input.query.name, Kind::InvalidAcquisitionName);
    if (!path)
        co_return std::unexpected(path.error());
    auto work = [state = call.state, name = *path, metadata = std::move(*metadata)] {
        return create_at(state, name, metadata);
    };
    auto creating = answer_blocking(kTarget, std::move(work), null_ok);
    co_return co_await std::move(creating);
}

// Whether two client names name the same entry below the root ("run1", "./run1", "run1/").
bool is_same_name(const ServerState& state, std::string_view a, std::string_view b) {
    auto first = acq::resolve_acquisition_name(state.output_directory, a);
    auto second = acq::resolve_acquisition_name(state.output_directory, b);
    // Both names must have resolved before the results are compared; otherwise two different
    // refused names could count as the same. Equal text is enough by itself, even if it does not
    // resolve.
    return a == b || (first && second && *first == *second);
}

// The name below the root of a directory to delete, looked up beneath the held root, which is
// what the removal reaches: a textual refusal, a name leading out, the root itself or something
// that is not a directory is "no such acquisition", a name that leads nowhere an invalid name.
Result<fs::path> deletable(const ServerState& state, std::string_view name) {
    // The textual check comes before any file access, so a name refused here never reaches the
    // root handle.
    if (acq::is_unsafe_name(name))
        return std::unexpected(Kind::NoSuchAcquisition);
    const fs::path relative = acq::relative_name(name);
    auto root = state.root->handle();
    if (!root)
        return std::unexpected(Kind::InvalidAcquisitionName);
    auto directory = root->open_directory(relative);
    if (!directory) {
        // Three cases meet here. A regular file fails to open as a directory but has a status, so
        // it is NoSuchAcquisition. A link out of the root fails with EXDEV, or ELOOP, and gets the
        // same answer. A name with nothing behind it has neither and is InvalidAcquisitionName.
        const bool exists = root->status(relative).has_value();
        const bool leads_out = directory.error() == EXDEV || directory.error() == ELOOP;
        return std::unexpected(exists || leads_out ? Kind::NoSuchAcquisition
                                                   : Kind::InvalidAcquisitionName);
    }
    auto found = directory->status();
    auto root_status = root->status();
    // The root is recognised by file identity, not by its name, so another path that leads back to
    // it is refused too. If either status cannot be read the comparison is impossible, and the
    // name is refused as well.
    if (!found || !root_status || acq::same_file(*found, *root_status))
        return std::unexpected(Kind::NoSuchAcquisition);
    return relative;
}

// Removes the tree at `name` below the root; a symbolic link there is removed, not followed.
Result<void> remove_tree(const ServerState& state, const fs::path& name) {
    auto root = state.root->handle();
    // A root handle that cannot be had is folded into the same error value as a failed removal, so
    // one branch below logs both. The log gets the system's message, the client only UnknownError.
    auto removed = root ? root->remove_tree(name) : std::unexpected(root.error());
    if (!removed) {
        VLOG_ERROR(kTarget, "Failed to remove {}: {}",
                   logging::debug_quote((state.output_directory / name).string()),
                   std::generic_category().message(removed.error()));
        return std::unexpected(Kind::UnknownError);
    }
    return {};
}

// Each step must succeed before the next begins: a refused name leaves the output setting
// untouched, and an output that cannot be cleared leaves the directory in place.
asio::awaitable<Outcome> delete_impl(const Call& call, const AcquisitionName& query) {
    auto check = [state = call.state, name = query.name] { return deletable(state, name); };
    auto checking = blocking_or_unknown(kTarget, std::move(check));
    auto path = co_await std::move(checking);
    if (!path)
        co_return std::unexpected(path.error());
    const auto& storage = storage_worker(call.state);
    // The output acquisition stops receiving data before its directory goes.
    auto asking = storage.output();
    auto output = co_await std::move(asking);
    // With no output set there is nothing to clear. The names are compared in resolved form, so
    // deleting "./run1" also stops the recording into "run1"; a plain text comparison would miss
    // it.
    if (output && is_same_name(call.state, *output, query.name)) {
        auto clearing = storage.set_output(std::nullopt);
        auto cleared = co_await std::move(clearing);
        if (!cleared)
            co_return std::unexpected(Kind::UnknownError);
    }
    // The relative path found by `deletable` is used here, not the client's own text.
    auto remove = [state = call.state, name = *path] { return remove_tree(state, name); };
    auto removing = answer_blocking(kTarget, std::move(remove), null_ok);
    co_return co_await std::move(removing);
}

// The error tells the client which name was at fault: InvalidAcquisitionName for the source,
// InvalidArguments for the destination.
Result<void> move(const ServerState& state, const AcquisitionMoveRequest& query) {
    auto source = resolve_name(state, query.source_name, Kind::InvalidAcquisitionName);
    if (!source)
        return std::unexpected(source.error());
    auto dest = resolve_name(state, query.dest_name, Kind::InvalidArguments);
    if (!dest)
        return std::unexpected(dest.error());
    // Opened directly and not through `open_named`, whose NoSuchAcquisition would differ from the
    // answer a refused source name gets above.
    auto acquisition = acq::Acquisition::open(state.root, *source);
    if (!acquisition)
        return std::unexpected(Kind::InvalidAcquisitionName);
    auto moved = acquisition->move_to(*dest);
    if (moved)
        return {};
    // The source is already open at this point, so an invalid path or an existing entry is
    // answered like a refused destination.
    if (moved.error() == AcqKind::InvalidPath || moved.error() == AcqKind::AlreadyExists)
        return std::unexpected(Kind::InvalidArguments);
    return std::unexpected(Kind::UnknownError);
}

asio::awaitable<Outcome> move_impl(const Call& call, const AcquisitionMoveRequest& query) {
    auto work = [state = call.state, query] { return move(state, query); };
    auto moving = answer_blocking(kTarget, std::move(work), null_ok);
    co_return co_await std::move(moving);
}

// Needs no pool task, as the storage worker supplies the name. An empty optional stands for no
// output and is passed on as such.
asio::awaitable<Outcome> get_output_impl(const Call& call) {
    auto asking = storage_worker(call.state).output();
    auto name = co_await std::move(asking);
    co_return json_ok(OutputAcquisition{std::move(name)}.to_json());
}

asio::awaitable<Outcome> set_output_impl(const Call& call, const OutputAcquisition& query) {
    // Left empty when the request carries no name, which tells the worker to stop recording; the
    // name check and the connection note are then skipped.
    std::optional<std::string> name;
    if (query.name) {
        auto path = resolve_name(call.state, *query.name, Kind::NoSuchAcquisition);
        if (!path)
            co_return std::unexpected(path.error());
        // The worker gets the cleaned relative name, not the client's spelling: "./run1/" is
        // passed on as "run1". This is also the form `get_output` can later report.
        name = path->string();
        // The record of the new recording names the connection it begins with.
        auto noting = note_connection(call.state);
        co_await std::move(noting);
    }
    auto setting = storage_worker(call.state).set_output(std::move(name));
    auto set = co_await std::move(setting);
    if (!set)
        co_return std::unexpected(Kind::NoSuchAcquisition);
    co_return null_ok();
}

}  // namespace

asio::awaitable<Response> create_acquisition(RequestContext context) {
    return handle<CreateInput>(context, {kTarget, "create"}, create_impl);
}

asio::awaitable<Response> delete_acquisition(RequestContext context) {
    return handle<AcquisitionName>(context, {kTarget, "delete"}, delete_impl);
}

asio::awaitable<Response> move_acquisition(RequestContext context) {
    return handle<AcquisitionMoveRequest>(context, {kTarget, "move", SpanFields::Unspanned},
                                          move_impl);
}

// This endpoint takes no input from the request, so `handle` is called without an input type and
// `get_output_impl` has only the call as parameter.
asio::awaitable<Response> get_output(RequestContext context) {
    return handle(context, {kTarget, "get_output"}, get_output_impl);
}

asio::awaitable<Response> set_output(RequestContext context) {
    return handle<OutputAcquisition>(context, {kTarget, "set_output"}, set_output_impl);
}

}  // namespace daq::web_api

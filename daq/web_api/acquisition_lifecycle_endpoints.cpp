#include "daq/web_api/acquisition_endpoints.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "acq/storage/acquisition_names.hpp"
#include "acq/storage/metadata.hpp"
#include "daq/web_api/acquisition_endpoint_support.hpp"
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

Result<void> create_at(const fs::path& path, const acq::Metadata& metadata) {
    auto acquisition = acq::Acquisition::create(path, metadata);
    if (acquisition)
        return {};
    if (acquisition.error() == AcqKind::InvalidPath)
        return std::unexpected(Kind::InvalidAcquisitionName);
    if (acquisition.error() == AcqKind::AlreadyExists)
        return std::unexpected(Kind::AcquisitionExists);
    return std::unexpected(Kind::UnknownError);
}

using CreateInput = QueryAndBody<AcquisitionName, AcquisitionMetadata>;

asio::awaitable<Outcome> create_impl(const Call& call, const CreateInput& input) {
    auto metadata = acq::Metadata::from_yaml(input.body.metadata);
    if (!metadata)
        co_return std::unexpected(Kind::InvalidArguments);
    auto path = resolve_name(call.state, input.query.name, Kind::InvalidAcquisitionName);
    if (!path)
        co_return std::unexpected(path.error());
    auto work = [path = *path, metadata = std::move(*metadata)] {
        return create_at(path, metadata);
    };
    auto creating = answer_blocking(kTarget, std::move(work), null_ok);
    co_return co_await std::move(creating);
}

// Whether two client names name the same entry below the root ("run1", "./run1", "run1/").
bool is_same_name(const ServerState& state, std::string_view a, std::string_view b) {
    auto first = acq::resolve_acquisition_name(state.output_directory, a);
    auto second = acq::resolve_acquisition_name(state.output_directory, b);
    return a == b || (first && second && *first == *second);
}

// Where a name to delete leads: a textual refusal or a path leading out is "no such
// acquisition", a name that does not resolve is an invalid name.
Result<fs::path> deletable(const ServerState& state, std::string_view name) {
    auto path = acq::resolve_existing(state.output_directory, name);
    if (!path)
        return std::unexpected(path.error() == acq::NameRefusal::Unresolved
                                   ? Kind::InvalidAcquisitionName
                                   : Kind::NoSuchAcquisition);
    std::error_code ec;
    if (!fs::is_directory(*path, ec))
        return std::unexpected(Kind::NoSuchAcquisition);
    return std::move(*path);
}

Result<void> remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) {
        VLOG_ERROR(kTarget, "Failed to remove {}: {}", debug_quoted(path.string()), ec.message());
        return std::unexpected(Kind::UnknownError);
    }
    return {};
}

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
    if (output && is_same_name(call.state, *output, query.name)) {
        auto clearing = storage.set_output(std::nullopt);
        auto cleared = co_await std::move(clearing);
        if (!cleared)
            co_return std::unexpected(Kind::UnknownError);
    }
    auto remove = [path = *path] { return remove_tree(path); };
    auto removing = answer_blocking(kTarget, std::move(remove), null_ok);
    co_return co_await std::move(removing);
}

Result<void> move(const ServerState& state, const AcquisitionMoveRequest& query) {
    auto source = resolve_name(state, query.source_name, Kind::InvalidAcquisitionName);
    if (!source)
        return std::unexpected(source.error());
    auto dest = resolve_name(state, query.dest_name, Kind::InvalidArguments);
    if (!dest)
        return std::unexpected(dest.error());
    auto acquisition = acq::Acquisition::open(*source);
    if (!acquisition)
        return std::unexpected(Kind::InvalidAcquisitionName);
    auto moved = acquisition->move_to(*dest);
    if (moved)
        return {};
    if (moved.error() == AcqKind::InvalidPath || moved.error() == AcqKind::AlreadyExists)
        return std::unexpected(Kind::InvalidArguments);
    return std::unexpected(Kind::UnknownError);
}

asio::awaitable<Outcome> move_impl(const Call& call, const AcquisitionMoveRequest& query) {
    auto work = [state = call.state, query] { return move(state, query); };
    auto moving = answer_blocking(kTarget, std::move(work), null_ok);
    co_return co_await std::move(moving);
}

asio::awaitable<Outcome> get_output_impl(const Call& call) {
    auto asking = storage_worker(call.state).output();
    auto name = co_await std::move(asking);
    co_return json_ok(OutputAcquisition{std::move(name)}.to_json());
}

asio::awaitable<Outcome> set_output_impl(const Call& call, const OutputAcquisition& query) {
    std::optional<std::string> name;
    if (query.name) {
        auto path = resolve_name(call.state, *query.name, Kind::NoSuchAcquisition);
        if (!path)
            co_return std::unexpected(path.error());
        name = path->lexically_relative(call.state.output_directory).string();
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

asio::awaitable<Response> get_output(RequestContext context) {
    return handle(context, {kTarget, "get_output"}, get_output_impl);
}

asio::awaitable<Response> set_output(RequestContext context) {
    return handle<OutputAcquisition>(context, {kTarget, "set_output"}, set_output_impl);
}

}  // namespace daq::web_api

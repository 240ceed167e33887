/*
 * Answers three requests about stored acquisitions: their names, the details of one, and the
 * details of all. The file-system reading goes to the blocking pool, so each handler coroutine
 * copies what the work needs, waits for a Result and turns it into JSON. The single and the
 * all-acquisitions request share details_of, while the name list and the all-acquisitions request
 * share listing. In the all-acquisitions request the listing must be complete before the
 * per-acquisition tasks are posted, because their number and order come from it.
 */
#include "daq/web_api/acquisition_endpoints.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>

#include "common/utf8.hpp"
#include "daq/util/channel.hpp"
#include "daq/web_api/acquisition_endpoint_support.hpp"
#include "daq/web_api/models.hpp"

namespace daq::web_api {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Kind = RequestError::Kind;

constexpr std::string_view kTarget = kAcquisitionTarget;

// The requested details of one acquisition, in the order path, metadata, len, chunk count,
// total size; the first failure ends it.
Result<AcquisitionDetails> details_of(const acq::Acquisition& acquisition, DetailFlags flags) {
    AcquisitionDetails details;
    if (flags.path) {
        std::string path = acquisition.path().string();
        // The path ends up in a JSON answer, which must be text, so a path that is not UTF-8 fails
        // the request instead of being altered.
        if (!common::is_utf8(path))
            return std::unexpected(Kind::UnknownError);
        details.path = std::move(path);
    }
    // Shared by the three reads below that can fail; it adds the acquisition's name to the storage
    // error. The chunk count comes back as a plain value and needs no such branch.
    auto failed = [&](std::string_view what, const acq::AcquisitionError& error) {
        return std::unexpected(storage_failure(what, acquisition.name(), error));
    };
    if (flags.metadata) {
        auto text = acquisition.metadata_str();
        if (!text)
            return failed("read the metadata of", text.error());
        details.metadata = std::move(*text);
    }
    if (flags.len) {
        auto len = acquisition.len();
        if (!len)
            return failed("count the events of", len.error());
        details.len = *len;
    }
    if (flags.chunk_count)
        details.chunk_count = acquisition.chunk_count();
    if (flags.total_size) {
        auto size = acquisition.total_size();
        if (!size)
            return failed("measure the size of", size.error());
        details.total_size = *size;
    }
    return details;
}

// The parsed record.json, or null when there is none.
Result<boost::json::value> record_of(const acq::Acquisition& acquisition) {
    auto text = acquisition.record_str();
    if (!text)
        return std::unexpected(
            storage_failure("read the record of", acquisition.name(), text.error()));
    // Two layers: the outer result, checked above, tells whether reading worked, and the inner
    // optional is empty when there is no record. The nullptr becomes a JSON null, which is a
    // success.
    if (!*text)
        return nullptr;
    // With an error code, parse reports malformed JSON here instead of throwing, so it can be
    // answered as a storage failure just like an unreadable record.
    boost::system::error_code error;
    boost::json::value parsed = boost::json::parse(**text, error);
    if (error)
        return std::unexpected(storage_failure(
            "read the record of", acquisition.name(),
            acq::AcquisitionError(acq::AcquisitionError::Kind::AccessError,
                                  "record.json is not valid JSON: " + error.message())));
    return parsed;
}

// The acquisitions under root whose names can be answered as text.
Result<std::vector<acq::Acquisition>> listed_acquisitions(
    const std::shared_ptr<const acq::AcquisitionRoot>& root) {
    std::vector<acq::Acquisition> listed;
    // A name that is not UTF-8 is skipped without an error, so such an acquisition is missing from
    // both the name list and the details of all.
    for (auto& acquisition : acq::list_acquisitions(root))
        if (common::is_utf8(acquisition.name()))
            listed.push_back(std::move(acquisition));
    return listed;
}

asio::awaitable<Result<std::vector<acq::Acquisition>>> listing(const ServerState& state) {
    // The work holds its own copy of root, so it does not refer to the request's state from the
    // pool thread.
    auto list = [root = state.root] { return listed_acquisitions(root); };
    auto listing = blocking_or_unknown(kTarget, std::move(list));
    co_return co_await std::move(listing);
}

asio::awaitable<Outcome> list_impl(const Call& call) {
    auto asking = listing(call.state);
    auto listed = co_await std::move(asking);
    AcquisitionList names;
    // A failed listing is answered as an empty list here, whereas show_all_impl passes the same
    // failure on.
    if (listed)
        for (const auto& acquisition : *listed)
            names.acquisitions.push_back(acquisition.name());
    co_return json_ok(names.to_json());
}

asio::awaitable<Outcome> show_impl(const Call& call, const AcquisitionShowParams& query) {
    // Opening, measuring and reading the record form one piece of pool work. It captures copies of
    // the state and the query, so nothing in it refers to the coroutine's arguments.
    auto work = [state = call.state, query]() -> Result<AcquisitionDetails> {
        auto acquisition = open_named(state, query.name);
        if (!acquisition)
            return std::unexpected(acquisition.error());
        auto details = details_of(*acquisition, query.flags);
        // The record is read after the details have succeeded; if they failed, their error is
        // returned below untouched.
        if (details && query.record) {
            auto record = record_of(*acquisition);
            if (!record)
                return std::unexpected(record.error());
            details->record = std::move(*record);
        }
        return details;
    };
    auto showing = answer_blocking(kTarget, std::move(work), [](AcquisitionDetails details) {
        return json_ok(details.to_json());
    });
    co_return co_await std::move(showing);
}

// Computes the details of every acquisition at once, one pool task each, and gathers them in
// list order; the first failure in that order ends the request.
asio::awaitable<Result<AllAcquisitionDetails>> all_details(std::vector<acq::Acquisition> listed,
                                                           DetailFlags flags) {
    using Done = std::pair<std::size_t, Result<AcquisitionDetails>>;
    // Tasks and coroutine meet in this channel: each task sends one indexed result, and the loop
    // below ends by counting them, not by the channel closing.
    auto [done_tx, done_rx] = util::make_channel<Done>();
    for (std::size_t i = 0; i < listed.size(); ++i) {
        // The acquisition is copied, not moved, because listed still supplies the names and the
        // count after the tasks are posted.
        asio::post(blocking_pool(), [i, acquisition = listed[i], flags, tx = done_tx] {
            // Starting as an error means that a task whose work throws still has something to
            // send; without that message the receiving loop would wait for a result that does not
            // come.
            Result<AcquisitionDetails> details = std::unexpected(Kind::UnknownError);
            try {
                details = details_of(acquisition, flags);
            } catch (const std::exception& error) {
                VLOG_ERROR(kTarget, "background task failed: {}", error.what());
            }
            tx.send(Done{i, std::move(details)});
        });
    }
    // Results arrive in the order the tasks finish, and the index puts them back in list order. If
    // three tasks finish as 2, 0, 1, slot 2 is filled first, yet the answer runs 0, 1, 2.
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
        // The slots are all filled by now, as the loop above took one result per index. If tasks 1
        // and 2 both failed, the error of 1 is answered even when 2 finished earlier. An empty
        // listing skips both loops and gives an empty answer.
        if (!*results[i])
            co_return std::unexpected(results[i]->error());
        all.acquisitions.emplace_back(listed[i].name(), std::move(**results[i]));
    }
    co_return all;
}

asio::awaitable<Outcome> show_all_impl(const Call& call, const AcquisitionShowAllParams& query) {
    auto asking = listing(call.state);
    auto listed = co_await std::move(asking);
    if (!listed)
        co_return std::unexpected(listed.error());
    auto gathering = all_details(std::move(*listed), query.flags);
    auto all = co_await std::move(gathering);
    if (!all)
        co_return std::unexpected(all.error());
    co_return json_ok(all->to_json());
}

}  // namespace

asio::awaitable<Response> list_acquisitions(RequestContext context) {
    return handle(context, {kTarget, "list"}, list_impl);
}

// The type argument names the input that show_impl takes beside the call; the plain form of handle
// above serves a handler without input.
asio::awaitable<Response> show(RequestContext context) {
    return handle<AcquisitionShowParams>(context, {kTarget, "show"}, show_impl);
}

asio::awaitable<Response> show_all(RequestContext context) {
    return handle<AcquisitionShowAllParams>(context, {kTarget, "show_all"}, show_all_impl);
}

}  // namespace daq::web_api

// The one frame every endpoint runs in: decode the handler's input (query, JSON body, both, a
// body that may come as query keys, or nothing), open the handler's span, run its body, and answer
// with the response or the RequestError (logged in the span as its one ERROR event with
// error=<display text>).
//
// An endpoint is then a line:
//
//   asio::awaitable<Response> show(RequestContext context) {
//       return handle<AcquisitionShowParams>(context, {kTarget, "show"}, show_impl);
//   }
//
// with the body `asio::awaitable<Outcome> show_impl(const Call& call, AcquisitionShowParams q)`
// (a handler without input takes only the Call). Each endpoint group logs under the target
// "veskdaq_rs::web_api::<tag of its routes>" (acquisition, board, config, connection).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/json/value.hpp>
#include <boost/system/system_error.hpp>

#include <concepts>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "daq/web_api/blocking_pool.hpp"
#include "daq/web_api/extract.hpp"
#include "daq/web_api/request_error.hpp"
#include "daq/web_api/responses.hpp"
#include "daq/web_api/route.hpp"
#include "daq/web_api/server_state.hpp"
#include "logging/log.hpp"

namespace daq::web_api {

template <class T>
using Result = std::expected<T, RequestError>;
using Outcome = Result<Response>;

// The input of a handler that reads neither query nor body.
struct NoInput {};

// A query model and a JSON body model, decoded in that order; logged as the query.
template <class Query, class Body>
struct QueryAndBody {
    Query query;
    Body body;

    std::string debug() const { return query.debug(); }
};

// A query model and the raw body bytes (which live as long as the request); logged as the query.
template <class Query>
struct QueryAndBytes {
    Query query;
    std::string_view bytes;

    std::string debug() const { return query.debug(); }
};

// A JSON body model that may travel in the query string instead, for a GET that a browser must
// be able to send (browsers send no body with GET): `Body::from_query_keys(params)` finds it
// there. A request carrying it in both places is refused as a query that does not fit. Logged
// as the body.
template <class Body>
struct BodyOrQuery {
    Body value;

    std::string debug() const { return value.debug(); }
};

// What a handler's span carries.
enum class SpanFields {
    StateAndInput,  // the state's debug form and the input's as `payload` (the usual case)
    Input,          // only the input
    None,           // a bare span
    Unspanned,      // no span at all: a failure is answered but not logged
};

// Who handles a request, for the log.
struct Operation {
    std::string_view target;
    std::string_view name;  // the span's name
    SpanFields fields = SpanFields::StateAndInput;
};

// What a handler body sees besides its input; it lives until the body finished.
struct Call {
    const ServerState& state;
    const logging::Span* span;     // null for an unspanned operation
    std::string_view client;       // the peer's address, "127.0.0.1:50312"
    std::string_view token = "-";  // the name of the request's token; "-" without tokens
};

// "ServerState { output_directory: \"/data\", workers: Workers }"
std::string state_debug(const ServerState& state);

// The response of a finished handler; a RequestError is first logged in `span`, if any.
Response finish(const logging::Span* span, Outcome outcome);

namespace detail {

template <class M>
concept QueryModel = requires(const QueryParams& params) {
    M::from_query(params);
};
template <class M>
concept BodyModel = requires(const boost::json::value& value) {
    M::from_json(value);
};
template <class M>
concept Logged = requires(const M& model) {
    model.debug();
};

template <class Input>
constexpr bool is_body_or_query = false;
template <class Body>
constexpr bool is_body_or_query<BodyOrQuery<Body>> = true;

template <class Body>
std::expected<BodyOrQuery<Body>, Rejection> extract_body_or_query(const RequestContext& context) {
    if (auto carried = Body::from_query_keys(QueryParams::parse(context.query))) {
        if (!context.request.body().empty())
            return std::unexpected(query_rejection("data given in both the query and the body"));
        return BodyOrQuery<Body>{std::move(*carried)};
    }
    auto body = extract_json<Body>(context.request);
    if (!body)
        return std::unexpected(body.error());
    return BodyOrQuery<Body>{std::move(*body)};
}

template <class Input>
std::expected<Input, Rejection> extract_input(const RequestContext& context) {
    if constexpr (std::same_as<Input, NoInput>) {
        return NoInput{};
    } else if constexpr (is_body_or_query<Input>) {
        return extract_body_or_query<decltype(Input::value)>(context);
    } else if constexpr (QueryModel<Input>) {
        return extract_query<Input>(context.query);
    } else if constexpr (BodyModel<Input>) {
        return extract_json<Input>(context.request);
    } else {
        auto query = extract_query<decltype(Input::query)>(context.query);
        if (!query)
            return std::unexpected(query.error());
        if constexpr (std::same_as<Input, QueryAndBytes<decltype(Input::query)>>) {
            return Input{std::move(*query), context.request.body()};
        } else {
            auto body = extract_json<decltype(Input::body)>(context.request);
            if (!body)
                return std::unexpected(body.error());
            return Input{std::move(*query), std::move(*body)};
        }
    }
}

template <class Input>
std::vector<logging::Field> span_fields(SpanFields kind, const RequestContext& context,
                                        const Input& input) {
    std::vector<logging::Field> fields;
    if (kind == SpanFields::StateAndInput)
        fields.push_back({"state", state_debug(context.state)});
    if constexpr (Logged<Input>) {
        if (kind == SpanFields::StateAndInput || kind == SpanFields::Input)
            fields.push_back({"payload", input.debug()});
    }
    return fields;
}

}  // namespace detail

// Runs one request through the frame: `body(call, input)`, or `body(call)` for NoInput. A
// rejected input is answered before any span opens.
template <class Input = NoInput, class Body>
boost::asio::awaitable<Response> handle(RequestContext context, Operation operation, Body body) {
    auto input = detail::extract_input<Input>(context);
    if (!input)
        co_return input.error().response();
    // Handlers hop threads: the span is passed explicitly, never made current.
    std::optional<logging::Span> span;
    if (operation.fields != SpanFields::Unspanned)
        span.emplace(std::string(operation.target), std::string(operation.name),
                     detail::span_fields(operation.fields, context, *input), nullptr, false);
    const Call call{context.state, span ? &*span : nullptr, context.client, context.token};
    auto running = [&] {
        if constexpr (std::same_as<Input, NoInput>)
            return body(call);
        else
            return body(call, *input);
    }();
    auto outcome = co_await std::move(running);
    co_return finish(call.span, std::move(outcome));
}

// The endpoint files name every operation before awaiting it: g++ 12 destroys temporaries
// inside a co_await expression twice.

// Runs `work` (returning Result<T>) on the blocking pool; a task that throws ends as
// UnknownError, logged with its cause.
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

// Runs `work` as blocking_or_unknown does and answers with `respond` applied to its value
// (`respond()` for Result<void>).
template <class F, class Respond>
boost::asio::awaitable<Outcome> answer_blocking(std::string_view target, F work, Respond respond) {
    auto running = blocking_or_unknown(target, std::move(work));
    auto result = co_await std::move(running);
    if (!result)
        co_return std::unexpected(result.error());
    if constexpr (std::is_void_v<typename decltype(result)::value_type>)
        co_return respond();
    else
        co_return respond(std::move(*result));
}

}  // namespace daq::web_api

// The one shape of a commanded worker (connection, package and storage workers): HTTP handlers
// send it commands through `request` and its typed wrappers; `start` runs its command loop,
// which answers one command at a time, in arrival order, each before the next is taken.
//
// A worker is described by a spec:
//
//   struct StorageSpec {
//       using Command = std::variant<SetOutput, GetOutput, Stop>;
//       using Result = std::expected<ResponseInner, StorageWorkerError>;
//       struct Setup { ... };   // what the command loop works with: channel ends, settings
//       class Controller;       // the loop's state, defined in the worker's .cpp file
//       static constexpr std::string_view kName = "storage worker";  // in messages
//       static constexpr const char* kTarget = kStoragerTarget;  // log_targets.hpp
//       static constexpr const char* kLoopSpan = "run_storager_task_controller";
//   };
//   class StorageWorker : public CommandedWorker<StorageSpec> { typed wrappers };
//   extern template class CommandedWorker<StorageSpec>;  // in the header
//   template class CommandedWorker<StorageSpec>;         // in the .cpp, after the Controller
//
// The Controller is built as `Controller(const Setup&, runtime executor, const logging::Span&)`
// and has one `handle` overload per command alternative, returning `Result`,
// `ControllerReply<Result>` (to finish the loop after answering: the stop command) or an
// awaitable of either. Commands are dispatched with `std::visit`, so a command without its
// `handle` does not compile.
// Thread-safe: clones may be used from any thread; every clone drives the same worker.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "daq/workers/protocol.hpp"
#include "logging/log.hpp"

namespace daq::workers {

// The outcome of one command: its result, and whether the loop is finished after answering.
template <class R>
struct [[nodiscard]] ControllerReply {
    R result;
    bool finish = false;
};

namespace detail {

template <class>
inline constexpr bool kAlwaysFalse = false;

// Calls the controller's `handle` for the command's alternative, as an awaitable reply.
template <class Controller, class R>
struct Dispatch {
    using Reply = ControllerReply<R>;

    Controller& controller;

    template <class Command>
    boost::asio::awaitable<Reply> operator()(Command& command) const {
        if constexpr (requires { controller.handle(command); }) {
            return to_reply(controller.handle(command));
        } else {
            static_assert(kAlwaysFalse<Command>,
                          "every command of a worker needs a `handle` in its Controller");
        }
    }

    static boost::asio::awaitable<Reply> to_reply(Reply reply) { co_return reply; }
    static boost::asio::awaitable<Reply> to_reply(R result) { co_return Reply{std::move(result)}; }
    static boost::asio::awaitable<Reply> to_reply(boost::asio::awaitable<Reply> reply) {
        return reply;
    }
    static boost::asio::awaitable<Reply> to_reply(boost::asio::awaitable<R> handling) {
        R result = co_await std::move(handling);
        co_return Reply{std::move(result)};
    }
};

// The executor the runtime's tasks run on, without the strand the loop may sit on, so that a
// worker's inner task runs beside its loop rather than behind it.
inline boost::asio::any_io_executor runtime_executor(boost::asio::any_io_executor executor) {
    if (auto* strand = executor.target<boost::asio::strand<boost::asio::any_io_executor>>())
        return strand->get_inner_executor();
    return executor;
}

}  // namespace detail

// The command loop: each command goes to the controller's `handle` for it, and its answer back
// to the requester. Ends after a finishing reply, when the command channel or the response path
// closes, or when the loop's task is aborted.
template <class C, class R, class Controller>
boost::asio::awaitable<void> run_task_controller(WorkerEndpoint<C, R> endpoint,
                                                 Controller& controller) {
    for (;;) {
        auto command = co_await endpoint.commands.receive();
        if (!command)
            co_return;
        auto handling = std::visit(detail::Dispatch<Controller, R>{controller}, command->inner);
        ControllerReply<R> reply = co_await std::move(handling);
        const bool finish = reply.finish;
        if (!endpoint.responses.send({command->id, std::move(reply.result)}))
            co_return;
        if (finish)
            co_return;
    }
}

template <class Spec>
class CommandedWorker {
  public:
    using Command = typename Spec::Command;
    using Result = typename Spec::Result;
    using Setup = typename Spec::Setup;

    explicit CommandedWorker(Setup setup,
                             std::chrono::steady_clock::duration time_limit = kResponseTimeLimit)
        : CommandedWorker(make_worker_channels<Command, Result>(time_limit), std::move(setup)) {}

    // Runs the command loop in a span named `Spec::kLoopSpan`; returns when it ends.
    boost::asio::awaitable<void> start() const;

    // Sends `command` and waits for its result; throws BrokenInvariant when no answer comes.
    boost::asio::awaitable<Result> request(Command command) const;

  protected:
    const Setup& setup() const { return setup_; }

  private:
    CommandedWorker(WorkerChannels<Command, Result> channels, Setup setup)
        : endpoint_(std::move(channels.endpoint)),
          handler_(std::move(channels.handler)),
          setup_(std::move(setup)) {}

    WorkerEndpoint<Command, Result> endpoint_;
    WorkerResponseHandler<Command, Result> handler_;
    Setup setup_;
};

// Defined out of the class, so that only the worker's own .cpp file, which knows its
// Controller, instantiates it (the worker's header declares the instantiation extern).
template <class Spec>
boost::asio::awaitable<void> CommandedWorker<Spec>::start() const {
    using Controller = typename Spec::Controller;
    logging::Span span(Spec::kTarget, Spec::kLoopSpan, {}, nullptr, false);
    auto executor = co_await boost::asio::this_coro::executor;
    Controller controller(setup_, detail::runtime_executor(executor), span);
    auto loop = run_task_controller(endpoint_, controller);
    co_await std::move(loop);
}

template <class Spec>
boost::asio::awaitable<typename Spec::Result> CommandedWorker<Spec>::request(
    Command command) const {
    auto requesting = handler_.request(std::move(command));
    auto response = co_await std::move(requesting);
    co_return expect_response(
        std::move(response),
        fmt::format("{} request failed; the channels were dropped", Spec::kName));
}

}  // namespace daq::workers

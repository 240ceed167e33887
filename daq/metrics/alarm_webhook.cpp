/*
 * Delivers alarm changes over HTTP from a single worker thread. `post` puts a body in the bounded
 * queue; `run` takes bodies out one at a time and `send` drives each through a coroutine that
 * resolves the host and tries its addresses under one deadline. The mutex guards the queue, the
 * counts, the stop flag and the pointer to the running io_context, and is released during network
 * work. That pointer is how the destructor interrupts a post in progress before it joins the
 * thread.
 */
#include "daq/metrics/alarm_webhook.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>

#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include "daq/server/http_client.hpp"
#include "logging/log.hpp"

namespace daq::metrics {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using asio::experimental::awaitable_operators::operator||;
// Makes an asynchronous operation return its error code in a tuple instead of throwing it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "veskdaq_rs::metrics::webhook";

// The outcome of one post: the status, or what went wrong.
using Sent = std::expected<unsigned, std::string>;

asio::awaitable<std::expected<tcp::resolver::results_type, std::string>> resolve(
    const WebhookUrl& url, Clock::time_point deadline) {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto resolving = resolver.async_resolve(url.host, url.port, kTuple);
    auto waiting = timer.async_wait(kTuple);
    // The index tells which finished first: 0 for the resolver, 1 for the timer.
    auto first = co_await (std::move(resolving) || std::move(waiting));
    if (first.index() == 1)
        co_return std::unexpected("timed out resolving the host");
    auto [error, results] = std::get<0>(std::move(first));
    if (error)
        co_return std::unexpected("cannot resolve the host: " + error.message());
    co_return results;
}

// Connection errors that say another address of the host may answer.
bool try_next_address(const boost::system::error_code& error) {
    // These errors mean no connection was made, so the receiver cannot have seen the post. After
    // others, such as a timeout, it may have, and trying another address could deliver the change
    // twice.
    return error == asio::error::connection_refused || error == asio::error::host_unreachable ||
           error == asio::error::network_unreachable;
}

asio::awaitable<Sent> post_once(const WebhookUrl& url, std::string json,
                                Clock::time_point deadline) {
    auto resolving = resolve(url, deadline);
    auto addresses = co_await std::move(resolving);
    if (!addresses)
        co_return std::unexpected(addresses.error());
    // Kept only if the loop finds no address; a failed exchange replaces it.
    std::string failure = "the host has no address";
    for (const auto& entry : *addresses) {
        // Built anew for each address because the exchange consumes it by move; `json` is copied
        // for the same reason.
        http::request<http::string_body> request{http::verb::post, url.target, 11};
        request.set(http::field::host, url.display());
        request.set(http::field::content_type, "application/json");
        request.set(http::field::user_agent, "veskdaq-alarms");
        request.body() = json;
        request.prepare_payload();
        // The deadline is one point in time shared by resolving and all addresses, so a second
        // address gets only what the first left over.
        auto exchanging = server::http_exchange(entry.endpoint(), std::move(request), deadline);
        auto answered = co_await std::move(exchanging);
        // An HTTP status of whatever value ends the attempt; `send` decides whether it counts as
        // delivered.
        if (answered)
            co_return *answered;
        failure = answered.error() == boost::beast::error::timeout ? "timed out"
                                                                   : answered.error().message();
        if (!try_next_address(answered.error()))
            break;
    }
    co_return std::unexpected(failure);
}

}  // namespace

std::string WebhookUrl::display() const {
    // A colon marks an IPv6 literal, which needs brackets to keep the port apart: "::1" and "8080"
    // give "[::1]:8080". The result also serves as the request's Host field.
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + port;
}

std::expected<WebhookUrl, std::string> parse_webhook_url(std::string_view text) {
    // An absolute URI has no fragment by its grammar, so a URL with "#..." is refused here.
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed || parsed->scheme() != "http" || !parsed->has_authority() ||
        parsed->encoded_host().empty())
        return std::unexpected("the alarm webhook must be an http:// URL with a host");
    if (parsed->has_userinfo())
        return std::unexpected("the alarm webhook's URL must not carry a user or password");
    WebhookUrl url;
    // `host_address` gives an IPv6 literal without its brackets, the form that the resolver takes
    // and `display` expects.
    url.host = parsed->host_type() == boost::urls::host_type::ipv6
                   ? std::string(parsed->host_address())
                   : std::string(parsed->encoded_host());
    url.port = parsed->has_port() ? std::string(parsed->port()) : "80";
    url.target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
    if (parsed->has_query())
        url.target += "?" + std::string(parsed->encoded_query());
    return url;
}

AlarmWebhook::AlarmWebhook(WebhookUrl url, Clock::duration timeout, std::size_t queue_limit)
    : url_(std::move(url)),
      timeout_(timeout),
      queue_limit_(queue_limit),
      thread_([this] { run(); }) {}

AlarmWebhook::~AlarmWebhook() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Stopped under the mutex because `send` clears the pointer under it before its io_context
        // is destroyed; without the lock the pointer could dangle.
        if (sending_)
            sending_->stop();
    }
    wake_.notify_all();
    thread_.join();
}

void AlarmWebhook::post(std::string json) {
    std::uint64_t overflowed = 0;
    {
        std::lock_guard lock(mutex_);
        // The limit counts waiting posts only. The one being sent has left the queue, so up to
        // `queue_limit_` + 1 can be outstanding.
        if (queue_.size() < queue_limit_)
            queue_.push_back(std::move(json));
        else
            overflowed = ++counts_.overflowed;
    }
    // Zero means queued, since a drop yields at least 1. Waking and logging happen outside the
    // lock, so neither holds up the worker.
    if (overflowed == 0) {
        wake_.notify_one();
        return;
    }
    VLOG_WARN(kTarget,
              "alarm webhook {}: {} posts are waiting already; this change is not posted ({} "
              "dropped so far)",
              url_.display(), queue_limit_, overflowed);
}

WebhookCounts AlarmWebhook::counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

void AlarmWebhook::run() {
    for (;;) {
        std::string json;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Checked before the queue, so waiting posts are abandoned at shutdown rather than
            // sent.
            if (stopping_)
                return;
            json = std::move(queue_.front());
            queue_.pop_front();
        }
        // Called without the lock, so `post` and `counts` do not wait for the network.
        const bool delivered = send(json);
        std::lock_guard lock(mutex_);
        ++(delivered ? counts_.delivered : counts_.failed);
    }
}

bool AlarmWebhook::send(const std::string& json) {
    // A post runs on an io_context of its own, so that stopping it abandons only this post.
    asio::io_context io;
    {
        std::lock_guard lock(mutex_);
        // The destructor may have run since `run` released the lock. It then found no io_context
        // to stop, so the post must not begin.
        if (stopping_)
            return false;
        sending_ = &io;
    }
    std::optional<Sent> sent;
    // The time limit starts here, so time spent in the queue does not use it up.
    asio::co_spawn(io, post_once(url_, json, Clock::now() + timeout_),
                   [&sent](std::exception_ptr failure, Sent result) {
                       sent =
                           failure ? Sent(std::unexpected("the post failed")) : std::move(result);
                   });
    // Returns when the post has finished or the destructor has stopped the context; in the latter
    // case `sent` can still be empty.
    io.run();
    {
        std::lock_guard lock(mutex_);
        sending_ = nullptr;
    }
    if (!sent)
        return false;  // abandoned: the server is stopping
    if (!*sent) {
        VLOG_WARN(kTarget, "alarm webhook {} failed: {}; the change is not posted again",
                  url_.display(), sent->error());
        return false;
    }
    // Integer division keeps the first digit: 204 gives 2 and passes, 301 gives 3 and counts as
    // failed.
    if (**sent / 100 != 2) {
        VLOG_WARN(kTarget, "alarm webhook {} answered {}; the change is not posted again",
                  url_.display(), **sent);
        return false;
    }
    return true;
}

}  // namespace daq::metrics

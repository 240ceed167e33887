#include "daq/web_api/http2_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

// nghttp2 1.61 deprecates the ssize_t forms of its calls in favour of new ones that Debian 12's
// nghttp2 (1.52) does not have; the old forms work on both.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "daq/web_api/http_heap_trim.hpp"
#include "daq/web_api/responses.hpp"
#include "logging/log.hpp"

namespace daq::web_api {

namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "veskdaq_rs::web_api";
constexpr std::uint32_t kMaxConcurrentStreams = 100;
// Requests of one connection handled at once; more wait for a free place.
constexpr std::size_t kMaxConcurrentHandlers = 4;
// Header fields counted past the limit while the stream's 431 is prepared; a client that sends
// this much (an HPACK bomb, a CONTINUATION flood) loses the connection.
constexpr std::size_t kHeaderFloodLimit = 8 * kHeaderLimit;
constexpr std::size_t kFieldOverhead = 32;
// The connection's receive window: stream windows (64 KiB each) bound what is held back.
constexpr std::int32_t kConnectionWindow = 1 << 20;
// How often stalls and idleness are looked at.
constexpr auto kTick = std::chrono::milliseconds(500);
// How long what the client still sends is read and dropped after the connection's last frames.
constexpr auto kLingerTime = std::chrono::seconds(1);

// Header fields that belong to an HTTP/1.1 connection and must not appear in HTTP/2.
bool is_connection_specific(std::string_view name) {
    // The comparison is case-sensitive, so names must be lowercased first, as submit does.
    return name == "connection" || name == "keep-alive" || name == "transfer-encoding" ||
           name == "upgrade" || name == "proxy-connection";
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Why a stream is answered without its handler.
enum class Refusal { none, header_too_large, body_too_large, too_slow };

// One request stream while it is being received and handled, then its answer while it is
// being sent. Shared with the handler, which may outlive the stream when the client resets it.
struct Stream {
    Request request;
    std::size_t header_bytes = 0;  // decoded header fields so far, counted as kHeaderLimit says
    Refusal refusal = Refusal::none;
    bool complete = false;       // the client has sent the whole request
    bool queued = false;         // waiting for a handler, handled or answered
    bool handling = false;       // a handler has it
    std::size_t unconsumed = 0;  // body bytes received but not yet given back to the window
    bool answered = false;
    std::string answer;  // the response body, sent from `sent` on
    std::size_t sent = 0;
    Clock::time_point last_progress = Clock::now();
    bool gone = false;  // closed by the client: a handler not yet begun leaves the router out
};
using StreamPtr = std::shared_ptr<Stream>;

Response refusal_response(Refusal refusal, const ServiceLimits& limits) {
    switch (refusal) {
        case Refusal::header_too_large:
            return text_response(http::status::request_header_fields_too_large,
                                 fmt::format("request header larger than {} bytes", kHeaderLimit));
        case Refusal::body_too_large:
            return text_response(http::status::payload_too_large,
                                 fmt::format("request body larger than the limit of {} bytes",
                                             limits.max_body_size));
        default:
            return text_response(http::status::request_timeout, "request not received in time");
    }
}

// The nghttp2 server session of one connection and the streams it has open. nghttp2 calls back
// into it while it takes in received bytes; complete requests queue up in `ready_` until a
// handler place is free and the connection holds fewer answer bytes than allowed. Request body
// bytes are given back to the client's flow-control window only while the connection holds
// fewer of them than allowed. Everything runs on the session's strand.
class Connection {
  public:
    explicit Connection(const SessionContext& context)
        : context_(context), limits_(context_.limits) {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
        nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_sent);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
        nghttp2_option* option = nullptr;
        nghttp2_option_new(&option);
        nghttp2_option_set_no_auto_window_update(option, 1);
        nghttp2_session_server_new2(&session_, callbacks, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHeaderLimit}};
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    }
    ~Connection() { nghttp2_session_del(session_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const SessionContext& context() const { return context_; }

    // Takes in received bytes; false on a protocol error (the session then has a GOAWAY to send).
    bool receive(const void* data, std::size_t size) {
        auto used =
            nghttp2_session_mem_recv(session_, static_cast<const std::uint8_t*>(data), size);
        if (used >= 0)
            return true;
        // Some fatal errors queue no GOAWAY of their own; one says why (a second does nothing).
        VLOG_DEBUG(kTarget, "HTTP/2 connection: {}", nghttp2_strerror(static_cast<int>(used)));
        terminate(used == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS || used == NGHTTP2_ERR_FLOODED
                      ? NGHTTP2_ENHANCE_YOUR_CALM
                      : NGHTTP2_PROTOCOL_ERROR);
        return false;
    }

    // The next bytes to send; empty when there are none. Valid until the next call.
    asio::const_buffer outgoing() {
        const std::uint8_t* data = nullptr;
        // Producing bytes can call read_body and on_stream_close, so a Stream reference must not
        // be held across this call. A negative size, an nghttp2 error, also counts as nothing to
        // send.
        auto size = nghttp2_session_mem_send(session_, &data);
        return size > 0 ? asio::const_buffer(data, static_cast<std::size_t>(size))
                        : asio::const_buffer();
    }

    bool wants_io() const {
        return nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_);
    }
    bool busy() const { return !streams_.empty() || handlers_ > 0; }

    // Ends the connection with a GOAWAY carrying `code`.
    void terminate(std::uint32_t code) { nghttp2_session_terminate_session(session_, code); }

    // The session is over: drops the bodies and answers its streams hold now, before the
    // connection is unregistered and the heap trimmed, rather than when the last handler lets
    // go of the connection. A body a handler is still using stays with it.
    void release_all() {
        for (auto& [id, s] : streams_) {
            if (!(s->handling && !s->answered))
                drop_body(id, *s);
            held_answer_bytes_ -= s->answer.size() - s->sent;
            std::string().swap(s->answer);  // counted toward the trim when it was made
        }
        streams_.clear();
    }

    // The next request to handle, or none while the connection may not start another.
    std::pair<std::int32_t, StreamPtr> next_to_handle() {
        while (!ready_.empty() && handlers_ < kMaxConcurrentHandlers &&
               held_answer_bytes_ < limits_.http2_held_answer_bytes) {
            auto id = ready_.front();
            ready_.pop_front();
            auto it = streams_.find(id);
            if (it == streams_.end())
                continue;
            if (it->second->refusal != Refusal::none) {
                submit(id, *it->second, refusal_response(it->second->refusal, limits_));
                continue;
            }
            ++handlers_;
            it->second->handling = true;
            return {id, it->second};
        }
        return {0, nullptr};
    }

    // A handler's answer: sent unless the stream closed meanwhile. The request's body is no
    // longer held.
    void handled(std::int32_t id, Stream& stream, Response response) {
        --handlers_;
        release_body(id, stream);
        auto it = streams_.find(id);
        if (it != streams_.end() && it->second.get() == &stream)
            submit(id, stream, std::move(response));
        notify();
    }

    // Resets streams whose answer has not moved for the stall limit, and answers 408 to those
    // whose request has not moved for the request timeout.
    void end_stalled_streams(Clock::time_point now) {
        if (held_answer_bytes_ > 0 && now - answer_progress_ >= limits_.request_timeout) {
            VLOG_DEBUG(kTarget, "HTTP/2 connection: answers stalled, closed");
            terminate(NGHTTP2_CANCEL);
            return;
        }
        for (auto& [id, stream] : streams_) {
            if (stream->unconsumed > 0)
                stream->last_progress = now;  // held back by the service, not by the client
            if (now - stream->last_progress < limits_.request_timeout)
                continue;
            if (stream->answered && stream->sent < stream->answer.size()) {
                VLOG_DEBUG(kTarget, "HTTP/2 stream {}: answer stalled, reset", id);
                nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
                stream->last_progress = now;
            } else if (!stream->complete && !stream->queued) {
                refuse(id, *stream, Refusal::too_slow);
            }
        }
    }

    // Wakes the session loop: an answer is ready, or a handler place came free. The loop waits
    // for input on `waiting`, set only while it does so.
    void notify() {
        pending_ = true;
        if (waiting_) {
            error_code ignored;
            waiting_->cancel(ignored);
        }
    }
    bool take_pending() { return std::exchange(pending_, false); }
    void set_waiting(asio::ip::tcp::socket* socket) { waiting_ = socket; }

  private:
    static nghttp2_nv field(const std::string& name, const std::string& value) {
        return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                value.size(), NGHTTP2_NV_FLAG_NONE};
    }

    // Hands the response to nghttp2, which copies the header fields; the body stays in the
    // stream until it is sent or the stream closes.
    void submit(std::int32_t id, Stream& s, Response response) {
        std::vector<std::pair<std::string, std::string>> texts{
            {":status", std::to_string(response.result_int())}};
        for (const auto& f : response) {
            auto name = lower(std::string_view(f.name_string().data(), f.name_string().size()));
            if (!is_connection_specific(name))
                texts.emplace_back(std::move(name), std::string(f.value()));
        }
        std::vector<nghttp2_nv> headers;
        for (const auto& [name, value] : texts)
            headers.push_back(field(name, value));
        s.answered = true;
        s.answer = std::move(response.body());
        s.last_progress = Clock::now();
        if (held_answer_bytes_ == 0)
            answer_progress_ = s.last_progress;
        held_answer_bytes_ += s.answer.size();
        nghttp2_data_provider body{};
        body.source.ptr = &s;
        body.read_callback = read_body;
        nghttp2_submit_response(session_, id, headers.data(), headers.size(),
                                s.answer.empty() ? nullptr : &body);
    }

    // Answers the stream without its handler and drops what it had received. A header
    // refused while its block is still arriving is answered once the block has ended.
    void refuse(std::int32_t id, Stream& s, Refusal refusal) {
        s.refusal = refusal;
        drop_body(id, s);
        s.request = Request();
        if (refusal != Refusal::header_too_large)
            queue_refusal(id, s);
    }
    void queue_refusal(std::int32_t id, Stream& s) {
        if (!s.queued) {
            s.queued = true;
            ready_.push_front(id);  // a refusal takes no handler place
        }
    }

    // Drops a body no handler took; its memory counts toward the next heap trim, as the bodies
    // of handled requests do.
    void drop_body(std::int32_t id, Stream& s) {
        http_heap_trim().handled(s.request.body().size());
        release_body(id, s);
    }

    void release_body(std::int32_t id, Stream& s) {
        held_body_bytes_ -= s.request.body().size();
        std::string().swap(s.request.body());
        nghttp2_session_consume_stream(session_, id, std::exchange(s.unconsumed, 0));
        if (id == large_body_stream_)
            large_body_stream_ = 0;
        give_back_windows();
    }

    // Gives held-back body bytes back to their streams' windows while the connection holds few
    // enough, and past that to one stream, which may then go on receiving.
    void give_back_windows() {
        for (auto& [id, stream] : streams_) {
            if (stream->unconsumed == 0)
                continue;
            if (held_body_bytes_ >= limits_.http2_held_body_bytes) {
                if (large_body_stream_ != 0 && large_body_stream_ != id)
                    continue;
                large_body_stream_ = id;
            }
            nghttp2_session_consume_stream(session_, id, std::exchange(stream->unconsumed, 0));
        }
    }

    // Takes body bytes in, giving them back to the stream's window while the connection holds
    // few enough; past that, one stream at a time may go on receiving.
    void take_body(std::int32_t id, Stream& s, const std::uint8_t* data, std::size_t size) {
        nghttp2_session_consume_connection(session_, size);
        s.last_progress = Clock::now();
        if (s.refusal != Refusal::none || s.queued) {
            nghttp2_session_consume_stream(session_, id, size);
            return;
        }
        auto& body = s.request.body();
        if (body.size() + size > limits_.max_body_size) {
            nghttp2_session_consume_stream(session_, id, size);
            refuse(id, s, Refusal::body_too_large);
            return;
        }
        body.append(reinterpret_cast<const char*>(data), size);
        held_body_bytes_ += size;
        if (held_body_bytes_ > limits_.http2_held_body_bytes && large_body_stream_ == 0)
            large_body_stream_ = id;
        s.unconsumed += size;
        if (held_body_bytes_ <= limits_.http2_held_body_bytes || id == large_body_stream_)
            nghttp2_session_consume_stream(session_, id, std::exchange(s.unconsumed, 0));
    }

    static Connection& self(void* user_data) { return *static_cast<Connection*>(user_data); }

    Stream* find(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second.get();
    }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
            self(user_data).streams_[frame->hd.stream_id] = std::make_shared<Stream>();
        return 0;
    }

    // Counts every decoded field, kept or not, so that a header block of indexed references
    // to a large table entry costs its decoded size.
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                         std::uint8_t, void* user_data) {
        auto& connection = self(user_data);
        Stream* s = connection.find(frame->hd.stream_id);
        if (!s)
            return 0;
        s->header_bytes += name_size + value_size + kFieldOverhead;
        if (s->header_bytes > kHeaderFloodLimit) {
            VLOG_DEBUG(kTarget, "HTTP/2 header flood: {} bytes of fields", s->header_bytes);
            connection.terminate(NGHTTP2_ENHANCE_YOUR_CALM);
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        if (s->header_bytes > kHeaderLimit && s->refusal == Refusal::none)
            connection.refuse(frame->hd.stream_id, *s, Refusal::header_too_large);
        if (s->refusal != Refusal::none)
            return 0;
        Request& request = s->request;
        std::string_view key(reinterpret_cast<const char*>(name), name_size);
        std::string_view text(reinterpret_cast<const char*>(value), value_size);
        if (key == ":method")
            request.method_string(text);
        else if (key == ":path")
            request.target(text);
        else if (key == ":authority")
            request.set(http::field::host, text);
        else if (!key.starts_with(':'))
            request.insert(key, text);
        return 0;
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                             const std::uint8_t* data, std::size_t size, void* user_data) {
        auto& connection = self(user_data);
        if (Stream* s = connection.find(stream_id))
            connection.take_body(stream_id, *s, data, size);
        else
            nghttp2_session_consume_connection(connection.session_, size);
        return 0;
    }

    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        auto& connection = self(user_data);
        const bool request_frame =
            frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
        Stream* s = connection.find(frame->hd.stream_id);
        if (!request_frame || !s)
            return 0;
        if (s->refusal == Refusal::header_too_large)
            connection.queue_refusal(frame->hd.stream_id, *s);
        if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
            return 0;
        s->complete = true;
        if (!s->queued) {
            s->queued = true;
            connection.ready_.push_back(frame->hd.stream_id);
        }
        return 0;
    }

    // A refused stream whose answer is out while the client still sends: asks it to stop.
    static int on_frame_sent(nghttp2_session* session, const nghttp2_frame* frame,
                             void* user_data) {
        const bool answer_frame =
            frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
        Stream* s = self(user_data).find(frame->hd.stream_id);
        if (answer_frame && s && !s->complete && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                      NGHTTP2_NO_ERROR);
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                               void* user_data) {
        auto& connection = self(user_data);
        auto it = connection.streams_.find(stream_id);
        if (it == connection.streams_.end())
            return 0;
        Stream& s = *it->second;
        connection.held_answer_bytes_ -= s.answer.size() - s.sent;
        if (s.handling && !s.answered)
            s.gone = true;  // its handler gives the body back
        else
            connection.drop_body(stream_id, s);
        connection.streams_.erase(it);
        connection.notify();
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                             std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                             void* user_data) {
        auto& s = *static_cast<Stream*>(source->ptr);
        const std::size_t n = std::min(length, s.answer.size() - s.sent);
        std::memcpy(buffer, s.answer.data() + s.sent, n);
        s.sent += n;
        auto& connection = self(user_data);
        s.last_progress = Clock::now();
        connection.answer_progress_ = s.last_progress;
        connection.held_answer_bytes_ -= n;
        if (s.sent == s.answer.size()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            std::string().swap(s.answer);
            s.sent = 0;
        }
        return static_cast<ssize_t>(n);
    }

    SessionContext context_;
    const ServiceLimits& limits_;
    asio::ip::tcp::socket* waiting_ = nullptr;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, StreamPtr> streams_;
    std::deque<std::int32_t> ready_;
    std::size_t handlers_ = 0;
    std::uint64_t held_answer_bytes_ = 0;
    std::uint64_t held_body_bytes_ = 0;
    std::int32_t large_body_stream_ = 0;
    Clock::time_point answer_progress_;  // when answer bytes last went out
    bool pending_ = false;
};

// Runs the router for one request and hands the answer back. A request whose stream closes
// meanwhile is still handled to the end (handlers are bounded in time, and at most
// kMaxConcurrentHandlers of a connection run); its answer is dropped.
asio::awaitable<void> handle(std::shared_ptr<Connection> connection, std::int32_t id,
                             StreamPtr stream) {
    Request& request = stream->request;
    request.version(20);
    request.prepare_payload();
    bool abandoned = false;
    Response response = empty_response(http::status::internal_server_error);
    if (!stream->gone)
        response = co_await respond(connection->context(), request, abandoned);
    connection->handled(id, *stream, std::move(response));
}

// Starts a handler for each request the connection may take on now.
void start_handlers(const std::shared_ptr<Connection>& connection,
                    const asio::any_io_executor& strand) {
    for (auto [id, stream] = connection->next_to_handle(); stream;
         std::tie(id, stream) = connection->next_to_handle())
        asio::co_spawn(strand, handle(connection, id, stream), asio::detached);
}

// Sends what the session has queued; an error when the client takes none of it in time.
template <class Stream>
asio::awaitable<error_code> flush(Stream& socket, Watchdog& watchdog, Connection& connection,
                                  Duration stall_limit) {
    for (auto bytes = connection.outgoing(); bytes.size() > 0; bytes = connection.outgoing()) {
        auto [ec, n] =
            co_await within(watchdog, stall_limit, asio::async_write(socket, bytes, kTuple));
        if (ec)
            co_return ec;
    }
    co_return error_code{};
}

// Waits until the socket has bytes to read, a handler wakes the connection, or the tick
// passes; an error only when the socket failed. Waiting for readiness rather than reading
// means a wake-up drops no bytes.
asio::awaitable<error_code> wait_for_input(asio::ip::tcp::socket& socket, Watchdog& watchdog,
                                           Connection& connection) {
    connection.set_waiting(&socket);
    auto [ec] =
        co_await within(watchdog, kTick, socket.async_wait(asio::socket_base::wait_read, kTuple));
    connection.set_waiting(nullptr);
    if (ec == asio::error::operation_aborted || ec == boost::beast::error::timeout)
        co_return error_code{};
    co_return ec;
}

}  // namespace

template <class Stream>
asio::awaitable<void> run_http2_session(Stream& socket, Watchdog& watchdog,
                                        boost::beast::flat_buffer& received,
                                        const SessionContext& context, std::uint64_t id) {
    const ServiceLimits& limits = context.limits;
    auto strand = co_await asio::this_coro::executor;
    auto connection = std::make_shared<Connection>(context);
    struct ReleaseOnExit {
        std::shared_ptr<Connection> connection;
        ~ReleaseOnExit() { connection->release_all(); }
    } release_on_exit{connection};
    bool intact = connection->receive(received.data().data(), received.size());
    received.consume(received.size());
    // Reads are tried without waiting (for TLS, the records already received are decrypted
    // first), and only a connection with nothing to read waits for the socket.
    tcp_socket(socket).non_blocking(true);
    std::vector<char> buffer(16 * 1024);
    bool busy = false;
    auto idle_since = Clock::now();
    while (intact) {
        start_handlers(connection, strand);
        // Results are taken into variables before they are tested: GCC 12 miscompiles a
        // co_await in an if condition inside a coroutine template.
        const error_code sent =
            co_await flush(socket, watchdog, *connection, limits.request_timeout);
        if (sent)
            co_return;
        const auto now = Clock::now();
        connection->end_stalled_streams(now);
        if (connection->busy() != busy) {
            busy = connection->busy();
            idle_since = now;
            if (!context.registry->set_busy(id, busy) && !busy)
                break;  // draining
        }
        if (!busy && now - idle_since >= limits.idle_timeout)
            break;
        if (!connection->wants_io())
            break;  // GOAWAY sent or received and no stream left to serve
        if (connection->take_pending())
            continue;
        // Bytes already there are taken at once; only a connection with none waits.
        error_code ec;
        auto n = socket.read_some(asio::buffer(buffer), ec);
        if (ec == asio::error::would_block) {
            const error_code waited =
                co_await wait_for_input(tcp_socket(socket), watchdog, *connection);
            if (waited)
                co_return;
            continue;
        }
        if (ec)
            co_return;
        intact = connection->receive(buffer.data(), n);
    }
    // A protocol error or the end of the session: send what is left (a GOAWAY).
    if (!intact)
        VLOG_DEBUG(kTarget, "HTTP/2 connection ended on a protocol error");
    else
        connection->terminate(NGHTTP2_NO_ERROR);
    const error_code last_sent =
        co_await flush(socket, watchdog, *connection, limits.request_timeout);
    if (!last_sent)
        co_await end_and_linger(socket, watchdog, kLingerTime);
}

template asio::awaitable<void> run_http2_session(PlainStream&, Watchdog&,
                                                 boost::beast::flat_buffer&, const SessionContext&,
                                                 std::uint64_t);
template asio::awaitable<void> run_http2_session(TlsStream&, Watchdog&, boost::beast::flat_buffer&,
                                                 const SessionContext&, std::uint64_t);

}  // namespace daq::web_api

#pragma GCC diagnostic pop

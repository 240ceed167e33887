/*
 * Serves one HTTP/2 connection on top of nghttp2, which does the framing while this code moves the
 * bytes and answers the requests. Received bytes go into Connection::receive, whose callbacks
 * build a Request per stream and queue the stream's id once the client has finished sending.
 * run_http2_session then loops: answer the queued requests one after another, flush what nghttp2
 * has to send, wait for more bytes. nghttp2 pulls response bodies from the Stream during the
 * flush, so a Stream has to live until its close callback erases it.
 */
#include "daq/web_api/http2_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

// nghttp2 1.61 deprecates the ssize_t forms of its calls in favour of new ones that Debian 12's
// nghttp2 (1.52) does not have; the old forms work on both.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daq/web_api/responses.hpp"
#include "logging/log.hpp"

namespace daq::web_api {

namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
// Completion errors come back as the first tuple element instead of being thrown, so callers must
// check ec.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "veskdaq_rs::web_api";
constexpr std::uint32_t kMaxConcurrentStreams = 100;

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

// One request stream while it is being received, then its answer while it is being sent.
struct Stream {
    // Filled piece by piece by on_header and on_data_chunk; complete once the id has been queued.
    Request request;
    // Set when the body would exceed the limit; the stream then gets a 413 instead of reaching a
    // handler.
    bool too_large = false;
    // The body is kept here because nghttp2 reads it during later sends, after the Response it
    // came from is gone.
    std::string answer;  // the response body, sent from `sent` on
    std::size_t sent = 0;
};

// The nghttp2 server session of one connection and the streams it has open. nghttp2 calls back
// into it while it takes in received bytes; complete requests queue up in `ready`.
class Connection {
  public:
    explicit Connection(std::uint64_t max_body_size) : max_body_size_(max_body_size) {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
        // The session keeps this as the callbacks' user data, so the object must stay at its
        // address; the deleted copy operations also rule out moves. nghttp2 copies the callback
        // table, which is why it can be freed right after.
        nghttp2_session_server_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams}};
        // This merely queues the SETTINGS frame, which a server must send first; the first flush
        // puts it on the wire.
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    }
    ~Connection() { nghttp2_session_del(session_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Takes in received bytes; false on a protocol error (the session then has a GOAWAY to send).
    bool receive(const void* data, std::size_t size) {
        auto used =
            nghttp2_session_mem_recv(session_, static_cast<const std::uint8_t*>(data), size);
        return used >= 0;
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

    // When nghttp2 wants neither to read nor to write, the connection has run its course and the
    // session loop ends.
    bool wants_io() const {
        return nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_);
    }

    // The id of the next complete request, or 0.
    std::int32_t next_ready() {
        while (!ready_.empty()) {
            auto id = ready_.front();
            ready_.pop_front();
            // A client may reset a stream after its request was queued, which erases the Stream;
            // such ids are skipped. Returning 0 for none is unambiguous, since stream 0 is the
            // connection itself.
            if (streams_.contains(id))
                return id;
        }
        return 0;
    }

    // The id must belong to an open stream, since at() throws for an unknown one; ids from
    // next_ready qualify until nghttp2 runs again.
    Stream& stream(std::int32_t id) { return *streams_.at(id); }

    void submit(std::int32_t id, const Response& response) {
        Stream& s = stream(id);
        // The body is copied into the stream, because the response may be destroyed before the
        // flush sends it.
        s.answer = response.body();
        std::vector<std::string> texts{std::to_string(response.result_int())};
        std::vector<std::pair<std::string, std::string>> fields;
        for (const auto& field : response) {
            // HTTP/2 requires lowercase field names, while the response may spell them
            // "Content-Type".
            auto name =
                lower(std::string_view(field.name_string().data(), field.name_string().size()));
            if (is_connection_specific(name))
                continue;
            fields.emplace_back(std::move(name), std::string(field.value()));
        }
        // The header entries point into the strings of fields, so they are built only after that
        // vector has stopped growing; a reallocation would leave them dangling. The :status
        // pseudo-header has to come before the regular fields.
        std::vector<nghttp2_nv> headers;
        headers.push_back(pair(":status", texts[0]));
        for (const auto& [name, value] : fields)
            headers.push_back(pair(name, value));
        nghttp2_data_provider body{};
        body.source.ptr = &s;
        body.read_callback = read_body;
        // nghttp2 copies the names and values here, so the local strings may go away on return.
        // Without a body provider the stream ends with the header frame, hence null for an empty
        // answer.
        nghttp2_submit_response(session_, id, headers.data(), headers.size(),
                                s.answer.empty() ? nullptr : &body);
    }

  private:
    // The casts only satisfy nghttp2's non-const struct. With no flags set the library makes its
    // own copies, but both strings must live until the submit call.
    static nghttp2_nv pair(const std::string& name, const std::string& value) {
        return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                value.size(), NGHTTP2_NV_FLAG_NONE};
    }

    static Connection& self(void* user_data) { return *static_cast<Connection*>(user_data); }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        // Trailers also arrive as HEADERS but in another category, so they do not replace the
        // Stream that already holds the request.
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
            self(user_data).streams_[frame->hd.stream_id] = std::make_unique<Stream>();
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                         std::uint8_t, void* user_data) {
        auto& streams = self(user_data).streams_;
        auto it = streams.find(frame->hd.stream_id);
        if (it == streams.end())
            return 0;
        Request& request = it->second->request;
        std::string_view key(reinterpret_cast<const char*>(name), name_size);
        std::string_view text(reinterpret_cast<const char*>(value), value_size);
        // Pseudo-headers become the request line, and :authority becomes Host, so handlers find
        // what an HTTP/1.1 request would carry. Others such as :scheme are dropped. insert keeps
        // repeated fields as separate entries where set would replace them.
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
        auto it = connection.streams_.find(stream_id);
        if (it == connection.streams_.end())
            return 0;
        Stream& s = *it->second;
        auto& body = s.request.body();
        // With a limit of 10 and 8 bytes stored, a chunk of 3 makes 11 and sets the flag; the body
        // stays at 8 and later chunks are discarded. Returning 0 keeps the connection and its
        // other streams going.
        if (s.too_large || body.size() + size > connection.max_body_size_) {
            s.too_large = true;
            return 0;
        }
        body.append(reinterpret_cast<const char*>(data), size);
        return 0;
    }

    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        const bool request_frame =
            frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
        // END_STREAM marks the end of the request: on HEADERS when there is no body or after
        // trailers, on DATA otherwise. The id is only queued here, because answering suspends and
        // a callback cannot.
        if (request_frame && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
            self(user_data).streams_.contains(frame->hd.stream_id))
            self(user_data).ready_.push_back(frame->hd.stream_id);
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                               void* user_data) {
        // Frees the request and any unsent answer; an id still in ready_ is filtered out by
        // next_ready.
        self(user_data).streams_.erase(stream_id);
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                             std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                             void*) {
        auto& s = *static_cast<Stream*>(source->ptr);
        // Hands over at most length bytes per call and resumes at sent: 40000 bytes with a length
        // of 16384 go out as 16384, 16384 and 7232. The last piece carries the EOF flag, which
        // ends the stream.
        const std::size_t n = std::min(length, s.answer.size() - s.sent);
        std::memcpy(buffer, s.answer.data() + s.sent, n);
        s.sent += n;
        if (s.sent == s.answer.size())
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    nghttp2_session* session_ = nullptr;
    std::uint64_t max_body_size_;
    std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
    std::deque<std::int32_t> ready_;
};

// Sends what the session has queued; an error when the client takes none of it in time.
asio::awaitable<error_code> flush(asio::ip::tcp::socket& socket, Watchdog& watchdog,
                                  Connection& connection, Duration stall_limit) {
    // Each chunk gets the full stall_limit anew, so a slow client that keeps reading is not cut
    // off for the total time. The bytes stay valid during the write because outgoing is not called
    // again until it finishes.
    for (auto bytes = connection.outgoing(); bytes.size() > 0; bytes = connection.outgoing()) {
        auto [ec, n] =
            co_await within(watchdog, stall_limit, asio::async_write(socket, bytes, kTuple));
        if (ec)
            co_return ec;
    }
    co_return error_code{};
}

// Answers every complete request, one after another.
asio::awaitable<void> answer_ready(Connection& connection, const SessionContext& context) {
    for (auto id = connection.next_ready(); id != 0; id = connection.next_ready()) {
        // The reference survives the co_await below because streams are erased by nghttp2
        // callbacks, and the session loop does not feed or drain nghttp2 until this function
        // returns.
        Stream& s = connection.stream(id);
        Response response;
        if (s.too_large) {
            response = text_response(http::status::payload_too_large,
                                     "request body larger than the limit of " +
                                         std::to_string(context.limits.max_body_size) + " bytes");
        } else {
            // Beast writes versions as major * 10 + minor, so 20 is HTTP/2.0. A client may omit
            // Content-Length in HTTP/2; prepare_payload sets it for a non-empty body from the
            // bytes collected.
            s.request.version(20);
            s.request.prepare_payload();
            bool abandoned = false;
            response = co_await respond(context, s.request, abandoned);
        }
        connection.submit(id, response);
    }
}

}  // namespace

asio::awaitable<void> run_http2_session(asio::ip::tcp::socket& socket, Watchdog& watchdog,
                                        boost::beast::flat_buffer& received,
                                        const SessionContext& context, std::uint64_t id) {
    const ServiceLimits& limits = context.limits;
    Connection connection(limits.max_body_size);
    // The caller may already have read the start of the connection, so those bytes go in before
    // the first socket read.
    bool intact = connection.receive(received.data().data(), received.size());
    received.consume(received.size());
    std::vector<char> buffer(16 * 1024);
    while (intact) {
        // The connection counts as busy until its answers are flushed, and as idle while it waits
        // for the client.
        context.registry->set_busy(id, true);
        co_await answer_ready(connection, context);
        if (co_await flush(socket, watchdog, connection, limits.request_timeout))
            co_return;
        // A false result from set_busy ends the loop here, after the answers went out and before
        // another read.
        if (!context.registry->set_busy(id, false) || !connection.wants_io())
            break;
        auto [ec, n] = co_await within(watchdog, limits.idle_timeout,
                                       socket.async_read_some(asio::buffer(buffer), kTuple));
        if (ec)
            co_return;
        intact = connection.receive(buffer.data(), n);
    }
    // A protocol error or the end of the session: send what is left (a GOAWAY).
    if (!intact)
        VLOG_DEBUG(kTarget, "HTTP/2 connection ended on a protocol error");
    // The result is ignored because the session is over whether or not the client takes these
    // bytes.
    co_await flush(socket, watchdog, connection, limits.request_timeout);
}

}  // namespace daq::web_api

#pragma GCC diagnostic pop

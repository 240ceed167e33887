// A blocking HTTP/2 client with prior knowledge for tests, on nghttp2's client session: it
// opens streams, sends bodies (all at once or piece by piece), and pumps the connection until
// a condition holds, recording each stream's answer and the connection's GOAWAY.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// Request, reset and window calls only queue frames in the nghttp2 session; bytes move inside
// pump_until, which alternates between flushing the session's output and reading what has arrived.
// Received bytes are fed to the session, whose static callbacks reach this object through the user
// data pointer and fill answers_ and goaway_. Bodies wait in uploads_, from which read_upload
// hands out as much as nghttp2 asks for. For TLS, the handshake on fd() and use_tls must come
// before the first pump, because the preface and SETTINGS are still queued after construction.
class Http2Client {
  public:
    struct Answer {
        int status = 0;
        std::string body;
        // Set however the stream ended, so a stream reset before any header is closed with status
        // 0.
        bool closed = false;
        std::uint32_t reset_code = 0;  // the stream's RST_STREAM (or close) error code
    };
    using Fields = std::vector<std::pair<std::string, std::string>>;

    // Connects to 127.0.0.1:`port` and sends the preface with `settings`.
    explicit Http2Client(std::uint16_t port, std::vector<nghttp2_settings_entry> settings = {}) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        int one = 1;  // small frames (WINDOW_UPDATE) go out at once
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
        nghttp2_option* option = nullptr;
        nghttp2_option_new(&option);
        // 1 << 20 is 1,048,576 bytes; without this, nghttp2 refuses to send header blocks above
        // its 64 KiB default.
        nghttp2_option_set_max_send_header_block_length(option, 1 << 20);  // bombs, too
        // The session keeps `this` as the callbacks' user data, so the object must stay at one
        // address; the deleted copy operations ensure that.
        nghttp2_session_client_new2(&session_, callbacks, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    }
    ~Http2Client() {
        nghttp2_session_del(session_);
        ::close(fd_);
    }
    Http2Client(const Http2Client&) = delete;
    Http2Client& operator=(const Http2Client&) = delete;

    bool connected() const { return connected_; }

    // Opens a stream; with `open_body` the body is sent as far as it goes and more may follow
    // through `send_more`, else it ends the request.
    std::int32_t request(const std::string& method, const std::string& path,
                         std::optional<std::string> body = std::nullopt, Fields extra = {},
                         bool open_body = false) {
        // HTTP/2 requires the pseudo-header fields before the regular ones, so `extra` is appended
        // after them.
        Fields fields{
            {":method", method}, {":scheme", "http"}, {":path", path}, {":authority", "127.0.0.1"}};
        fields.insert(fields.end(), extra.begin(), extra.end());
        std::vector<nghttp2_nv> nv;
        // The entries point into the strings of `fields`; with NGHTTP2_NV_FLAG_NONE nghttp2 copies
        // them on submission, so they need to live only until then.
        for (auto& [name, value] : fields)
            nv.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                          reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                          NGHTTP2_NV_FLAG_NONE});
        // On the heap, so the pointer given to the provider stays good when ownership moves into
        // uploads_.
        auto upload = std::make_unique<Upload>();
        nghttp2_data_provider provider{};
        provider.source.ptr = upload.get();
        provider.read_callback = read_upload;
        if (body) {
            upload->data = std::move(*body);
            upload->finished = !open_body;
        }
        // A null provider makes the HEADERS frame end the stream. The result is the new stream id
        // (1, 3, 5 and so on) or a negative error, in which case nothing is stored.
        auto id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(),
                                         body ? &provider : nullptr, nullptr);
        if (id > 0)
            uploads_[id] = std::move(upload);
        return id;
    }

    // Appends to an open body, ending it when `last`.
    void send_more(std::int32_t id, const std::string& data, bool last) {
        // Throws std::out_of_range for an id that `request` did not return.
        auto& upload = *uploads_.at(id);
        upload.data += data;
        upload.finished = last;
        // A stream whose read_upload returned NGHTTP2_ERR_DEFERRED is not asked for data again
        // until it is resumed. Empty `data` with `last` also works: the next read then yields zero
        // bytes and the end flag.
        nghttp2_session_resume_data(session_, id);
    }

    // Bytes of a body the server has let through so far.
    std::size_t body_sent(std::int32_t id) const { return uploads_.at(id)->sent; }

    void reset(std::int32_t id) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    // Id 0 widens the window of the whole connection instead of one stream's.
    void window_update(std::int32_t id, std::int32_t increment) {
        nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, id, increment);
    }

    // Sends and receives until `done` holds, the connection ends, or `limit` passes; whether
    // `done` held.
    bool pump_until(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // If `done` already holds on entry nothing is sent, so frames queued just before stay
        // queued until a later pump.
        while (!done()) {
            // `done` is asked once more because time may have passed since the loop's check. Once
            // ended_ is set, later calls do no I/O and just report the condition.
            if (ended_ || std::chrono::steady_clock::now() >= deadline)
                return done();
            if (!send_pending() || !receive_some(20))
                ended_ = true;
        }
        return true;
    }

    // An unknown id gets an empty Answer, which `answered` still reports as false. Entries are
    // never erased, so the reference stays good while more arrives.
    const Answer& answer(std::int32_t id) { return answers_[id]; }
    bool answered(std::int32_t id) const {
        auto it = answers_.find(id);
        return it != answers_.end() && it->second.closed;
    }
    std::optional<std::uint32_t> goaway() const { return goaway_; }
    bool ended() const { return ended_; }
    int fd() const { return fd_; }

    // From now on the connection's bytes go through `ssl`, a TLS session on fd() whose
    // handshake is done (the client still owns it).
    void use_tls(SSL* ssl) { ssl_ = ssl; }

  private:
    // `data` keeps the whole body and `sent` is the read position in it, never beyond its size.
    struct Upload {
        std::string data;
        std::size_t sent = 0;
        bool finished = true;
    };

    bool send_pending() {
        for (;;) {
            const std::uint8_t* data = nullptr;
            // The bytes belong to the session and last only until the next call, so the inner loop
            // writes them all, across partial writes, before asking again.
            auto n = nghttp2_session_mem_send(session_, &data);
            if (n < 0)
                return false;
            if (n == 0)
                return true;
            for (ssize_t done = 0; done < n;) {
                auto w = ssl_ ? SSL_write(ssl_, data + done, static_cast<int>(n - done))
                              : ::send(fd_, data + done, static_cast<std::size_t>(n - done),
                                       MSG_NOSIGNAL);
                if (w <= 0)
                    return false;
                done += w;
            }
        }
    }

    bool receive_some(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        // Bytes OpenSSL has already decrypted do not make the socket readable, so polling with
        // some pending could wait for nothing. A quiet timeout returns true: the connection is
        // still up.
        if ((!ssl_ || SSL_pending(ssl_) == 0) && ::poll(&p, 1, timeout_ms) <= 0)
            return true;
        std::uint8_t buffer[16384];
        auto n =
            ssl_ ? SSL_read(ssl_, buffer, sizeof buffer) : ::recv(fd_, buffer, sizeof buffer, 0);
        // Zero means the peer closed its side.
        if (n <= 0)
            return false;
        // Runs the callbacks before returning; a negative result is a fatal session error and ends
        // the pump.
        return nghttp2_session_mem_recv(session_, buffer, static_cast<std::size_t>(n)) >= 0;
    }

    static Http2Client& self(void* p) { return *static_cast<Http2Client*>(p); }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                         std::uint8_t, void* p) {
        // A later :status replaces an earlier one, so an interim 103 followed by 200 leaves 200.
        if (std::string_view(reinterpret_cast<const char*>(name), name_size) == ":status")
            self(p).answers_[frame->hd.stream_id].status =
                std::stoi(std::string(reinterpret_cast<const char*>(value), value_size));
        return 0;
    }
    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                       std::size_t size, void* p) {
        self(p).answers_[id].body.append(reinterpret_cast<const char*>(data), size);
        return 0;
    }
    static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* p) {
        auto& answer = self(p).answers_[id];
        answer.closed = true;
        answer.reset_code = code;
        return 0;
    }
    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* p) {
        if (frame->hd.type == NGHTTP2_GOAWAY)
            self(p).goaway_ = frame->goaway.error_code;
        return 0;
    }
    static ssize_t read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                               std::size_t length, std::uint32_t* flags,
                               nghttp2_data_source* source, void*) {
        auto& upload = *static_cast<Upload*>(source->ptr);
        // `length` already respects the frame size and flow-control windows. A finished body of
        // 20,000 bytes read with a length of 16,384 goes out as 16,384 and then 3,616 bytes, the
        // second with the end flag.
        const std::size_t n = std::min(length, upload.data.size() - upload.sent);
        // An open body that has run dry must defer, since it has neither bytes to give nor an end
        // to signal.
        if (n == 0 && !upload.finished)
            return NGHTTP2_ERR_DEFERRED;
        std::memcpy(buffer, upload.data.data() + upload.sent, n);
        upload.sent += n;
        if (upload.finished && upload.sent == upload.data.size())
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    int fd_ = -1;
    SSL* ssl_ = nullptr;
    bool connected_ = false;
    bool ended_ = false;
    nghttp2_session* session_ = nullptr;
    // Kept until destruction, since the session holds raw pointers to the uploads and body_sent
    // may ask after a stream closed.
    std::map<std::int32_t, std::unique_ptr<Upload>> uploads_;
    std::map<std::int32_t, Answer> answers_;
    std::optional<std::uint32_t> goaway_;
};

}  // namespace testing_support

#pragma GCC diagnostic pop

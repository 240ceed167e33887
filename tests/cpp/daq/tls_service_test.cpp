// The service over TLS: HTTP/1.1 and HTTP/2 chosen by ALPN answer as in the clear; a client that
// speaks plain text, an old protocol version or nothing at all is closed; a reload serves the new
// certificate to later connections and a broken pair keeps the old one; a Server's requests to
// itself accept only its own certificate.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "daq/server/http_client.hpp"
#include "daq/server/runtime.hpp"
#include "daq/util/task.hpp"
#include "daq/web_api/responses.hpp"
#include "daq/web_api/serve.hpp"
#include "daq/web_api/tls_context.hpp"
#include "support/http2_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificate.hpp"

namespace {

namespace asio = boost::asio;
using namespace daq::web_api;
using namespace std::chrono_literals;
using testing_support::CertificateFiles;
using testing_support::TempDir;
using tcp = asio::ip::tcp;

// The handler behind the fixture's one route; its 14-byte body is the text the tests look for over
// both protocols.
asio::awaitable<Response> hello(RequestContext) {
    co_return text_response(http::status::ok, "hello over tls");
}

using UniqueCtx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using UniqueSsl = std::unique_ptr<SSL, decltype(&SSL_free)>;

// A client context offering `alpn` (wire format), trusting `certificate`; `max_version` 0 for
// the library's newest.
UniqueCtx client_context(const std::string& alpn, const std::filesystem::path& certificate,
                         int max_version = 0) {
    UniqueCtx context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    // With SSL_VERIFY_PEER below, SSL_connect fails unless the service's certificate verifies
    // against this file, so a finished handshake also tells which certificate was served. No host
    // name is set, so none is checked.
    SSL_CTX_load_verify_locations(context.get(), certificate.c_str(), nullptr);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    if (max_version != 0) {
        // OpenSSL 3 does not negotiate TLS 1.1 at its default security level. Without level 0 the
        // client could give up by itself, and the test would say nothing about the service.
        SSL_CTX_set_security_level(context.get(), 0);
        SSL_CTX_set_min_proto_version(context.get(), TLS1_VERSION);
        SSL_CTX_set_max_proto_version(context.get(), max_version);
    }
    SSL_CTX_set_alpn_protos(context.get(), reinterpret_cast<const unsigned char*>(alpn.data()),
                            static_cast<unsigned>(alpn.size()));
    return context;
}

// Gives a blocking loopback socket that the caller closes. A failed connect is recorded as a test
// failure but does not stop the test here.
int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The limit also covers the receives OpenSSL makes on this descriptor, so SSL_connect and
    // SSL_read fail after five seconds of silence instead of blocking.
    timeval limit{5, 0};  // no test waits forever on a silent service
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// A TLS session on `fd`, its handshake done; none when the handshake failed.
UniqueSsl handshake(SSL_CTX* context, int fd) {
    UniqueSsl ssl(SSL_new(context), SSL_free);
    // SSL_set_fd does not take ownership: freeing the session leaves the descriptor open, so
    // callers close it themselves. SSL_free sends nothing, so the session may be freed after that
    // close.
    SSL_set_fd(ssl.get(), fd);
    if (SSL_connect(ssl.get()) != 1) {
        // OpenSSL's error queue belongs to the thread and outlives the session; entries left here
        // could be taken for errors of a later call.
        ERR_clear_error();
        return UniqueSsl(nullptr, SSL_free);
    }
    return ssl;
}

std::string alpn_chosen(SSL* ssl) {
    const unsigned char* name = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(ssl, &name, &length);
    // The selected name points into the session and has no terminating zero, so it is copied by
    // its length.
    return std::string(reinterpret_cast<const char*>(name), length);
}

// One HTTP/1.1 request on a kept-alive TLS connection; the whole response as text.
std::string exchange(SSL* ssl, const std::string& target) {
    // Without a Connection header HTTP/1.1 keeps the connection open, which lets callers send the
    // next request on the same session.
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    EXPECT_EQ(SSL_write(ssl, request.data(), static_cast<int>(request.size())),
              static_cast<int>(request.size()));
    std::string response;
    char buffer[4096];
    // The connection stays open, so the end of the response is found by length, not by end of
    // stream. With the blank line at offset 100 and a 14-byte body, the response is complete at
    // 100 + 4 + 14 = 118 bytes; until then the loop reads more.
    for (;;) {
        auto header_end = response.find("\r\n\r\n");
        if (header_end != std::string::npos) {
            auto at = response.find("Content-Length: ");
            // "Content-Length: " is 16 characters long, and stoul stops at the carriage return
            // after the digits. The search is case-sensitive; a response without this header
            // counts as having no body.
            std::size_t length = at == std::string::npos ? 0 : std::stoul(response.substr(at + 16));
            if (response.size() >= header_end + 4 + length)
                return response;
        }
        int n = SSL_read(ssl, buffer, sizeof buffer);
        // End of stream, an error or the receive limit: what has arrived so far is returned, and
        // the caller's check on the text decides.
        if (n <= 0)
            return response;
        response.append(buffer, static_cast<std::size_t>(n));
    }
}

// Whether the service closes `fd` (end of stream or reset) within a few seconds, sending nothing.
bool closed_without_answer(int fd) {
    char buffer[256];
    // One received byte is enough to make this false, so even a TLS alert sent before closing
    // would count as an answer.
    return ::recv(fd, buffer, sizeof buffer, 0) <= 0;
}

// Gives each test its own certificate files, port and running service. The service task works on
// acceptor_ by reference, so TearDown must see the task end before the members are destroyed.
class TlsService : public ::testing::Test {
  protected:
    void SetUp() override {
        first_ = testing_support::make_test_certificate(dir_.path(), "first");
        auto loaded = TlsContext::load({first_.certificate, first_.key});
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        tls_ = *loaded;
        acceptor_.open(tcp::v4());
        // Port 0 lets the kernel pick a free port, read back below, so the tests need no fixed
        // port.
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        // Listening starts before the service task is spawned, so a client that connects early
        // waits in the backlog instead of being refused.
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        auto router = std::make_shared<const Router>(
            std::vector<Route>{{http::verb::get, "/hello", hello, {}}});
        ServiceLimits limits;
        // Short enough that the silent client is closed well before the four-second bound in its
        // test and the five-second receive limit of connect_to.
        limits.request_timeout = 500ms;
        service_ = daq::util::spawn_task(
            runtime_.executor(),
            serve_router(acceptor_, router, ServerState::create("/tmp"), limits, tls_),
            "tls test service");
    }
    void TearDown() override {
        service_.abort();
        EXPECT_TRUE(service_.wait_for(5s));
    }

    TempDir dir_;
    CertificateFiles first_;
    // Shared with the running service, which is how a test's reload() reaches connections accepted
    // later.
    std::shared_ptr<TlsContext> tls_;
    daq::server::Runtime runtime_{2};
    // Declared after runtime_, whose context it uses, so it is destroyed first.
    tcp::acceptor acceptor_{runtime_.context()};
    std::uint16_t port_ = 0;
    daq::util::TaskHandle service_;
};

TEST_F(TlsService, Http11ByAlpnAnswersOnAKeptAliveConnection) {
    // In ALPN wire format a length byte precedes each name: 1 + 8 = 9 bytes here.
    auto context = client_context(std::string("\x08http/1.1", 9), first_.certificate);
    int fd = connect_to(port_);
    auto ssl = handshake(context.get(), fd);
    ASSERT_TRUE(ssl);
    EXPECT_EQ(alpn_chosen(ssl.get()), "http/1.1");
    EXPECT_GE(SSL_version(ssl.get()), TLS1_2_VERSION);
    // Both rounds use one session: the second succeeds only if the service kept the connection
    // open after the first answer.
    for (int i = 0; i < 2; ++i) {
        auto response = exchange(ssl.get(), "/hello");
        EXPECT_EQ(response.substr(0, 15), "HTTP/1.1 200 OK") << response;
        EXPECT_NE(response.find("hello over tls"), std::string::npos) << response;
    }
    EXPECT_NE(exchange(ssl.get(), "/nothing/here").find("404"), std::string::npos);
    ::close(fd);
}

TEST_F(TlsService, Http2ByAlpnAnswersAsInTheClear) {
    // Two names, each behind its length byte: 1 + 2 + 1 + 8 = 12 bytes. The service could pick
    // either, so the check for "h2" below tests its choice.
    auto context = client_context(std::string("\x02h2\x08http/1.1", 12), first_.certificate);
    testing_support::Http2Client client(port_);
    ASSERT_TRUE(client.connected());
    auto ssl = handshake(context.get(), client.fd());
    ASSERT_TRUE(ssl);
    EXPECT_EQ(alpn_chosen(ssl.get()), "h2");
    client.use_tls(ssl.get());
    // Both requests are made before waiting for either answer, so one connection has to carry the
    // two exchanges.
    auto hello_id = client.request("GET", "/hello");
    auto missing_id = client.request("GET", "/nothing/here");
    ASSERT_TRUE(client.pump_until(
        [&] { return client.answered(hello_id) && client.answered(missing_id); }));
    EXPECT_EQ(client.answer(hello_id).status, 200);
    EXPECT_EQ(client.answer(hello_id).body, "hello over tls");
    EXPECT_EQ(client.answer(missing_id).status, 404);
}

TEST_F(TlsService, ClientsThatDoNotSpeakModernTlsAreClosed) {
    {  // plain HTTP on the TLS port
        int fd = connect_to(port_);
        const std::string request = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        // MSG_NOSIGNAL turns a write to an already closed connection into an error; otherwise
        // SIGPIPE would end the whole test program.
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        EXPECT_TRUE(closed_without_answer(fd));
        ::close(fd);
    }
    {  // a client that connects and says nothing is closed after the request timeout
        int fd = connect_to(port_);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(closed_without_answer(fd));
        // The five-second receive limit makes recv return -1 too, which closed_without_answer
        // takes for a close. Staying under four seconds shows that the service ended the
        // connection.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
        ::close(fd);
    }
    {  // TLS 1.1 is refused
        auto old =
            client_context(std::string("\x08http/1.1", 9), first_.certificate, TLS1_1_VERSION);
        int fd = connect_to(port_);
        EXPECT_FALSE(handshake(old.get(), fd));
        ::close(fd);
    }
    // The service goes on serving.
    auto context = client_context(std::string("\x08http/1.1", 9), first_.certificate);
    int fd = connect_to(port_);
    auto ssl = handshake(context.get(), fd);
    ASSERT_TRUE(ssl);
    EXPECT_NE(exchange(ssl.get(), "/hello").find("hello over tls"), std::string::npos);
    ::close(fd);
}

TEST_F(TlsService, ReloadServesTheNewCertificateAndABrokenPairKeepsTheOld) {
    // The trusted certificate is read into the context here, before the files are overwritten
    // below, so this client goes on expecting the first one.
    auto first_trust = client_context(std::string("\x08http/1.1", 9), first_.certificate);
    // A pair that does not match: the key of another certificate.
    auto second = testing_support::make_test_certificate(dir_.path(), "second");
    // Only the key is replaced, leaving the first certificate beside the second key in the files
    // that reload() reads.
    std::filesystem::copy_file(second.key, first_.key,
                               std::filesystem::copy_options::overwrite_existing);
    auto refused = tls_->reload();
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("cannot use the TLS key"), std::string::npos) << refused.error();
    int fd = connect_to(port_);
    EXPECT_TRUE(handshake(first_trust.get(), fd));
    ::close(fd);

    // The second pair in the files the service reads: later connections get it.
    std::filesystem::copy_file(second.certificate, first_.certificate,
                               std::filesystem::copy_options::overwrite_existing);
    // The key was already replaced above, so with the certificate copied the two files now match.
    ASSERT_TRUE(tls_->reload().has_value());
    // This context trusts the second certificate alone, so the handshake below fails if the
    // service still presents the first.
    auto second_trust = client_context(std::string("\x08http/1.1", 9), second.certificate);
    fd = connect_to(port_);
    EXPECT_TRUE(handshake(second_trust.get(), fd));
    ::close(fd);
}

TEST_F(TlsService, OwnRequestsAcceptOnlyTheServicesCertificate) {
    // Runs the request on the runtime's threads, next to the service, while the test thread blocks
    // in get(); the deadline passed with the request is five seconds away.
    auto request = [&](const std::filesystem::path& pinned) {
        auto client = pinned_to(pinned);
        EXPECT_TRUE(client.has_value());
        auto answer = asio::co_spawn(
            runtime_.executor(),
            daq::server::http_request({asio::ip::make_address("127.0.0.1"), port_}, http::verb::get,
                                      "/hello", std::chrono::steady_clock::now() + 5s, *client),
            asio::use_future);
        return answer.get();
    };
    auto own = request(first_.certificate);
    ASSERT_TRUE(own.has_value()) << own.error().message();
    EXPECT_EQ(*own, 200u);
    // A readable certificate, so pinning to it succeeds inside request; the failure has to come
    // from the service presenting a different one.
    auto other = testing_support::make_test_certificate(dir_.path(), "other");
    EXPECT_FALSE(request(other.certificate).has_value());
    // A missing file is reported by pinned_to itself, before a request is made.
    EXPECT_FALSE(pinned_to(dir_ / "missing.crt").has_value());
}

TEST(TlsContext, FilesThatCannotBeUsedAreNamed) {
    TempDir dir;
    auto pair = testing_support::make_test_certificate(dir.path(), "pair");
    // The key is good, so the certificate path is the one cause of failure, and the error has to
    // contain its file name.
    auto missing = TlsContext::load({dir / "none.crt", pair.key});
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("cannot use the TLS certificate"), std::string::npos);
    EXPECT_NE(missing.error().find("none.crt"), std::string::npos);
    // Here the certificate is good, so loading gets as far as the key and the error must blame
    // that.
    testing_support::write_file(dir / "garbage.key", "not a key");
    auto garbage = TlsContext::load({pair.certificate, dir / "garbage.key"});
    ASSERT_FALSE(garbage.has_value());
    EXPECT_NE(garbage.error().find("cannot use the TLS key"), std::string::npos);
    EXPECT_EQ(garbage.error().find("not a key"), std::string::npos);  // never what a file holds
}

}  // namespace

/*
 * Builds the TLS contexts for both ends: the service's own, from a certificate and key file, and a
 * client's that accepts exactly one certificate. The service's context sits behind a mutex as a
 * shared pointer, which `reload` replaces and `current` copies. Each connection therefore keeps
 * the context it started with, while later ones get the new certificate.
 */
#include "daq/web_api/tls_context.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <array>

#include <fmt/format.h>

namespace daq::web_api {

namespace {

namespace ssl = boost::asio::ssl;

// TLS 1.2's forward-secret AEAD suites (TLS 1.3 has only such suites, by default all of them).
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The protocols offered by ALPN, in the service's order of preference (wire format).
constexpr std::array<unsigned char, 12> kAlpnProtocols = {2,   'h', '2', 8,   'h', 't',
                                                          't', 'p', '/', '1', '.', '1'};

int select_protocol(SSL*, const unsigned char** out, unsigned char* out_length,
                    const unsigned char* offered, unsigned int offered_length, void*) {
    unsigned char* chosen = nullptr;
    // The service's list comes first, so its order decides: a client offering http/1.1 and h2, in
    // either order, gets h2. Without a match OpenSSL still points `chosen` at a fallback, which is
    // why `*out` is set only after a negotiated result.
    if (SSL_select_next_proto(&chosen, out_length, kAlpnProtocols.data(), kAlpnProtocols.size(),
                              offered, offered_length) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;  // no protocol in common: go on without ALPN
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

// TLS 1.2 at least, no compression, no renegotiation, the server's order of suites.
void restrict_protocol(ssl::context& context) {
    context.set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                        ssl::context::single_dh_use);
    SSL_CTX* native = context.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_cipher_list(native, kTls12Ciphers);
}

// Returns a context only when every step succeeded, else a message naming the file at fault. The
// key is compared with the certificate last, since both must be loaded by then.
std::expected<std::shared_ptr<ssl::context>, std::string> server_context(const TlsFiles& files) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    restrict_protocol(*context);
    boost::system::error_code ec;
    context->use_certificate_chain_file(files.certificate.string(), ec);
    if (ec)
        return std::unexpected(fmt::format("cannot use the TLS certificate {}: {}",
                                           files.certificate.string(), ec.message()));
    context->use_private_key_file(files.key.string(), ssl::context::pem, ec);
    if (ec)
        return std::unexpected(
            fmt::format("cannot use the TLS key {}: {}", files.key.string(), ec.message()));
    if (SSL_CTX_check_private_key(context->native_handle()) != 1)
        return std::unexpected(fmt::format("the TLS key {} does not belong to the certificate {}",
                                           files.key.string(), files.certificate.string()));
    SSL_CTX_set_alpn_select_cb(context->native_handle(), select_protocol, nullptr);
    return context;
}

}  // namespace

std::expected<std::shared_ptr<TlsContext>, std::string> TlsContext::load(TlsFiles files) {
    auto context = server_context(files);
    if (!context)
        return std::unexpected(context.error());
    // The paths are kept with the context so that `reload` can read the same files again.
    return std::shared_ptr<TlsContext>(new TlsContext(std::move(files), std::move(*context)));
}

std::expected<void, std::string> TlsContext::reload() {
    // The new context is built in full before the lock is taken: a bad file leaves the current one
    // in service, and connections asking for it do not wait on file reading.
    auto context = server_context(files_);
    if (!context)
        return std::unexpected(context.error());
    std::lock_guard lock(mutex_);
    context_ = std::move(*context);
    return {};
}

std::shared_ptr<ssl::context> TlsContext::current() const {
    std::lock_guard lock(mutex_);
    return context_;
}

// Makes a client context that trusts only the certificate in the file. If the file holds several,
// the first one is read and pinned.
std::expected<std::shared_ptr<ssl::context>, std::string> pinned_to(
    const std::filesystem::path& certificate_file) {
    std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(certificate_file.c_str(), "r"),
                                                   BIO_free);
    // A file that cannot be opened gives a null BIO and so a null certificate; both failures end
    // in the one error below.
    std::shared_ptr<X509> own(
        file ? PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
    if (!own)
        return std::unexpected(
            fmt::format("cannot read the TLS certificate {}", certificate_file.string()));
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    // Without peer verification a client handshake would go on even when the callback returns
    // false.
    context->set_verify_mode(ssl::verify_peer);
    // The chain above the server's certificate does not matter: the handshake proves that the
    // server holds the key of exactly this certificate.
    context->set_verify_callback([own](bool, ssl::verify_context& verifying) {
        // OpenSSL calls this for the certificates of the chain, depth 0 being the server's own.
        // With a server certificate and one issuer, depth 1 is accepted unseen and depth 0 must
        // equal the pinned one. The ignored flag carries OpenSSL's own verdict, so an expired or
        // self-signed certificate passes when it matches. The capture keeps the pinned certificate
        // alive as long as the callback.
        X509_STORE_CTX* store = verifying.native_handle();
        if (X509_STORE_CTX_get_error_depth(store) > 0)
            return true;
        return X509_cmp(X509_STORE_CTX_get_current_cert(store), own.get()) == 0;
    });
    return context;
}

}  // namespace daq::web_api

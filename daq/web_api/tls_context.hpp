// The service's TLS settings: a certificate chain and its private key, read from files, and the
// TLS context new connections are served with. `reload` reads the files again (on SIGHUP, or
// `Server.reload_tls()`): connections made later use the new pair, those open keep theirs, and
// a pair that does not load leaves the one in use.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace daq::web_api {

struct TlsFiles {
    std::filesystem::path certificate;  // PEM: the server's certificate, then any intermediates
    std::filesystem::path key;          // PEM: its private key
};

class TlsContext {
  public:
    // Loads the pair; the error says which file failed and why (never what a file holds).
    static std::expected<std::shared_ptr<TlsContext>, std::string> load(TlsFiles files);

    // Reads the files again; on failure the pair in use stays and the error says why.
    std::expected<void, std::string> reload();

    // The context for a new connection.
    std::shared_ptr<boost::asio::ssl::context> current() const;

    const TlsFiles& files() const { return files_; }

  private:
    TlsContext(TlsFiles files, std::shared_ptr<boost::asio::ssl::context> context)
        : files_(std::move(files)), context_(std::move(context)) {}

    TlsFiles files_;
    mutable std::mutex mutex_;
    std::shared_ptr<boost::asio::ssl::context> context_;
};

// A client context that accepts only a server presenting the first certificate of
// `certificate_file`: the service's own, for the requests a Server makes to itself, whatever
// name it was issued for and however long it is valid.
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> pinned_to(
    const std::filesystem::path& certificate_file);

}  // namespace daq::web_api

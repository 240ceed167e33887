// Who may use which route, for a service with a token file: a request names its token with
// "Authorization: Bearer <secret>", and the route's role (route.hpp) must be within the token's.
// A missing or unknown token is answered 401 (with WWW-Authenticate), a token without the role
// 403. Secrets are checked against the file's salted hashes on the blocking pool; a secret
// found once is remembered by a keyed digest, so that later requests cost a hash, not a
// key derivation. Unknown secrets from one address are slowed down (failure_throttle.hpp) by a
// timer, which holds no thread. No secret is logged, stored or answered.
// Thread-safe: shared by every request of the service.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "daq/auth/failure_throttle.hpp"
#include "daq/auth/role.hpp"
#include "daq/auth/token_file.hpp"
#include "daq/web_api/http_types.hpp"

namespace daq::web_api {

// The token name logs and records show for a request of a service without tokens.
inline constexpr std::string_view kNoTokenName = "-";
// The name of the token the Server itself uses for its shutdown request.
inline constexpr std::string_view kServerTokenName = "veskdaq-server";
// The longest secret checked; a longer one is unknown without a derivation.
inline constexpr std::size_t kMaxSecretLength = 512;

struct Identity {
    std::string name;
    auth::Role role;
};

class Access {
  public:
    // The tokens of a token file, and the secret of the Server's own admin token (never in a
    // file; empty for none).
    Access(std::vector<auth::Token> tokens, std::string_view server_secret);

    // The identity of the request's token when it may use a route needing `needed`; else the
    // refusal to answer (401 or 403). `client` is the peer's "ip:port".
    boost::asio::awaitable<std::expected<Identity, Response>> authorize(const Request& request,
                                                                        auth::Role needed,
                                                                        std::string_view client);

  private:
    using Digest = std::array<std::uint8_t, 32>;
    struct DigestHash {
        std::size_t operator()(const Digest& digest) const;
    };

    Digest digest_of(std::string_view secret) const;
    std::optional<Identity> remembered(const Digest& digest) const;
    boost::asio::awaitable<std::optional<Identity>> identify(std::string_view secret,
                                                             std::string_view client);

    // Shared with the checks on the blocking pool, which may outlive a request that gave up.
    std::shared_ptr<const std::vector<auth::Token>> tokens_;
    std::array<std::uint8_t, 32> digest_key_{};
    mutable std::mutex mutex_;
    std::unordered_map<Digest, Identity, DigestHash> known_;
    auth::FailureThrottle throttle_;
};

// The secret of "Authorization: Bearer <secret>" (scheme in any case); empty without one.
std::string_view bearer_secret(const Request& request);

}  // namespace daq::web_api

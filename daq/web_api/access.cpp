/*
 * Answers who sent a request and whether the role suffices, trying the cheap checks first.
 * `authorize` takes the secret from the header, lets `identify` turn it into an identity and
 * compares roles last, so a 401 means no known token and a 403 a known one. `identify` looks the
 * secret's digest up in `known_`; on a miss it passes the throttle and then compares the secret
 * with the token hashes on the blocking pool. Concurrent requests share `known_`, which is used
 * under `mutex_` once construction is over, and no co_await happens while that lock is held.
 */
#include "daq/web_api/access.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>

#include <cstring>
#include <stdexcept>

#include "daq/web_api/blocking_pool.hpp"
#include "daq/web_api/request_error.hpp"
#include "logging/log.hpp"

namespace daq::web_api {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "veskdaq_rs::web_api::access";

std::string request_line(const Request& request) {
    auto target = split_target(std::string_view(request.target().data(), request.target().size()));
    return std::string(request.method_string()) + " " + std::string(target.path);
}

// Serves both the missing and the unknown token, so the answer does not tell the client which of
// the two it was; the log lines do.
Response unauthorized() {
    Response response = RequestError(RequestError::Kind::Unauthorized).response();
    response.set(http::field::www_authenticate, "Bearer realm=\"veskdaq\"");
    return response;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts are needed because std::tolower is undefined for a negative value other
               // than EOF, which a signed char above 0x7f would become.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// The result is a view into the request's own header, so it must not be used after the request is
// changed or gone. "bearer   abc " gives "abc".
std::string_view bearer_secret(const Request& request) {
    auto found = request.find(http::field::authorization);
    if (found == request.end())
        return {};
    std::string_view value(found->value().data(), found->value().size());
    constexpr std::string_view kScheme = "bearer";
    // The length test comes first so that value[6], the separator, exists. "Bearer" alone stops
    // there, and "Bearerabc" fails because 'a' is no blank.
    if (value.size() <= kScheme.size() || !equals_ignoring_case(value.substr(0, 6), kScheme) ||
        (value[6] != ' ' && value[6] != '\t'))
        return {};
    value.remove_prefix(kScheme.size());
    auto first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    value.remove_prefix(first);
    // The first character is known not to be blank here, so the search finds something and the
    // addition cannot wrap round.
    return value.substr(0, value.find_last_not_of(" \t") + 1);
}

// The start of an HMAC is already evenly spread, so its first bytes serve as the hash as they are.
// memcpy avoids reading the byte array through a misaligned pointer.
std::size_t Access::DigestHash::operator()(const Digest& digest) const {
    std::size_t value;
    std::memcpy(&value, digest.data(), sizeof value);
    return value;
}

Access::Access(std::vector<auth::Token> tokens, std::string_view server_secret)
    : tokens_(std::make_shared<const std::vector<auth::Token>>(std::move(tokens))) {
    // The key must be drawn before the first `digest_of` below. It differs for each Access object,
    // so digests mean nothing outside this one.
    if (RAND_bytes(digest_key_.data(), static_cast<int>(digest_key_.size())) != 1)
        throw std::runtime_error("no random bytes for the token digests");
    // Entered as already known, the server's own secret is found by `remembered` and meets neither
    // the throttle nor a derivation.
    if (!server_secret.empty())
        known_.emplace(digest_of(server_secret),
                       Identity{std::string(kServerTokenName), auth::Role::admin});
}

Access::Digest Access::digest_of(std::string_view secret) const {
    Digest digest{};
    unsigned length = 0;
    HMAC(EVP_sha256(), digest_key_.data(), static_cast<int>(digest_key_.size()),
         reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest.data(),
         &length);
    return digest;
}

std::optional<Identity> Access::remembered(const Digest& digest) const {
    // The digest is keyed with a secret of the process, so a look-up's timing tells nothing
    // about the secrets it is compared with.
    std::lock_guard lock(mutex_);
    auto it = known_.find(digest);
    if (it == known_.end())
        return std::nullopt;
    // A copy is returned, as the entry may be read only under the lock, which ends here.
    return it->second;
}

// `secret` is read again after the timer wait, so the caller must keep its text alive until the
// result is there.
asio::awaitable<std::optional<Identity>> Access::identify(std::string_view secret,
                                                          std::string_view client) {
    const Digest digest = digest_of(secret);
    if (auto identity = remembered(digest))
        co_return identity;
    const auto host = std::string(auth::host_of(client));
    auto wait = throttle_.admit(host, auth::FailureThrottle::Clock::now());
    // No value means refused outright: nothing is derived and no further failure is counted. A
    // zero wait goes on without a timer.
    if (!wait)
        co_return std::nullopt;
    if (*wait > auth::FailureThrottle::Clock::duration::zero()) {
        asio::steady_timer timer(co_await asio::this_coro::executor, *wait);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    std::optional<Identity> found;
    if (secret.size() <= kMaxSecretLength) {
        // An unknown secret costs a derivation per token; the timing tells only which token a
        // known secret is, which its sender knows.
        auto checking = run_blocking([tokens = tokens_, owned = std::string(secret)] {
            for (const auto& token : *tokens)
                if (auth::matches(owned, token.hash))
                    return std::optional<Identity>{Identity{token.name, token.role}};
            return std::optional<Identity>{};
        });
        found = co_await std::move(checking);
    }
    // An overlong secret also arrives here with `found` empty and counts as a failure like a wrong
    // one.
    if (!found) {
        throttle_.failed(host, auth::FailureThrottle::Clock::now());
        co_return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    // Two requests may check the same new secret at once; emplace then keeps the first entry.
    // Unknown secrets are not stored, so they cannot make the map grow.
    known_.emplace(digest, *found);
    co_return found;
}

asio::awaitable<std::expected<Identity, Response>> Access::authorize(const Request& request,
                                                                     auth::Role needed,
                                                                     std::string_view client) {
    const std::string_view secret = bearer_secret(request);
    if (secret.empty()) {
        VLOG_DEBUG(kTarget, "{} from {}: no token", request_line(request), client);
        co_return std::unexpected(unauthorized());
    }
    auto identifying = identify(secret, client);
    auto identity = co_await std::move(identifying);
    if (!identity) {
        VLOG_WARN(kTarget, "{} from {}: unknown token", request_line(request), client);
        co_return std::unexpected(unauthorized());
    }
    if (!auth::allows(identity->role, needed)) {
        VLOG_WARN(kTarget, "{} from {}: token {} (role {}) lacks the role {}",
                  request_line(request), client, identity->name, auth::role_name(identity->role),
                  auth::role_name(needed));
        co_return std::unexpected(RequestError(RequestError::Kind::Forbidden).response());
    }
    co_return std::move(*identity);
}

}  // namespace daq::web_api

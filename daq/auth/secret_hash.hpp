// The salted hash a token file keeps instead of a token's secret:
// "pbkdf2-sha256$<iterations>$<salt in hex>$<derived key in hex>" (PBKDF2 with HMAC-SHA256,
// as `veskdaq-token` writes it with Python's hashlib). Checking a secret costs the iterations
// once; the bounds below keep that cost and the text's size within reason whatever a file says.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace daq::auth {

inline constexpr std::uint32_t kMinIterations = 10'000;
inline constexpr std::uint32_t kMaxIterations = 5'000'000;
inline constexpr std::size_t kMinSaltBytes = 8;
inline constexpr std::size_t kMaxSaltBytes = 64;
inline constexpr std::size_t kDerivedKeyBytes = 32;

struct SecretHash {
    std::uint32_t iterations = 0;
    std::vector<std::uint8_t> salt;
    std::vector<std::uint8_t> derived_key;
};

// The hash that `text` writes; the error says what is wrong with it (never repeating it).
std::expected<SecretHash, std::string> parse_secret_hash(std::string_view text);

// The hash of `secret` with `salt`, in the file's text form (for tests and tools).
std::string hash_secret(std::string_view secret, std::uint32_t iterations,
                        const std::vector<std::uint8_t>& salt);

// Whether `secret` has `hash`; the derived keys are compared in constant time.
bool matches(std::string_view secret, const SecretHash& hash);

}  // namespace daq::auth

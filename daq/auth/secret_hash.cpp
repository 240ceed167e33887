/*
 * Turns secrets into PBKDF2 hash texts and checks secrets against them. hash_secret writes scheme,
 * iterations, salt and key joined by `$`; parse_secret_hash splits and validates such a text into
 * a SecretHash; matches derives a key again with that hash's own iterations and salt and compares
 * the two.
 */
#include "daq/auth/secret_hash.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <charconv>
#include <stdexcept>

#include "daq/util/hex.hpp"

namespace daq::auth {

namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";

std::vector<std::uint8_t> derive(std::string_view secret, std::uint32_t iterations,
                                 const std::vector<std::uint8_t>& salt) {
    std::vector<std::uint8_t> key(kDerivedKeyBytes);
    if (PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(key.size()), key.data()) != 1)
        throw std::runtime_error("PBKDF2 failed");
    return key;
}

// The `$`-separated fields of `text`.
std::vector<std::string_view> fields_of(std::string_view text) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        auto end = text.find('$', start);
        fields.push_back(text.substr(start, end - start));
        // Stopping at five fields bounds the work on long input and still lets the caller see that
        // there are not exactly four.
        if (end == std::string_view::npos || fields.size() > 4)
            return fields;
        start = end + 1;
    }
}

}  // namespace

std::expected<SecretHash, std::string> parse_secret_hash(std::string_view text) {
    auto fields = fields_of(text);
    if (fields.size() != 4 || fields[0] != kScheme)
        return std::unexpected("the hash is not of the form pbkdf2-sha256$ITERATIONS$SALT$KEY");
    SecretHash hash;
    auto [end, error] =
        std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), hash.iterations);
    // from_chars stops at the first non-digit, so the end check is what rejects a field like
    // 10000x. The limits also bound the cost of a later derive with this hash.
    if (error != std::errc{} || end != fields[1].data() + fields[1].size() ||
        hash.iterations < kMinIterations || hash.iterations > kMaxIterations)
        return std::unexpected("the hash's iterations are not a number from 10000 to 5000000");
    auto salt = util::decode_hex(fields[2]);
    if (!salt || salt->size() < kMinSaltBytes || salt->size() > kMaxSaltBytes)
        return std::unexpected("the hash's salt is not 8 to 64 bytes in hex");
    auto key = util::decode_hex(fields[3]);
    if (!key || key->size() != kDerivedKeyBytes)
        return std::unexpected("the hash's key is not 32 bytes in hex");
    hash.salt = std::move(*salt);
    hash.derived_key = std::move(*key);
    return hash;
}

// Iterations and salt have to lie within the limits parse_secret_hash checks, or the text cannot
// be read back.
std::string hash_secret(std::string_view secret, std::uint32_t iterations,
                        const std::vector<std::uint8_t>& salt) {
    return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + util::encode_hex(salt) +
           "$" + util::encode_hex(derive(secret, iterations, salt));
}

bool matches(std::string_view secret, const SecretHash& hash) {
    auto key = derive(secret, hash.iterations, hash.salt);
    // The sizes are compared first because CRYPTO_memcmp reads key.size() bytes from both sides;
    // its running time does not depend on where they differ.
    return key.size() == hash.derived_key.size() &&
           CRYPTO_memcmp(key.data(), hash.derived_key.data(), key.size()) == 0;
}

}  // namespace daq::auth

// The token file: one token a line, "NAME ROLE HASH" separated by spaces or tabs, where ROLE is
// read, operate or admin and HASH the secret's salted hash (secret_hash.hpp); blank lines and
// lines starting with '#' are skipped. The file never holds a secret; `veskdaq-token` writes it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "daq/auth/role.hpp"
#include "daq/auth/secret_hash.hpp"

namespace daq::auth {

// Bounds on what a file may make the server hold and check: a request with an unknown secret
// is checked against every token, so their number bounds its cost.
inline constexpr std::size_t kMaxTokens = 64;
inline constexpr std::uintmax_t kMaxTokenFileSize = 64 * 1024;
inline constexpr std::size_t kMaxTokenNameLength = 64;

struct Token {
    std::string name;  // letters, digits, '_', '-', '.' and '@'; shown in logs and records
    Role role;
    SecretHash hash;
};

// The tokens of `text`; the error names the first faulty line and what is wrong with it.
std::expected<std::vector<Token>, std::string> parse_token_file(std::string_view text);

// The tokens of the file at `path`, or why it cannot be used: "token file {path}: {reason}".
std::expected<std::vector<Token>, std::string> read_token_file(const std::filesystem::path& path);

}  // namespace daq::auth

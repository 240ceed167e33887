/*
 * Turns the text of a token file into a list of tokens, all or nothing: the first faulty line
 * rejects the whole file. The reader bounds the size, loads the text and hands it to the parser,
 * which cuts it into lines and each line into words. Words are views into the text, but a Token
 * owns its data, so the result outlives the text. A line's error gains context on the way up: the
 * reason, then the line number, then the path.
 */
#include "daq/auth/token_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

namespace daq::auth {

namespace {

// Spelled-out ranges keep the answer independent of the locale and refuse bytes outside ASCII, so
// an accented letter in UTF-8 is not a name character.
bool is_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == '@';
}

bool valid_name(std::string_view name) {
    return !name.empty() && name.size() <= kMaxTokenNameLength &&
           std::all_of(name.begin(), name.end(), is_name_character);
}

// Runs of separators count as one, and '\r' is among them, so a line ending in CRLF yields the
// same words as one ending in LF.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        at = line.find_first_not_of(" \t\r", at);
        if (at == std::string_view::npos)
            break;
        // The last word has no separator after it; the npos found there is cut to the line's end.
        auto end = std::min(line.find_first_of(" \t\r", at), line.size());
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

// The token a line holds, or what is wrong with it.
std::expected<Token, std::string> parse_line(std::string_view line) {
    auto words = words_of(line);
    if (words.size() != 3)
        return std::unexpected("expected NAME ROLE HASH");
    if (!valid_name(words[0]))
        return std::unexpected("the name must be 1 to 64 letters, digits, '_', '-', '.' or '@'");
    auto role = parse_token_role(words[1]);
    if (!role)
        return std::unexpected("the role must be read, operate or admin");
    auto hash = parse_secret_hash(words[2]);
    if (!hash)
        return std::unexpected(hash.error());
    return Token{std::string(words[0]), *role, std::move(*hash)};
}

}  // namespace

std::expected<std::vector<Token>, std::string> parse_token_file(std::string_view text) {
    std::vector<Token> tokens;
    std::set<std::string, std::less<>> names;
    std::size_t number = 0;
    for (std::size_t start = 0; start < text.size();) {
        auto end = std::min(text.find('\n', start), text.size());
        auto line = text.substr(start, end - start);
        // Without a final newline, end is text.size() and this steps one past it, which still ends
        // the loop.
        start = end + 1;
        ++number;
        auto first = line.find_first_not_of(" \t\r");
        // A '#' counts only as the first visible character: "ana read HASH # note" has five words
        // and is refused.
        if (first == std::string_view::npos || line[first] == '#')
            continue;
        auto token = parse_line(line);
        if (!token)
            return std::unexpected(fmt::format("line {}: {}", number, token.error()));
        if (!names.insert(token->name).second)
            return std::unexpected(
                fmt::format("line {}: the name {} is used twice", number, token->name));
        // Checked before adding, so 64 tokens pass and the 65th is refused.
        if (tokens.size() == kMaxTokens)
            return std::unexpected(fmt::format("more than {} tokens", kMaxTokens));
        tokens.push_back(std::move(*token));
    }
    if (tokens.empty())
        return std::unexpected(
            "holds no token (add one with: veskdaq-token add --file FILE --name NAME --role "
            "ROLE)");
    return tokens;
}

std::expected<std::vector<Token>, std::string> read_token_file(const std::filesystem::path& path) {
    auto fail = [&](std::string_view reason) {
        return std::unexpected(fmt::format("token file {}: {}", path.string(), reason));
    };
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec)
        return fail(ec.message());
    if (size > kMaxTokenFileSize)
        return fail(fmt::format("larger than {} bytes", kMaxTokenFileSize));
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return fail(std::strerror(errno));
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The file may have grown since its size was asked for, so the text actually read is measured
    // too.
    if (text.size() > kMaxTokenFileSize)
        return fail(fmt::format("larger than {} bytes", kMaxTokenFileSize));
    auto tokens = parse_token_file(text);
    if (!tokens)
        return fail(tokens.error());
    return tokens;
}

}  // namespace daq::auth

#include "acq/calibration/pickle_outline.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

namespace acq::pickle {
namespace {

// How an opcode's argument is laid out.
enum class Arg : std::uint8_t {
    Unknown,   // no protocol has the opcode
    None,      // no argument
    Fixed,     // `width` bytes
    Line,      // text up to a newline
    TwoLines,  // module and name, each up to a newline
    Counted,   // a little-endian count of `width` bytes, then that many bytes
};

enum class Role : std::uint8_t { Plain, Global, MemoStore, Memoize, Frame, Stop };

struct Op {
    Arg arg = Arg::Unknown;
    std::uint8_t width = 0;
    Role role = Role::Plain;
    bool signed_count = false;  // the count is a signed 32-bit number
};

struct Row {
    std::uint8_t code;
    Op op;
};

// Every opcode of protocols 0 to 5 (as pickletools documents them).
constexpr Row kRows[] = {
    {'(', {Arg::None}},                            // MARK
    {'.', {Arg::None, 0, Role::Stop}},             // STOP
    {'0', {Arg::None}},                            // POP
    {'1', {Arg::None}},                            // POP_MARK
    {'2', {Arg::None}},                            // DUP
    {'F', {Arg::Line}},                            // FLOAT
    {'I', {Arg::Line}},                            // INT
    {'J', {Arg::Fixed, 4}},                        // BININT
    {'K', {Arg::Fixed, 1}},                        // BININT1
    {'L', {Arg::Line}},                            // LONG
    {'M', {Arg::Fixed, 2}},                        // BININT2
    {'N', {Arg::None}},                            // NONE
    {'P', {Arg::Line}},                            // PERSID
    {'Q', {Arg::None}},                            // BINPERSID
    {'R', {Arg::None}},                            // REDUCE
    {'S', {Arg::Line}},                            // STRING
    {'T', {Arg::Counted, 4, Role::Plain, true}},   // BINSTRING
    {'U', {Arg::Counted, 1}},                      // SHORT_BINSTRING
    {'V', {Arg::Line}},                            // UNICODE
    {'X', {Arg::Counted, 4}},                      // BINUNICODE
    {'a', {Arg::None}},                            // APPEND
    {'b', {Arg::None}},                            // BUILD
    {'c', {Arg::TwoLines, 0, Role::Global}},       // GLOBAL
    {'d', {Arg::None}},                            // DICT
    {'}', {Arg::None}},                            // EMPTY_DICT
    {'e', {Arg::None}},                            // APPENDS
    {'g', {Arg::Line}},                            // GET
    {'h', {Arg::Fixed, 1}},                        // BINGET
    {'i', {Arg::TwoLines, 0, Role::Global}},       // INST
    {'j', {Arg::Fixed, 4}},                        // LONG_BINGET
    {'l', {Arg::None}},                            // LIST
    {']', {Arg::None}},                            // EMPTY_LIST
    {'o', {Arg::None}},                            // OBJ
    {'p', {Arg::Line, 0, Role::MemoStore}},        // PUT
    {'q', {Arg::Fixed, 1, Role::MemoStore}},       // BINPUT
    {'r', {Arg::Fixed, 4, Role::MemoStore}},       // LONG_BINPUT
    {'s', {Arg::None}},                            // SETITEM
    {'t', {Arg::None}},                            // TUPLE
    {')', {Arg::None}},                            // EMPTY_TUPLE
    {'u', {Arg::None}},                            // SETITEMS
    {'G', {Arg::Fixed, 8}},                        // BINFLOAT
    {0x80, {Arg::Fixed, 1}},                       // PROTO
    {0x81, {Arg::None}},                           // NEWOBJ
    {0x82, {Arg::Fixed, 1, Role::Global}},         // EXT1
    {0x83, {Arg::Fixed, 2, Role::Global}},         // EXT2
    {0x84, {Arg::Fixed, 4, Role::Global}},         // EXT4
    {0x85, {Arg::None}},                           // TUPLE1
    {0x86, {Arg::None}},                           // TUPLE2
    {0x87, {Arg::None}},                           // TUPLE3
    {0x88, {Arg::None}},                           // NEWTRUE
    {0x89, {Arg::None}},                           // NEWFALSE
    {0x8a, {Arg::Counted, 1}},                     // LONG1
    {0x8b, {Arg::Counted, 4, Role::Plain, true}},  // LONG4
    {'B', {Arg::Counted, 4}},                      // BINBYTES
    {'C', {Arg::Counted, 1}},                      // SHORT_BINBYTES
    {0x8c, {Arg::Counted, 1}},                     // SHORT_BINUNICODE
    {0x8d, {Arg::Counted, 8}},                     // BINUNICODE8
    {0x8e, {Arg::Counted, 8}},                     // BINBYTES8
    {0x8f, {Arg::None}},                           // EMPTY_SET
    {0x90, {Arg::None}},                           // ADDITEMS
    {0x91, {Arg::None}},                           // FROZENSET
    {0x92, {Arg::None}},                           // NEWOBJ_EX
    {0x93, {Arg::None, 0, Role::Global}},          // STACK_GLOBAL
    {0x94, {Arg::None, 0, Role::Memoize}},         // MEMOIZE
    {0x95, {Arg::Fixed, 8, Role::Frame}},          // FRAME
    {0x96, {Arg::Counted, 8}},                     // BYTEARRAY8
    {0x97, {Arg::None}},                           // NEXT_BUFFER
    {0x98, {Arg::None}},                           // READONLY_BUFFER
};

constexpr std::array<Op, 256> make_ops() {
    std::array<Op, 256> ops{};
    for (const Row& row : kRows)
        ops[row.code] = row.op;
    return ops;
}

constexpr std::array<Op, 256> kOps = make_ops();

std::uint64_t little_endian(const std::uint8_t* in, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = width; i-- > 0;)
        v = (v << 8) | in[i];
    return v;
}

std::unexpected<DecodingError> refused(std::string what) {
    return std::unexpected(DecodingError(DecodingError::Kind::Pickle, std::move(what)));
}

class Walk {
  public:
    explicit Walk(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::expected<Outline, DecodingError> run();

  private:
    std::size_t left() const { return bytes_.size() - pos_; }
    // The text up to the next newline, consumed with it; nullopt when there is no newline.
    std::optional<std::string_view> line();
    // Checks the memo index `index` stored by the opcode at `at`.
    std::expected<void, DecodingError> store(std::uint64_t index, std::size_t at);

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    std::uint64_t stored_ = 0;  // memo entries stored so far
    Outline outline_;
};

std::optional<std::string_view> Walk::line() {
    const auto* start = bytes_.data() + pos_;
    const void* end = std::memchr(start, '\n', left());
    if (!end)
        return std::nullopt;
    const auto length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - start);
    pos_ += length + 1;
    return std::string_view(reinterpret_cast<const char*>(start), length);
}

std::expected<void, DecodingError> Walk::store(std::uint64_t index, std::size_t at) {
    // Python 2's cPickle counts from 1, every other pickler from 0.
    if (index > stored_ + 1)
        return refused(
            fmt::format("memo index {} at byte {} skips past the {} entries stored "
                        "before it",
                        index, at, stored_));
    ++stored_;
    return {};
}

std::expected<Outline, DecodingError> Walk::run() {
    // A pickle that ends early or holds an unknown opcode is left to the unpickler to refuse:
    // nothing after that point is loaded.
    while (left() > 0) {
        const std::size_t at = pos_;
        const Op& op = kOps[bytes_[pos_++]];
        if (op.role == Role::Global)
            outline_.names_globals = true;
        switch (op.arg) {
            case Arg::Unknown:
                return outline_;
            case Arg::None:
                break;
            case Arg::Fixed: {
                if (left() < op.width)
                    return outline_;
                const std::uint64_t value = little_endian(bytes_.data() + pos_, op.width);
                pos_ += op.width;
                if (op.role == Role::Frame && value > left())
                    return refused(fmt::format("frame at byte {} states {} bytes, {} are left", at,
                                               value, left()));
                if (op.role == Role::MemoStore)
                    if (auto stored = store(value, at); !stored)
                        return std::unexpected(stored.error());
                break;
            }
            case Arg::Line:
            case Arg::TwoLines: {
                auto text = line();
                if (!text || (op.arg == Arg::TwoLines && !line()))
                    return outline_;
                if (op.role == Role::MemoStore) {
                    std::uint64_t index = 0;
                    auto [end, ec] =
                        std::from_chars(text->data(), text->data() + text->size(), index);
                    if (ec != std::errc() || end != text->data() + text->size())
                        return outline_;  // not a number: refused by the unpickler
                    if (auto stored = store(index, at); !stored)
                        return std::unexpected(stored.error());
                }
                break;
            }
            case Arg::Counted: {
                if (left() < op.width)
                    return outline_;
                const std::uint64_t count = little_endian(bytes_.data() + pos_, op.width);
                pos_ += op.width;
                if (op.signed_count && (count & 0x80000000u))
                    return refused(fmt::format("negative length at byte {}", at));
                if (count > left())
                    return refused(
                        fmt::format("opcode 0x{:02x} at byte {} states {} bytes, {} "
                                    "are left",
                                    bytes_[at], at, count, left()));
                pos_ += count;
                break;
            }
        }
        if (op.role == Role::Memoize)
            ++stored_;
        if (op.role == Role::Stop)
            return outline_;
    }
    return outline_;
}

}  // namespace

std::expected<Outline, DecodingError> outline(std::span<const std::uint8_t> bytes) {
    return Walk(bytes).run();
}

}  // namespace acq::pickle

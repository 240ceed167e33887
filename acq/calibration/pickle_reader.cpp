/*
 * Runs a pickle as a small stack machine: run fetches one opcode byte at a time and hands it to
 * step, which reads the operands and changes the stack, the marks or the memo. Lists and tuples
 * are kept in the document's sequences while stack values carry only an index, so copies made
 * through the memo or DUP still refer to one list. The input helpers report short input as
 * nullopt, step turns that into a message, and run adds the opcode's byte position. STOP pops the
 * root, after which the input must be used up.
 */
#include "acq/calibration/pickle_reader.hpp"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace acq::pickle {
namespace {

using Kind = DecodingError::Kind;

constexpr std::uint8_t kHighestProtocol = 5;

// Opcodes of the plain values and of the machinery around them.
enum Op : std::uint8_t {
    MARK = '(',
    STOP = '.',
    POP = '0',
    POP_MARK = '1',
    DUP = '2',
    FLOAT = 'F',
    INT = 'I',
    BININT = 'J',
    BININT1 = 'K',
    LONG = 'L',
    BININT2 = 'M',
    NONE = 'N',
    APPEND = 'a',
    APPENDS = 'e',
    GET = 'g',
    BINGET = 'h',
    LONG_BINGET = 'j',
    LIST = 'l',
    EMPTY_LIST = ']',
    PUT = 'p',
    BINPUT = 'q',
    LONG_BINPUT = 'r',
    TUPLE = 't',
    EMPTY_TUPLE = ')',
    BINFLOAT = 'G',
    PROTO = 0x80,
    TUPLE1 = 0x85,
    TUPLE2 = 0x86,
    TUPLE3 = 0x87,
    NEWTRUE = 0x88,
    NEWFALSE = 0x89,
    LONG1 = 0x8a,
    LONG4 = 0x8b,
    MEMOIZE = 0x94,
    FRAME = 0x95,
};

// Most values (stack, memo and sequence entries) one pickle may create; every opcode adds at
// most one, but a small pickle can still ask for many, so memory stays bounded.
constexpr std::size_t kMaxValues = std::size_t{1} << 26;

using Bytes = std::span<const std::uint8_t>;
using Status = std::expected<bool, std::string>;  // true: go on, false: STOP reached

Value number(Value::Type type, double v) {
    return Value{.type = type, .number = v};
}

std::unexpected<std::string> failure(std::string what) {
    return std::unexpected(std::move(what));
}

// The whole text must be digits: from_chars takes no sign or leading space for an unsigned type,
// and the end check refuses "12x". A value beyond 64 bits comes back as an error, not wrapped.
std::optional<std::uint64_t> decimal_index(std::string_view text) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return v;
}

// A decimal integer text of any length, as the nearest double.
std::optional<double> text_integer(std::string_view text) {
    // from_chars does not accept a leading plus, so it is dropped first.
    if (!text.empty() && text[0] == '+')
        text.remove_prefix(1);
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '-')
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    // The digits are checked by hand because from_chars for double would also accept "1.5", "1e5"
    // or "inf", which are not integers.
    for (char c : digits)
        if (c < '0' || c > '9')
            return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars leaves v untouched here, so the result has to be given explicitly: an integer of,
    // say, 400 digits becomes infinity with the sign of the text.
    if (ec == std::errc::result_out_of_range)
        return text[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return v;
}

// A float text as Python's repr writes it ("1.5", "1e+100", "inf", "nan").
std::optional<double> text_float(std::string_view text) {
    if (!text.empty() && text[0] == '+')
        text.remove_prefix(1);
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc::result_out_of_range)
        return text[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return v;
}

// A little-endian two's-complement integer of any length, as the nearest double.
double twos_complement(Bytes bytes) {
    // A LONG1 or LONG4 of length 0 stands for zero; back() below needs at least one byte.
    if (bytes.empty())
        return 0;
    // The last byte is the most significant one, so its top bit is the sign.
    const bool negative = bytes.back() & 0x80;
    double magnitude = 0;
    // Negative numbers are summed from their inverted bytes, and the 1 is added at the end. Bytes
    // 00 FF invert to FF 00, which gives 0 * 256 + 255 = 255, so the result is -(255 + 1) = -256.
    for (std::size_t i = bytes.size(); i-- > 0;)
        magnitude = magnitude * 256 + (negative ? 0xFF - bytes[i] : bytes[i]);
    return negative ? -(magnitude + 1) : magnitude;
}

// State of one run over one pickle. pos_ never passes the end of bytes_, and no mark lies above
// the top of the stack; the helpers keep both true, and the size checks rely on them.
class Reader {
  public:
    explicit Reader(Bytes bytes) : bytes_(bytes) {}

    std::expected<Document, DecodingError> run();

  private:
    // Input; nullopt when the pickle ends too early.
    std::optional<Bytes> take(std::size_t n) {
        // Compared by subtraction, which cannot wrap since pos_ is at most the size; pos_ + n
        // could overflow for a huge n.
        if (bytes_.size() - pos_ < n)
            return std::nullopt;
        pos_ += n;
        return bytes_.subspan(pos_ - n, n);
    }
    // Unsigned, with n at most 8 so that the bytes fit v. The loop starts at the last byte, the
    // most significant: 02 01 gives 0x0102 = 258.
    std::optional<std::uint64_t> little_endian(std::size_t n) {
        auto piece = take(n);
        if (!piece)
            return std::nullopt;
        std::uint64_t v = 0;
        for (std::size_t i = n; i-- > 0;)
            v = (v << 8) | (*piece)[i];
        return v;
    }
    std::optional<std::string_view> line();

    // Stack; items below the innermost mark are out of reach.
    std::size_t floor() const { return marks_.empty() ? 0 : marks_.back(); }
    Status push(Value v);
    std::optional<Value> pop();
    std::optional<std::size_t> pop_mark();
    Status push_sequence(Value::Type type, std::size_t from);
    Status append_to_list(std::size_t from);
    Status put(std::optional<std::uint64_t> index);
    Status get(std::optional<std::uint64_t> index);

    // Takes the parser's result as it is, so a missing line and a malformed number both end here
    // as the same failure.
    Status push_number(Value::Type type, std::optional<double> v) {
        if (!v)
            return failure("invalid number");
        return push(number(type, *v));
    }
    Status step(std::uint8_t op);

    Bytes bytes_;
    std::size_t pos_ = 0;
    // A running total of pushes and memo stores, not the current size: popping gives nothing back.
    // Items moved into a sequence were counted when pushed, so the total bounds the sequences too.
    std::size_t values_ = 0;
    Document doc_;
    std::vector<Value> stack_;
    // Stack heights at the time of each open MARK, innermost last.
    std::vector<std::size_t> marks_;
    // Holds copies of values. A list's copy carries the same sequence index, so items appended
    // after the list was memoized are seen through the memo as well.
    std::unordered_map<std::uint64_t, Value> memo_;
};

// The newline is consumed but left out of the result, which is a view into the input and not a
// copy. Without a newline nothing is consumed.
std::optional<std::string_view> Reader::line() {
    const auto* start = bytes_.data() + pos_;
    const void* end = std::memchr(start, '\n', bytes_.size() - pos_);
    if (!end)
        return std::nullopt;
    std::size_t len = static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - start);
    pos_ += len + 1;
    return std::string_view(reinterpret_cast<const char*>(start), len);
}

Status Reader::push(Value v) {
    if (++values_ > kMaxValues)
        return failure("too many values");
    stack_.push_back(v);
    return true;
}

std::optional<Value> Reader::pop() {
    if (stack_.size() <= floor())
        return std::nullopt;
    Value v = stack_.back();
    stack_.pop_back();
    return v;
}

std::optional<std::size_t> Reader::pop_mark() {
    if (marks_.empty())
        return std::nullopt;
    std::size_t from = marks_.back();
    marks_.pop_back();
    return from;
}

// Replaces the stack items from `from` on by one list or tuple holding them.
Status Reader::push_sequence(Value::Type type, std::size_t from) {
    if (from > stack_.size())
        return failure("stack underflow");
    // Value::items is 32 bits wide, so the count is limited to keep the new index representable.
    if (doc_.sequences.size() >= std::numeric_limits<std::uint32_t>::max())
        return failure("too many lists");
    // The items are copied out before resize drops them from the stack; the new sequence is the
    // last one, hence the index size() - 1 below.
    doc_.sequences.emplace_back(stack_.begin() + static_cast<std::ptrdiff_t>(from), stack_.end());
    stack_.resize(from);
    return push(
        Value{.type = type, .items = static_cast<std::uint32_t>(doc_.sequences.size() - 1)});
}

// Moves the stack items from `from` on into the list just below them.
Status Reader::append_to_list(std::size_t from) {
    // The list and the items must all lie above the innermost mark.
    if (from <= floor() || from > stack_.size())
        return failure("stack underflow");
    const Value list = stack_[from - 1];
    if (list.type != Value::Type::List)
        return failure("append to a value that is not a list");
    auto& items = doc_.sequences[list.items];
    // The items come from the stack and never from the sequence being grown, so a list appended to
    // itself just gains a value with its own index.
    items.insert(items.end(), stack_.begin() + static_cast<std::ptrdiff_t>(from), stack_.end());
    stack_.resize(from);
    return true;
}

// Stores the top value without popping it. A repeated index replaces the earlier entry, yet still
// counts towards the limit.
Status Reader::put(std::optional<std::uint64_t> index) {
    if (!index || stack_.size() <= floor())
        return failure("invalid memo store");
    if (++values_ > kMaxValues)
        return failure("too many values");
    memo_[*index] = stack_.back();
    return true;
}

// A missing or unreadable index and one never stored give the same failure, so no entry is created
// by looking it up.
Status Reader::get(std::optional<std::uint64_t> index) {
    auto it = index ? memo_.find(*index) : memo_.end();
    if (it == memo_.end())
        return failure("missing memo entry");
    return push(it->second);
}

// Executes one opcode whose byte is already consumed. On success its operands are consumed too, so
// pos_ is at the next opcode; false is returned for STOP alone.
Status Reader::step(std::uint8_t op) {
    using T = Value::Type;
    switch (op) {
        case PROTO: {
            auto version = take(1);
            if (!version || (*version)[0] > kHighestProtocol)
                return failure("unsupported protocol");
            return true;
        }
        case FRAME: {
            auto size = little_endian(8);
            // The frame is only checked against the bytes left after its size field. Its contents
            // are not skipped: the main loop reads them as ordinary opcodes.
            if (!size || *size > bytes_.size() - pos_)
                return failure("frame past the end");
            return true;
        }
        case STOP: {
            auto root = pop();
            if (!root)
                return failure("stack underflow");
            doc_.root = *root;
            return false;
        }
        case MARK:
            // Marks are not counted in values_, but each costs one byte of input, so their number
            // cannot exceed the pickle's size.
            marks_.push_back(stack_.size());
            return true;
        case POP:
            if (!pop())
                return failure("stack underflow");
            return true;
        case POP_MARK: {
            auto from = pop_mark();
            if (!from)
                return failure("no mark");
            stack_.resize(*from);
            return true;
        }
        case DUP:
            if (stack_.size() <= floor())
                return failure("stack underflow");
            return push(stack_.back());
        case NONE:
            return push(Value{});
        case NEWTRUE:
            return push(number(T::Bool, 1));
        case NEWFALSE:
            return push(number(T::Bool, 0));
        case INT: {
            auto text = line();
            // The texts "00" and "01" are how the older protocols write False and True. They must
            // be tested first, since text_integer would read them as the integers 0 and 1.
            if (text && (*text == "00" || *text == "01"))
                return push(number(T::Bool, *text == "01"));
            return push_number(T::Int, text ? text_integer(*text) : std::nullopt);
        }
        case LONG: {
            auto text = line();
            // Python 2 longs end in L, as in "12L", which the integer parser would refuse.
            if (text && !text->empty() && text->back() == 'L')
                text->remove_suffix(1);
            return push_number(T::Int, text ? text_integer(*text) : std::nullopt);
        }
        case BININT: {
            auto v = little_endian(4);
            if (!v)
                return failure("truncated");
            // Narrowed to 32 bits and then made signed, so that FE FF FF FF becomes -2 and not
            // 4294967294.
            return push(number(T::Int, static_cast<std::int32_t>(static_cast<std::uint32_t>(*v))));
        }
        case BININT1:
        case BININT2: {
            auto v = little_endian(op == BININT1 ? 1 : 2);
            if (!v)
                return failure("truncated");
            // These short forms are unsigned: a single byte FF is 255.
            return push(number(T::Int, static_cast<double>(*v)));
        }
        case LONG1:
        case LONG4: {
            auto n = little_endian(op == LONG1 ? 1 : 4);
            // The four-byte length is a signed field, so a set top bit means a negative length and
            // not one above 2 GiB.
            if (n && op == LONG4 && (*n & 0x80000000u))
                return failure("negative length");
            auto digits = n ? take(*n) : std::nullopt;
            if (!digits)
                return failure("truncated");
            return push(number(T::Int, twos_complement(*digits)));
        }
        case FLOAT: {
            auto text = line();
            return push_number(T::Float, text ? text_float(*text) : std::nullopt);
        }
        case BINFLOAT: {
            auto piece = take(8);
            if (!piece)
                return failure("truncated");
            std::uint64_t bits = 0;
            for (std::uint8_t b : *piece)
                bits = (bits << 8) | b;  // big-endian
            return push(number(T::Float, std::bit_cast<double>(bits)));
        }
        case EMPTY_LIST:
            // Starting at the top of the stack gives an empty range, so the new sequence is empty
            // and no item is removed.
            return push_sequence(T::List, stack_.size());
        case EMPTY_TUPLE:
            return push_sequence(T::Tuple, stack_.size());
        case LIST:
        case TUPLE: {
            auto from = pop_mark();
            if (!from)
                return failure("no mark");
            return push_sequence(op == LIST ? T::List : T::Tuple, *from);
        }
        case TUPLE1:
        case TUPLE2:
        case TUPLE3: {
            // The three opcodes are consecutive: TUPLE2 gives 0x86 - 0x85 + 1 = 2 items.
            std::size_t n = op - TUPLE1 + 1u;
            // Adding n to the floor avoids subtracting from a stack with fewer than n items, which
            // would wrap.
            if (stack_.size() < floor() + n)
                return failure("stack underflow");
            return push_sequence(T::Tuple, stack_.size() - n);
        }
        case APPEND:
            // On an empty stack this wraps to the largest size_t, which append_to_list refuses as
            // lying beyond the stack.
            return append_to_list(stack_.size() - 1);
        case APPENDS: {
            // The mark has to go first, so that floor() means the enclosing mark and the list
            // under this one is within reach. With a stack of list, 1, 2 and a mark at 1, from is
            // 1 and the list is item 0.
            auto from = pop_mark();
            if (!from)
                return failure("no mark");
            return append_to_list(*from);
        }
        case PUT: {
            auto text = line();
            return put(text ? decimal_index(*text) : std::nullopt);
        }
        case BINPUT:
            return put(little_endian(1));
        case LONG_BINPUT:
            return put(little_endian(4));
        case MEMOIZE:
            // The index is implied: with entries 0, 1 and 2 stored, the next one is 3.
            return put(memo_.size());
        case GET: {
            auto text = line();
            return get(text ? decimal_index(*text) : std::nullopt);
        }
        case BINGET:
            return get(little_endian(1));
        case LONG_BINGET:
            return get(little_endian(4));
        default:
            return failure(fmt::format("unsupported opcode 0x{:02x}", op));
    }
}

std::expected<Document, DecodingError> Reader::run() {
    for (;;) {
        // Kept because step moves pos_ past the operands, while an error should name the byte
        // where the opcode stands.
        const std::size_t op_pos = pos_;
        auto op = take(1);
        auto status = op ? step((*op)[0]) : failure("truncated");
        if (!status)
            return std::unexpected(
                DecodingError(Kind::Pickle, fmt::format("{} at byte {}", status.error(), op_pos)));
        if (!*status)
            break;
    }
    if (pos_ != bytes_.size())
        return std::unexpected(
            DecodingError(Kind::TrailingData, fmt::format("{} bytes", bytes_.size() - pos_)));
    // doc_ is a member, so a plain return would copy all the sequences.
    return std::move(doc_);
}

}  // namespace

std::expected<Document, DecodingError> load(std::span<const std::uint8_t> bytes) {
    return Reader(bytes).run();
}

}  // namespace acq::pickle

// A reader of Python pickles (protocols 0 to 5) that accepts only plain values: None, bools,
// integers, floats, lists and tuples. Any other opcode, including every reference to a global
// (class, function, module), is refused, so reading a pickle never runs or names code.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "acq/calibration/decoding_error.hpp"

namespace acq::pickle {

struct Value {
    enum class Type : std::uint8_t { None, Bool, Int, Float, List, Tuple };

    Type type = Type::None;
    double number = 0;        // Bool, Int (rounded to double when large), Float
    std::uint32_t items = 0;  // List, Tuple: index into Document::sequences

    bool is_number() const {
        return type == Type::Bool || type == Type::Int || type == Type::Float;
    }
    bool is_sequence() const { return type == Type::List || type == Type::Tuple; }
};

// The unpickled value. Lists and tuples live in `sequences`, so values that the pickle shares
// (or that contain themselves) refer to one sequence instead of being copied.
struct Document {
    std::vector<std::vector<Value>> sequences;
    Value root;

    const std::vector<Value>& items(const Value& v) const { return sequences[v.items]; }
};

// Reads one pickle that must fill `bytes` exactly: Pickle for anything not accepted,
// TrailingData for bytes after its STOP opcode.
std::expected<Document, DecodingError> load(std::span<const std::uint8_t> bytes);

}  // namespace acq::pickle

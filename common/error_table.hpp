// The one form for an error type's facts: a table with one row per kind, in the kind's order,
// so that a kind's debug name, display text and any further fact (an HTTP status) stand on one
// line and cannot fall out of step with each other or with the enumeration.
//
//   enum class Kind { First, Last };
//   constexpr auto kRows = common::error_table<Kind::Last, common::ErrorFacts<Kind>>({
//       {Kind::First, "First", "the first failure"},
//       {Kind::Last, "Last", "the last failure"},
//   });
//   std::string_view display() const { return common::row_of(kRows, kind).display; }
//
// The table is checked at compile time: one row for each kind from 0 to `kLast`, in order.
// ErrorFacts is the row of an error type with no further fact; KindName the row of one whose
// display text is the kind's name; a type with further facts declares a row of its own.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace common {

template <class Kind>
struct ErrorFacts {
    Kind kind;
    std::string_view debug;
    std::string_view display;
};

template <class Kind>
struct KindName {
    Kind kind;
    std::string_view name;  // the debug form and the display text alike
};

// Builds a table whose rows are checked against the enumeration ending at `kLast`; a row out of
// order or a missing kind is a compile error ("error table rows are out of step with the kinds").
template <auto kLast, class Row, std::size_t N>
consteval std::array<Row, N> error_table(const Row (&rows)[N]) {
    static_assert(N == static_cast<std::size_t>(std::to_underlying(kLast)) + 1,
                  "an error table needs exactly one row per kind");
    std::array<Row, N> table{};
    for (std::size_t i = 0; i < N; ++i) {
        if (static_cast<std::size_t>(std::to_underlying(rows[i].kind)) != i) {
            throw "error table rows are out of step with the kinds";
        }
        table[i] = rows[i];
    }
    return table;
}

// The row of `kind`; the table's compile-time check guarantees it is there.
template <class Row, std::size_t N, class Kind>
constexpr const Row& row_of(const std::array<Row, N>& table, Kind kind) {
    return table[static_cast<std::size_t>(std::to_underlying(kind))];
}

}  // namespace common

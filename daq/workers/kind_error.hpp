// The shape of every worker error: a kind, whose name is both its debug form and its display
// text, taken from one checked table (`common/error_table.hpp`). A worker describes its error
// once:
//
//   struct StorageErrorFacts {
//       enum class Kind { InvalidPath };
//       static constexpr std::string_view kWorker = "Storage";  // WorkerError's debug form
//       static constexpr auto kRows =
//           common::error_table<Kind::InvalidPath, common::KindName<Kind>>({
//               {Kind::InvalidPath, "InvalidPath"},
//           });
//   };
//   using StorageWorkerError = KindError<StorageErrorFacts>;
#pragma once

#include <string_view>

#include "common/error_table.hpp"

namespace daq::workers {

template <class Facts>
struct [[nodiscard]] KindError {
    using Kind = typename Facts::Kind;
    static constexpr std::string_view kWorker = Facts::kWorker;

    Kind kind;

    KindError(Kind k) : kind(k) {}
    bool operator==(Kind k) const { return kind == k; }
    bool operator==(const KindError&) const = default;

    std::string_view debug() const { return common::row_of(Facts::kRows, kind).name; }
    std::string_view display() const { return common::row_of(Facts::kRows, kind).name; }
};

}  // namespace daq::workers

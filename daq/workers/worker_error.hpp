// The error of whichever worker failed, where a caller deals with more than one worker. The
// worker's own error is kept as it is, so callers decide on its kind, never on its text.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "daq/workers/answers.hpp"
#include "daq/workers/connection_commands.hpp"
#include "daq/workers/packager.hpp"
#include "daq/workers/storager.hpp"

namespace daq::workers {

struct [[nodiscard]] WorkerError {
    std::variant<connection::ConnectionWorkerError, packager::PackageWorkerError,
                 storager::StorageWorkerError, answers::AnswerWorkerError>
        inner;

    // True when the inner error is the worker error of this kind:
    // `error.is(connection::ConnectionWorkerError::Kind::NoConnection)`.
    template <class Kind>
    bool is(Kind kind) const {
        return std::visit(
            [kind](const auto& error) {
                if constexpr (std::same_as<typename std::decay_t<decltype(error)>::Kind, Kind>)
                    return error == kind;
                else
                    return false;
            },
            inner);
    }

    std::string_view display() const {
        return std::visit([](const auto& error) { return error.display(); }, inner);
    }
    // "Connection(SendFailed)", "Answer(ReceiveTimeout)", ...
    std::string debug() const {
        return std::visit(
            [](const auto& error) {
                using Error = std::decay_t<decltype(error)>;
                return fmt::format("{}({})", Error::kWorker, error.debug());
            },
            inner);
    }
};

}  // namespace daq::workers

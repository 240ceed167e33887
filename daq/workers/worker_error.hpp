// The error of whichever worker failed, where a caller deals with more than one worker.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace daq::workers {

struct WorkerError {
    enum class Kind { Connection, Package, Storage, Answer };

    Kind kind;
    std::string inner_debug;    // the worker error's variant name, e.g. "SendFailed"
    std::string inner_display;  // the worker error's display text

    // Wraps a worker's own error (any type with `display()` and `debug()`).
    template <class E>
    static WorkerError wrap(Kind kind, const E& error) {
        return {kind, std::string(error.debug()), std::string(error.display())};
    }

    static constexpr std::string_view kind_name(Kind kind) {
        switch (kind) {
            case Kind::Connection:
                return "Connection";
            case Kind::Package:
                return "Package";
            case Kind::Storage:
                return "Storage";
            case Kind::Answer:
                return "Answer";
        }
        return "Unknown";
    }

    std::string_view display() const { return inner_display; }
    // "Connection(SendFailed)", "Answer(ReceiveTimeout)", ...
    std::string debug() const { return fmt::format("{}({})", kind_name(kind), inner_debug); }
};

}  // namespace daq::workers

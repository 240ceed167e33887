// The server's subscriber: admits events through a `TargetFilter` and writes each one as a
// line to standard output (coloured unless told otherwise) and as a plain line to the rolling
// log file.
// Thread-safe: events may arrive from any thread; formatting happens on the logging thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "daq/logging/rolling_file_writer.hpp"
#include "daq/logging/target_filter.hpp"
#include "logging/log.hpp"

namespace logging {

class FilteredSubscriber : public Subscriber {
  public:
    FilteredSubscriber(TargetFilter filter, bool verbose_console, bool console_colour,
                       std::shared_ptr<RollingFileWriter> file)
        : filter_(std::move(filter)),
          verbose_console_(verbose_console),
          console_colour_(console_colour),
          file_(std::move(file)) {}

    bool enabled(Level level, std::string_view target) const override {
        return filter_.enabled(level, target);
    }
    void on_event(const Record& record) override;

    // The two line layouts, exposed for tests.
    static std::string console_line(const Record& record, bool verbose, bool colour);
    static std::string file_line(const Record& record);

  private:
    TargetFilter filter_;
    bool verbose_console_;
    bool console_colour_;
    std::shared_ptr<RollingFileWriter> file_;
    std::mutex console_mutex_;
};

}  // namespace logging

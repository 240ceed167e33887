// Process-wide logging installation: console and hourly files, filtered to the server's own
// targets. Installed once per process; the installed handler (with its file writer) is kept
// until the process ends.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "daq/logging/error.hpp"
#include "daq/logging/rolling_file_writer.hpp"

namespace logging {

// The environment variable from which the event filter is built.
inline constexpr const char* kLogLevelVariable = "_LOG_LEVEL";

struct LogHandler {
    std::shared_ptr<RollingFileWriter> writer_guard;  // empty until installed
    std::filesystem::path log_directory;
    bool daily = false;            // rotate daily instead of hourly
    bool debug = false;            // DEBUG instead of INFO
    bool verbose_console = false;  // thread id, source file and line on console lines
    bool console_colour = true;    // ANSI colour codes on console lines

    // Sets "_LOG_LEVEL" to "veskdaq_rs=<level>", builds the filter from it, opens the log file
    // and installs the subscriber. Fails with SetGlobalDefault when logging is already
    // installed (the new writer is discarded), CreateLogDirectory when the directory or file
    // cannot be created.
    static std::expected<void, Error> install(LogHandler settings);
};

// The user's local data directory: $XDG_DATA_HOME, else $HOME/.local/share.
std::optional<std::filesystem::path> local_data_directory();

// <local data directory>/Vesk Scientific/logs, hourly files, DEBUG, verbose coloured console.
std::expected<void, Error> setup_default_global_logging();

// Let a command-line front end choose INFO instead of DEBUG, and a console without colour (for
// output that is not a terminal), for the default installation.
void set_default_log_level_debug(bool debug);
void set_default_console_colour(bool colour);

// The installed handler, if any (the once-cell).
const LogHandler* installed_handler();

}  // namespace logging

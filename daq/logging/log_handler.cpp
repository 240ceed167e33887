/*
 * Installs logging once per process and keeps the result reachable until exit. install passes the
 * chosen level through the environment variable into a filter, opens the log file, registers a
 * subscriber that shares the writer, and only then publishes the handler. The default setup feeds
 * install from two atomic flags, which must be set before it runs to have an effect.
 */
#include "daq/logging/log_handler.hpp"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "daq/logging/filtered_subscriber.hpp"
#include "daq/logging/target_filter.hpp"

namespace logging {

namespace {

// The once-cell. Never destroyed: threads may log until the very end of the process; at exit
// the writer is flushed and stopped instead.
std::mutex install_mutex;
// Atomic because installed_handler and the exit hook read it without taking install_mutex.
std::atomic<LogHandler*> handler_cell{nullptr};
std::atomic<bool> default_debug{true};
std::atomic<bool> default_colour{true};

void flush_log_file_at_exit() {
    if (auto* handler = handler_cell.load(); handler && handler->writer_guard)
        handler->writer_guard->shutdown();
}

std::optional<std::filesystem::path> home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home);
    // Used when HOME is unset or empty; the entry's directory is copied into a path at once, since
    // getpwuid returns storage that later calls may overwrite.
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && *entry->pw_dir)
        return std::filesystem::path(entry->pw_dir);
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> local_data_directory() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        std::filesystem::path path(xdg);
        // A relative XDG_DATA_HOME is ignored, and the lookup goes on to the home directory.
        if (path.is_absolute())
            return path;
    }
    if (auto home = home_directory())
        return *home / ".local" / "share";
    return std::nullopt;
}

std::expected<void, Error> LogHandler::install(LogHandler settings) {
    // The setenv call replaces an existing value, so a level set in the environment beforehand
    // does not reach the filter.
    const std::string level = settings.debug ? "debug" : "info";
    ::setenv(kLogLevelVariable, ("veskdaq_rs=" + level).c_str(), 1);
    const char* directives = std::getenv(kLogLevelVariable);
    auto filter = TargetFilter::parse(directives ? directives : "");

    // Checked before the file is opened, so a repeated call never starts a second file.
    std::lock_guard lock(install_mutex);
    if (handler_cell.load())
        return std::unexpected(Error{Error::Kind::SetGlobalDefault, {}});
    // A failure here leaves handler_cell empty, so install can be called again, for example with
    // another directory.
    auto writer = RollingFileWriter::open(settings.log_directory, settings.daily);
    if (!writer)
        return std::unexpected(writer.error());
    std::shared_ptr<RollingFileWriter> shared_writer = std::move(*writer);

    auto subscriber = std::make_shared<FilteredSubscriber>(
        std::move(filter), settings.verbose_console, settings.console_colour, shared_writer);
    if (!install_subscriber(subscriber))
        return std::unexpected(Error{Error::Kind::SetGlobalDefault, {}});

    settings.writer_guard = std::move(shared_writer);
    // Stored only after the subscriber was accepted, so a non-null handler means logging is
    // installed and its writer_guard is set. The exit hook is registered once, because later calls
    // stop at the check above.
    handler_cell.store(new LogHandler(std::move(settings)));
    std::atexit(flush_log_file_at_exit);
    return {};
}

std::expected<void, Error> setup_default_global_logging() {
    auto data = local_data_directory();
    if (!data)
        return std::unexpected(Error{Error::Kind::NoDefaultDirectory, {}});
    return LogHandler::install(LogHandler{.writer_guard = nullptr,
                                          .log_directory = *data / "Vesk Scientific" / "logs",
                                          .daily = false,
                                          .debug = default_debug.load(),
                                          .verbose_console = true,
                                          .console_colour = default_colour.load()});
}

void set_default_log_level_debug(bool debug) {
    default_debug.store(debug);
}

void set_default_console_colour(bool colour) {
    default_colour.store(colour);
}

const LogHandler* installed_handler() {
    return handler_cell;
}

}  // namespace logging

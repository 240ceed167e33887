/*
 * Turns a log record into one console line and one plain file line, on the thread that logged it.
 * on_event does no filtering itself: it builds the console text, writes it to standard output
 * under the console mutex, then hands a separately built line to the rolling writer if there is
 * one. Both layouts draw on the same helpers for time, level, spans and message, so changing a
 * helper changes both outputs.
 */
#include "daq/logging/filtered_subscriber.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

namespace logging {

namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error:
            return "\x1b[31m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Debug:
            return "\x1b[34m";
    }
    return "";
}

// "2024-05-01T13:00:00.123456Z"
std::string utc_timestamp() {
    // One clock reading supplies both parts, so seconds and fraction belong together. The fraction
    // is zero-padded to six digits: 1234 microseconds print as .001234.
    auto now = std::chrono::system_clock::now();
    auto seconds = std::chrono::system_clock::to_time_t(now);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch() %
                                                                        std::chrono::seconds(1))
                      .count();
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
}

// Small stable numbers for threads, as ThreadId(n).
unsigned thread_number() {
    // The counter is shared but the number is kept per thread, taken on a thread's first call.
    // Numbers therefore start at 1 and follow the order of first use, not the system's thread ids.
    static std::atomic<unsigned> next{1};
    thread_local unsigned number = next++;
    return number;
}

void append_fields(std::string& out, const std::vector<Field>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i)
        fmt::format_to(std::back_inserter(out), "{}{}={}", i ? " " : "", fields[i].name,
                       fields[i].value);
}

// "outer{a=1}:inner{b=2}: ", outermost first.
std::string span_context(const SpanData* span, bool colour) {
    // Parent links lead from the inner span outwards, so the chain is collected first and then
    // walked backwards. A null span leaves the result empty, without even the trailing space.
    std::vector<const SpanData*> chain;
    for (; span; span = span->parent.get())
        chain.push_back(span);
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (colour)
            out += kBold;
        out += (*it)->name;
        if (!(*it)->fields.empty()) {
            out += '{';
            if (colour)
                out += kReset;
            // Bold is switched off around the fields, so only the name and the braces stand out.
            append_fields(out, (*it)->fields);
            if (colour)
                out += kBold;
            out += '}';
        }
        if (colour)
            out += kReset;
        out += ':';
    }
    if (!out.empty())
        out += ' ';
    return out;
}

std::string message_and_fields(const Record& record) {
    std::string out(record.message);
    if (!record.fields.empty()) {
        if (!out.empty())
            out += ' ';
        append_fields(out, record.fields);
    }
    return out;
}

// Source paths relative to the project root, which is where this file's own path ends.
std::string_view project_relative(const char* file) {
    // The literal below must match this file's place in the project. If __FILE__ is
    // "/src/daq/logging/filtered_subscriber.cpp", root is 5 and "/src/daq/util/a.cpp" becomes
    // "daq/util/a.cpp"; a path with another prefix is returned whole.
    static const std::string_view own = __FILE__;
    static const std::size_t root =
        own.size() - std::string_view("daq/logging/filtered_subscriber.cpp").size();
    std::string_view path(file);
    if (path.size() > root && path.substr(0, root) == own.substr(0, root))
        path.remove_prefix(root);
    return path;
}

std::string padded_level(Level level) {
    return fmt::format("{:>5}", level_name(level));
}

}  // namespace

std::string FilteredSubscriber::console_line(const Record& record, bool verbose, bool colour) {
    // Without colour every escape sequence is left out; the text is the same.
    const std::string_view dim = colour ? kDim : "";
    const std::string_view reset = colour ? kReset : "";
    const std::string_view level = colour ? level_colour(record.level) : "";
    std::string line = fmt::format("{}{}{} {}{}{} ", dim, utc_timestamp(), reset, level,
                                   padded_level(record.level), reset);
    if (verbose)
        fmt::format_to(std::back_inserter(line), "{}ThreadId({:02}){} ", dim, thread_number(),
                       reset);
    line += span_context(record.span, colour);
    fmt::format_to(std::back_inserter(line), "{}{}:{} ", dim, record.target, reset);
    if (verbose && record.file && *record.file)
        fmt::format_to(std::back_inserter(line), "{}{}:{}:{} ", dim, project_relative(record.file),
                       record.line, reset);
    line += message_and_fields(record);
    return line;
}

std::string FilteredSubscriber::file_line(const Record& record) {
    return fmt::format("{} {} {}{}: {}", utc_timestamp(), padded_level(record.level),
                       span_context(record.span, false), record.target, message_and_fields(record));
}

void FilteredSubscriber::on_event(const Record& record) {
    auto console = console_line(record, verbose_console_, console_colour_);
    console += '\n';
    {
        // Formatting is already done, so the lock covers just the write and flush, which keeps
        // lines from different threads whole.
        std::lock_guard lock(console_mutex_);
        std::fwrite(console.data(), 1, console.size(), stdout);
        std::fflush(stdout);
    }
    // The file line reads the clock again, so its timestamp can be slightly later than the
    // console's. The writer's result is ignored: a line dropped on a full queue does not hold up
    // the caller.
    if (file_)
        file_->write(file_line(record));
}

}  // namespace logging

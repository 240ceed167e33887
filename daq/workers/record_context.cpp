/*
 * Builds bounded JSON entries from board commands and shares them, with the connection and data
 * format, between threads. A command passes through RecordContext to the CommandLog that is
 * current at that moment, which trims it, stamps it and appends it. Two kinds of mutex are
 * involved: the context's guards which log is current, and each log's own guards its entries.
 * Readers get copies, or shared ownership of a log, so a log outlives its period for as long as
 * someone holds it.
 */
#include "daq/workers/record_context.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <boost/json/object.hpp>

#include <chrono>

namespace daq::workers {

namespace {

// The texts up to kMaxRecordedCommandHex digits in all, starting from `used`; how many were
// left out.
std::uint64_t keep_bounded(const std::vector<std::string>& texts, std::size_t& used,
                           boost::json::array& kept) {
    std::uint64_t omitted = 0;
    for (const auto& text : texts) {
        // A text is kept whole or not at all, and the loop goes on after one that doesn't fit:
        // with 200 digits used, a text of 100 is left out, but a following one of 56 still fits
        // and makes 256.
        if (used + text.size() > kMaxRecordedCommandHex) {
            ++omitted;
            continue;
        }
        used += text.size();
        kept.emplace_back(text);
    }
    return omitted;
}

}  // namespace

std::string utc_now_text() {
    // The cast to microseconds fixes the fraction that %S prints at six digits, whatever the
    // clock's own resolution.
    const auto now =
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", now);
}

void CommandLog::add(const BoardCommand& command) {
    boost::json::object entry;
    entry["time"] = utc_now_text();
    entry["client"] = command.client;
    entry["token"] = command.token;
    entry["kind"] = command.read ? "read" : "write";
    // Shared by both calls below, so packages take their room first and answers get what is left
    // of it.
    std::size_t used = 0;
    boost::json::array packages, answers;
    const std::uint64_t packages_omitted = keep_bounded(command.packages, used, packages);
    const std::uint64_t answers_omitted = keep_bounded(command.answers, used, answers);
    entry["packages"] = std::move(packages);
    entry["answers"] = std::move(answers);
    // The key is absent when nothing was left out, so its absence means zero.
    if (packages_omitted > 0)
        entry["packages_omitted"] = packages_omitted;
    if (answers_omitted > 0)
        entry["answers_omitted"] = answers_omitted;
    // Locked only now, so formatting and copying hold up no other thread; concurrent entries may
    // therefore be appended slightly out of time order.
    std::lock_guard lock(mutex_);
    if (kept_.size() >= kMaxRecordedCommands) {
        ++omitted_;
        return;
    }
    kept_.push_back(std::move(entry));
}

std::pair<boost::json::array, std::uint64_t> CommandLog::snapshot() const {
    std::lock_guard lock(mutex_);
    // Both are copied under one lock, so the count matches the array.
    return {kept_, omitted_};
}

void RecordContext::set_connection(boost::json::value description) {
    std::lock_guard lock(mutex_);
    connection_ = std::move(description);
}

boost::json::value RecordContext::connection() const {
    std::lock_guard lock(mutex_);
    return connection_;
}

void RecordContext::set_data_format(boost::json::value format) {
    std::lock_guard lock(mutex_);
    data_format_ = std::move(format);
}

boost::json::value RecordContext::data_format() const {
    std::lock_guard lock(mutex_);
    return data_format_;
}

std::shared_ptr<CommandLog> RecordContext::begin_period(const PipelineCounts& counts_at_start) {
    auto log = std::make_shared<CommandLog>(counts_at_start);
    std::lock_guard lock(mutex_);
    current_ = log;
    return log;
}

std::shared_ptr<CommandLog> RecordContext::current_period() {
    std::lock_guard lock(mutex_);
    if (!current_)
        current_ = std::make_shared<CommandLog>();
    return current_;
}

void RecordContext::end_period(const std::shared_ptr<CommandLog>& log) {
    std::lock_guard lock(mutex_);
    // Ending an older period late leaves a newer one running.
    if (current_ == log)
        current_.reset();
}

void RecordContext::add_board_command(const BoardCommand& command) {
    std::shared_ptr<CommandLog> log;
    {
        std::lock_guard lock(mutex_);
        // The pointer is copied so that the append runs without the context's lock; a command
        // caught here while its period ends still lands in that period's log.
        log = current_;
    }
    if (log)
        log->add(command);
}

}  // namespace daq::workers

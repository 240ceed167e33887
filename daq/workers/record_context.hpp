// What the record of a recording needs to know that only the HTTP side sees: the board
// connection, the data format, and the register writes and reads made while recording. The
// endpoints note them here; the storager thread of the current output reads them each time it
// writes the acquisition's record (acquisition_record.hpp).
// Thread-safe: one mutex, held for a copy or an append.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daq/workers/pipeline_stats.hpp"

namespace daq::workers {

// Together with kMaxRecordedPeriods these keep a record below about 40 MB, well within what
// the reader takes (kMaxRecordSize), however many commands a client sends.
// A period keeps this many board commands; those after them are only counted.
inline constexpr std::size_t kMaxRecordedCommands = 1000;
// Of one command, the packages and answers are kept up to this many hex digits in all; the rest
// are only counted.
inline constexpr std::size_t kMaxRecordedCommandHex = 256;

struct BoardCommand {
    std::string client;                 // the HTTP client's address, "127.0.0.1:50312"
    bool read = false;                  // a register read; else a write
    std::vector<std::string> packages;  // hex, as sent
    std::vector<std::string> answers;   // hex, as answered (reads only)
    std::string token = "-";            // the name of the client's token; "-" without tokens
};

// The board commands of one period, bounded, and the pipeline's counts when it began.
class CommandLog {
  public:
    CommandLog() = default;
    explicit CommandLog(const PipelineCounts& counts_at_start)
        : counts_at_start_(counts_at_start) {}

    // The counts the period's counters start from; none for a period begun outside the
    // storage worker's command loop.
    const std::optional<PipelineCounts>& counts_at_start() const { return counts_at_start_; }
    void add(const BoardCommand& command);
    // The commands kept, as the record lists them, and how many more were made.
    std::pair<boost::json::array, std::uint64_t> snapshot() const;

  private:
    const std::optional<PipelineCounts> counts_at_start_;
    mutable std::mutex mutex_;
    boost::json::array kept_;
    std::uint64_t omitted_ = 0;
};

class RecordContext {
  public:
    // The connection as GET /connection describes it; null without one.
    void set_connection(boost::json::value description);
    boost::json::value connection() const;
    // {"model", "events", "answers"}, the stop words in hex; null before one was set.
    void set_data_format(boost::json::value format);
    boost::json::value data_format() const;

    // The log of a new period, which board commands go to from now on. The storage worker's
    // command loop begins it when it chooses an output, before it answers, so that a command
    // sent right after the output was set is in it, and with the pipeline's counts taken
    // before events may flow to the output, so that its counters miss none of them.
    std::shared_ptr<CommandLog> begin_period(const PipelineCounts& counts_at_start);
    // The log of the period begun last and not ended; a new one when there is none.
    std::shared_ptr<CommandLog> current_period();
    // Board commands go nowhere once the period of `log` ended, unless another began since.
    void end_period(const std::shared_ptr<CommandLog>& log);
    // Notes a command in the current period's log, if a period is running.
    void add_board_command(const BoardCommand& command);

  private:
    mutable std::mutex mutex_;
    boost::json::value connection_;
    boost::json::value data_format_;
    std::shared_ptr<CommandLog> current_;
};

using SharedRecordContext = std::shared_ptr<RecordContext>;

inline SharedRecordContext make_record_context() {
    return std::make_shared<RecordContext>();
}

// Now in UTC as the record writes times: "2027-01-03T02:57:17.123456Z".
std::string utc_now_text();

}  // namespace daq::workers

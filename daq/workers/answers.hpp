// The answer worker: files the answers the package worker cuts from the board's stream, and
// reads registers for the board endpoints: stamps each read command with a fresh 16-bit id,
// writes it to the board and waits, for a limited time, for the answer carrying that id.
// It has no command channel; reads run on the requester's task.
// Thread-safe: clones may be used from any thread and share the store.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "daq/connection/connection.hpp"
#include "daq/util/channel.hpp"
#include "daq/workers/answers_store.hpp"
#include "daq/workers/kind_error.hpp"
#include "daq/workers/log_targets.hpp"

namespace daq::workers::answers {

// Register-read commands and their answers start with this byte.
inline constexpr std::uint8_t kRegisterReadMarker = 0xAD;

// Printed by variant name, both ways.
struct AnswerErrorFacts {
    enum class Kind { ReceiveTimeout, SendFailed };
    static constexpr std::string_view kWorker = "Answer";
    static constexpr auto kRows = common::error_table<Kind::SendFailed, common::KindName<Kind>>({
        {Kind::ReceiveTimeout, "ReceiveTimeout"},
        {Kind::SendFailed, "SendFailed"},
    });
};
using AnswerWorkerError = KindError<AnswerErrorFacts>;

// Ids of register reads: 1 to 65535, cyclically, never 0. Starts at 1.
inline std::atomic<std::uint16_t> read_id_counter{1};

std::uint16_t next_command_id();

// Bytes 4-5 (big-endian) of an answer of at least 6 bytes starting with 0xAD, else 0.
std::uint16_t answer_key(std::span<const std::uint8_t> answer);

struct StampedCommand {
    Bytes bytes;        // the command as it goes to the board
    std::uint16_t key;  // the key its answer is filed under
};

// Draws a fresh id; a command of at least 4 bytes starting with 0xAD carries it in bytes 2-3
// (big-endian) and waits for it, any other command goes out unchanged and waits on key 0.
StampedCommand stamp_command(Bytes command);

// Writes one command to the board; false on failure.
using CommandWriter = std::function<boost::asio::awaitable<bool>(Bytes)>;

// The writer for `connection`.
CommandWriter write_to(Connection connection);

// Files every answer arriving on `answers_rx` until the channel closes.
boost::asio::awaitable<void> run_answer_filing_loop(util::Receiver<Bytes> answers_rx,
                                                    Answers answers);

class AnswerWorker {
  public:
    using Duration = std::chrono::steady_clock::duration;
    using ReadResult = std::expected<Bytes, AnswerWorkerError>;
    using ReadAllResult = std::expected<std::vector<Bytes>, AnswerWorkerError>;

    AnswerWorker(util::Receiver<Bytes> answers_rx, Answers answers);

    // Spawns the filing loop as a task of its own and returns at once.
    boost::asio::awaitable<void> start() const;

    boost::asio::awaitable<std::expected<void, AnswerWorkerError>> send_command(
        Connection connection, Bytes bytes) const;

    // The answer to `command`, waited for at most `limit` after the command was written.
    boost::asio::awaitable<ReadResult> read_with_timeout(Connection connection, Bytes command,
                                                         Duration limit) const;
    boost::asio::awaitable<ReadResult> read_with_timeout(CommandWriter write, Bytes command,
                                                         Duration limit) const;

    // The answers in command order, or the error of the first command (in list order) that
    // failed. Commands are written in list order; all answers are awaited together.
    boost::asio::awaitable<ReadAllResult> read_all(Connection connection,
                                                   std::vector<Bytes> commands,
                                                   Duration limit) const;
    boost::asio::awaitable<ReadAllResult> read_all(CommandWriter write, std::vector<Bytes> commands,
                                                   Duration limit) const;

    // Empties the store.
    void reset() const { answers_.clear(); }

    const Answers& answers() const { return answers_; }

  private:
    util::Receiver<Bytes> answers_rx_;
    Answers answers_;
};

}  // namespace daq::workers::answers

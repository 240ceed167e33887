/*
 * Pairs register-read answers with their commands by a 16-bit id. A read stamps its command with a
 * fresh id, registers a wait under it in the shared Answers, writes the command and then waits
 * until its deadline. The loop spawned by start() takes answers off the channel and files them
 * under the id they carry, so reads depend on it running. Key 0 stands for no id.
 */
#include "daq/workers/answers.hpp"

#include <boost/asio/this_coro.hpp>

#include <optional>

#include "daq/util/task.hpp"
#include "logging/log.hpp"

namespace daq::workers::answers {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Kind = AnswerWorkerError::Kind;

// Skips 0, which the counter reaches again after 65535, because 0 is the key of messages without
// an id. Relaxed order suffices: the atomic increment alone keeps concurrent callers apart.
std::uint16_t next_command_id() {
    for (;;) {
        const std::uint16_t id = read_id_counter.fetch_add(1, std::memory_order_relaxed);
        if (id != 0)
            return id;
    }
}

// Reads the id from bytes 4 and 5, high byte first: 0x12 and 0x34 give 0x1234. An answer that is
// too short or has another marker gets key 0.
std::uint16_t answer_key(std::span<const std::uint8_t> answer) {
    if (answer.size() < 6 || answer[0] != kRegisterReadMarker)
        return 0;
    return static_cast<std::uint16_t>(answer[4] << 8 | answer[5]);
}

// Writes the id into bytes 2 and 3, high byte first, so 0x1234 becomes 0x12, 0x34; answer_key
// expects it two bytes further on. A command that is too short or no register read goes out
// unchanged with key 0, though an id is still used up.
StampedCommand stamp_command(Bytes command) {
    const std::uint16_t id = next_command_id();
    if (command.size() < 4 || command[0] != kRegisterReadMarker)
        return {std::move(command), 0};
    command[2] = static_cast<std::uint8_t>(id >> 8);
    command[3] = static_cast<std::uint8_t>(id);
    return {std::move(command), id};
}

namespace {

asio::awaitable<bool> send_on(Connection connection, Bytes bytes) {
    auto sending = connection.send(bytes);
    auto sent = co_await std::move(sending);
    co_return sent.has_value();
}

// A read whose command is out: the wait for its answer and the time it may take.
struct PendingRead {
    std::optional<AnswerWait> wait;  // none when the command could not be written
    Clock::time_point deadline;
};

asio::awaitable<PendingRead> start_read(const Answers& answers, const CommandWriter& write,
                                        Bytes command, AnswerWorker::Duration limit) {
    StampedCommand stamped = stamp_command(std::move(command));
    // Registered before the command goes out, so the answer cannot come too early.
    AnswerWait wait = answers.expect(stamped.key);
    auto writing = write(std::move(stamped.bytes));
    if (!co_await std::move(writing))
        co_return PendingRead{std::nullopt, {}};
    // The limit counts from the end of the write, so a slow send does not shorten the time left
    // for the answer.
    co_return PendingRead{std::move(wait), Clock::now() + limit};
}

asio::awaitable<AnswerWorker::ReadResult> finish_read(PendingRead& read) {
    // An absent wait is how start_read reports a failed write; it ends at once, without using the
    // time limit.
    if (!read.wait)
        co_return std::unexpected(Kind::SendFailed);
    auto waiting = read.wait->wait_until(read.deadline);
    auto answer = co_await std::move(waiting);
    if (!answer)
        co_return std::unexpected(Kind::ReceiveTimeout);
    co_return std::move(*answer);
}

}  // namespace

CommandWriter write_to(Connection connection) {
    // The writer holds its own connection object, so read_all can call it once per command.
    return [connection](Bytes bytes) { return send_on(connection, std::move(bytes)); };
}

asio::awaitable<void> run_answer_filing_loop(util::Receiver<Bytes> answers_rx, Answers answers) {
    for (;;) {
        auto answer = co_await answers_rx.receive();
        if (!answer) {
            if (answer.error() == util::ChannelError::Disconnected)
                VLOG_DEBUG(kAnswersTarget, "Stopping answer worker due to dropped channel");
            co_return;
        }
        // Taken in its own statement because the next one moves the answer away; within one call
        // the order of evaluating the arguments is not fixed.
        const std::uint16_t key = answer_key(*answer);
        answers.insert(key, std::move(*answer));
    }
}

AnswerWorker::AnswerWorker(util::Receiver<Bytes> answers_rx, Answers answers)
    : answers_rx_(std::move(answers_rx)), answers_(std::move(answers)) {}

// Returns once the loop is spawned, not when it ends. The loop receives the channel and the
// answers by value, so it does not refer back to this object.
asio::awaitable<void> AnswerWorker::start() const {
    auto executor = co_await asio::this_coro::executor;
    // The handle is released: the loop ends when the answers channel closes.
    (void)util::spawn_task(executor, run_answer_filing_loop(answers_rx_, answers_),
                           "run_answer_filing_loop");
}

// Reports only whether the bytes were written; no id is stamped and no answer is awaited.
asio::awaitable<std::expected<void, AnswerWorkerError>> AnswerWorker::send_command(
    Connection connection, Bytes bytes) const {
    auto sending = send_on(std::move(connection), std::move(bytes));
    if (!co_await std::move(sending))
        co_return std::unexpected(Kind::SendFailed);
    co_return std::expected<void, AnswerWorkerError>{};
}

asio::awaitable<AnswerWorker::ReadResult> AnswerWorker::read_with_timeout(Connection connection,
                                                                          Bytes command,
                                                                          Duration limit) const {
    auto reading = read_with_timeout(write_to(std::move(connection)), std::move(command), limit);
    auto result = co_await std::move(reading);
    co_return result;
}

asio::awaitable<AnswerWorker::ReadResult> AnswerWorker::read_with_timeout(CommandWriter write,
                                                                          Bytes command,
                                                                          Duration limit) const {
    // start_read takes `write` by reference, which holds because this coroutine's frame keeps it
    // alive until the await is over.
    auto starting = start_read(answers_, write, std::move(command), limit);
    PendingRead read = co_await std::move(starting);
    auto finishing = finish_read(read);
    auto result = co_await std::move(finishing);
    co_return result;
}

asio::awaitable<AnswerWorker::ReadAllResult> AnswerWorker::read_all(Connection connection,
                                                                    std::vector<Bytes> commands,
                                                                    Duration limit) const {
    auto reading = read_all(write_to(std::move(connection)), std::move(commands), limit);
    auto result = co_await std::move(reading);
    co_return result;
}

// Every wait is registered when its command goes out and has its own deadline from then, so
// taking the answers one after the other is waiting for all of them together.
asio::awaitable<AnswerWorker::ReadAllResult> AnswerWorker::read_all(CommandWriter write,
                                                                    std::vector<Bytes> commands,
                                                                    Duration limit) const {
    std::vector<PendingRead> reads;
    reads.reserve(commands.size());
    // Commands go out one at a time, in order. A failed write is kept as a read without a wait,
    // and the commands after it are still sent.
    for (Bytes& command : commands) {
        auto starting = start_read(answers_, write, std::move(command), limit);
        PendingRead read = co_await std::move(starting);
        reads.push_back(std::move(read));
    }
    std::vector<Bytes> answers;
    std::optional<AnswerWorkerError> first_error;
    // With a limit of 500 ms and writes ending at 0, 10 and 20 ms, the deadlines are 500, 510 and
    // 520 ms, so three missing answers cost about 520 ms, not 1500. After a failure the remaining
    // reads are still finished.
    for (PendingRead& read : reads) {
        auto finishing = finish_read(read);
        auto answer = co_await std::move(finishing);
        if (answer)
            answers.push_back(std::move(*answer));
        else if (!first_error)
            first_error = answer.error();
    }
    // One failure discards the answers that did arrive, and the earliest error in command order is
    // returned. On success the answers stand in command order; no commands give an empty list.
    if (first_error)
        co_return std::unexpected(*first_error);
    co_return answers;
}

}  // namespace daq::workers::answers

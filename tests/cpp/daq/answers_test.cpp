#include "daq/workers/answers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <condition_variable>
#include <mutex>

#include "daq/workers/answers_store.hpp"
#include "pipeline_support.hpp"
#include "support/log_capture.hpp"

namespace {

namespace asio = boost::asio;
using daq::workers::answers::Answers;
using daq::workers::answers::AnswerWorker;
using daq::workers::answers::BoundedHashMap;
using daq::workers::answers::Bytes;
using daq::workers::answers::CommandWriter;
using daq::workers::answers::next_command_id;
using daq::workers::answers::read_id_counter;
using Kind = daq::workers::answers::AnswerWorkerError::Kind;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs first: nothing in this process has drawn an id yet.
TEST(CommandIds, TheFirstIsOneAndZeroIsSkippedOnWrapAround) {
    EXPECT_EQ(next_command_id(), 1);
    EXPECT_EQ(next_command_id(), 2);
    read_id_counter.store(65534);
    EXPECT_EQ(next_command_id(), 65534);
    EXPECT_EQ(next_command_id(), 65535);
    EXPECT_EQ(next_command_id(), 1);
}

TEST(CommandIds, ReadCommandsCarryTheDrawnIdOthersGoOutUnchanged) {
    read_id_counter.store(0x1234);
    auto stamped = daq::workers::answers::stamp_command({0xAD, 0x01, 0xFF, 0xFF, 0x00});
    EXPECT_EQ(stamped.bytes, (Bytes{0xAD, 0x01, 0x12, 0x34, 0x00}));
    EXPECT_EQ(stamped.key, 0x1234);
    auto plain = daq::workers::answers::stamp_command({0x01, 0x02, 0x03, 0x04});
    EXPECT_EQ(plain.bytes, (Bytes{0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(plain.key, 0);
    auto short_read = daq::workers::answers::stamp_command({0xAD, 0x01, 0x02});
    EXPECT_EQ(short_read.bytes, (Bytes{0xAD, 0x01, 0x02}));
    EXPECT_EQ(short_read.key, 0);
    EXPECT_EQ(next_command_id(), 0x1237);  // an id was drawn for each
}

TEST(AnswerKey, ReadAnswersByTheirIdOthersUnderZero) {
    const std::pair<Bytes, std::uint16_t> cases[] = {
        {{0xAD, 0x00, 0x00, 0x00, 0x12, 0x34, 0x55}, 0x1234},
        {{0xAD, 0x00, 0x00, 0x00, 0xFF, 0xFE}, 0xFFFE},
        {{0xAD, 0x00, 0x00, 0x12, 0x34}, 0},
        {{0xAC, 0x00, 0x00, 0x00, 0x12, 0x34}, 0},
        {{}, 0},
    };
    for (const auto& [answer, key] : cases)
        EXPECT_EQ(daq::workers::answers::answer_key(answer), key);
}

TEST(BoundedHashMap, EvictsTheOldestAndRefreshesReinsertedKeys) {
    BoundedHashMap map(128);
    for (std::uint16_t key = 1; key <= 128; ++key)
        map.insert(key, Bytes{static_cast<std::uint8_t>(key)});
    // Re-inserting a held key evicts nothing and makes it the newest.
    map.insert(1, Bytes{99});
    EXPECT_EQ(map.len(), 128u);
    EXPECT_EQ(map.order().front(), 1);
    EXPECT_EQ(map.order().back(), 2);
    // The 129th distinct key evicts the one inserted longest ago.
    map.insert(500, Bytes{5});
    EXPECT_EQ(map.len(), 128u);
    EXPECT_FALSE(map.contains_key(2));
    EXPECT_TRUE(map.contains_key(1));
    EXPECT_EQ(map.remove(1), Bytes{99});
    EXPECT_EQ(map.remove(1), std::nullopt);
    EXPECT_EQ(map.order().size(), 127u);
    EXPECT_EQ(map.order().front(), 500);
    map.clear();
    EXPECT_EQ(map.len(), 0u);
    EXPECT_TRUE(map.order().empty());
}

// The answer worker on a running runtime, with a board played by the test: the writer records
// each command and the test files answers as the package worker would.
class AnswerWorkerTest : public ::testing::Test {
  protected:
    AnswerWorkerTest() {
        auto [answers_tx, answers_rx] = daq::util::make_channel<Bytes>();
        answers_tx_ = std::move(answers_tx);
        worker_.emplace(std::move(answers_rx), Answers());
        runtime_.sync(worker_->start());
    }
    ~AnswerWorkerTest() override { log_->uninstall(); }

    // A writer that answers each read command with `reply(command)` unless it gives nothing.
    CommandWriter board(std::function<std::optional<Bytes>(const Bytes&)> reply) {
        return [this, reply](Bytes command) -> asio::awaitable<bool> {
            {
                std::lock_guard lock(mutex_);
                written_.push_back(command);
            }
            written_cv_.notify_all();
            if (auto answer = reply(command))
                answers_tx_.send(std::move(*answer));
            co_return true;
        };
    }
    static std::optional<Bytes> echo_id(const Bytes& command) {
        return Bytes{0xAD, 0x00, 0x00, 0x00, command[2], command[3], command[1]};
    }

    std::shared_ptr<testing_support::LogCapture> log_ = testing_support::LogCapture::install();
    pipeline_support::Runtime runtime_;
    daq::util::Sender<Bytes> answers_tx_;
    std::optional<AnswerWorker> worker_;
    // True once `count` commands were written, within a second.
    bool wait_written(std::size_t count) {
        std::unique_lock lock(mutex_);
        return written_cv_.wait_for(lock, 1s, [&] { return written_.size() >= count; });
    }

    std::mutex mutex_;
    std::condition_variable written_cv_;
    std::vector<Bytes> written_;
};

TEST_F(AnswerWorkerTest, AReadGetsTheAnswerCarryingItsId) {
    auto answer = runtime_.sync(
        worker_->read_with_timeout(board(echo_id), Bytes{0xAD, 0x07, 0xFF, 0xFF}, 1s));
    ASSERT_TRUE(answer);
    ASSERT_EQ(written_.size(), 1u);
    EXPECT_EQ(*answer, (Bytes{0xAD, 0, 0, 0, written_[0][2], written_[0][3], 0x07}));
    EXPECT_EQ(worker_->answers().len(), 0u);
}

TEST_F(AnswerWorkerTest, AStaleAnswerUnderTheKeyIsDiscarded) {
    read_id_counter.store(0x2000);
    worker_->answers().insert(0x2000, Bytes{0xAD, 0, 0, 0, 0x20, 0x00, 0xEE});
    auto silent = board([](const Bytes&) { return std::nullopt; });
    auto answer =
        runtime_.sync(worker_->read_with_timeout(silent, Bytes{0xAD, 0x07, 0xFF, 0xFF}, 30ms));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), Kind::ReceiveTimeout);
    EXPECT_FALSE(worker_->answers().contains_key(0x2000));
}

TEST_F(AnswerWorkerTest, ReadAllAnswersInCommandOrderWhateverTheArrivalOrder) {
    // The board answers the first two commands only after the third arrived, in reverse.
    std::vector<Bytes> held;
    auto late_board = [&](Bytes command) -> asio::awaitable<bool> {
        written_.push_back(command);
        held.insert(held.begin(), *echo_id(command));
        if (held.size() == 3)
            for (Bytes& answer : held)
                answers_tx_.send(std::move(answer));
        co_return true;
    };
    const std::vector<Bytes> commands = {{0xAD, 1, 0, 0}, {0xAD, 2, 0, 0}, {0xAD, 3, 0, 0}};
    auto answers = runtime_.sync(worker_->read_all(late_board, commands, 1s));
    ASSERT_TRUE(answers);
    ASSERT_EQ(answers->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(written_[i][1], i + 1);  // written in list order
        EXPECT_EQ((*answers)[i].back(), i + 1);
    }
}

TEST_F(AnswerWorkerTest, ReadAllGivesTheFirstFailureInListOrder) {
    auto start = Clock::now();
    auto unanswered = runtime_.sync(worker_->read_all(
        board([](const Bytes&) { return std::nullopt; }), {Bytes{0xAD, 1, 0, 0}}, 50ms));
    const auto waited = Clock::now() - start;
    ASSERT_FALSE(unanswered);
    EXPECT_EQ(unanswered.error(), Kind::ReceiveTimeout);
    EXPECT_GE(waited, 50ms);
    EXPECT_LT(waited, 1s);

    // The first command times out, the second cannot be written, the third is answered.
    int calls = 0;
    auto flaky = [&](Bytes command) -> asio::awaitable<bool> {
        ++calls;
        if (calls == 2)
            co_return false;
        if (calls == 3)
            answers_tx_.send(*echo_id(command));
        co_return true;
    };
    const std::vector<Bytes> commands = {{0xAD, 1, 0, 0}, {0xAD, 2, 0, 0}, {0xAD, 3, 0, 0}};
    auto first_fails = runtime_.sync(worker_->read_all(flaky, commands, 30ms));
    ASSERT_FALSE(first_fails);
    EXPECT_EQ(first_fails.error(), Kind::ReceiveTimeout);
    calls = 1;  // now the first command is the one that cannot be written
    auto send_fails = runtime_.sync(worker_->read_all(flaky, commands, 30ms));
    ASSERT_FALSE(send_fails);
    EXPECT_EQ(send_fails.error(), Kind::SendFailed);
}

TEST_F(AnswerWorkerTest, ReadsWithoutIdShareKeyZeroWithoutFailingHard) {
    // Two reads of commands without id wait on key 0; one answer satisfies the earlier one.
    auto silent = board([](const Bytes&) { return std::nullopt; });
    auto first =
        asio::co_spawn(runtime_.executor(),
                       worker_->read_with_timeout(silent, Bytes{1, 2, 3, 4}, 1s), asio::use_future);
    ASSERT_TRUE(wait_written(1));
    auto second = asio::co_spawn(runtime_.executor(),
                                 worker_->read_with_timeout(silent, Bytes{5, 6, 7, 8}, 100ms),
                                 asio::use_future);
    ASSERT_TRUE(wait_written(2));
    answers_tx_.send(Bytes{0x42});
    EXPECT_EQ(first.get(), Bytes{0x42});
    auto late = second.get();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), Kind::ReceiveTimeout);
}

TEST_F(AnswerWorkerTest, ResetEmptiesTheStoreAndTheLoopEndsWithItsChannel) {
    worker_->answers().insert(9, Bytes{0xAD, 0, 0, 0, 0, 9});
    worker_->answers().insert(0, Bytes{7});
    worker_->reset();
    EXPECT_EQ(worker_->answers().len(), 0u);
    // An answer filed before a wait for its key starts is found by wait_answer.
    answers_tx_.send(Bytes{0xAD, 0, 0, 0, 0, 9});
    EXPECT_EQ(runtime_.sync(worker_->answers().wait_answer(9)), (Bytes{0xAD, 0, 0, 0, 0, 9}));
    answers_tx_.reset();
    EXPECT_TRUE(
        log_->wait_for(logging::Level::Debug, "Stopping answer worker due to dropped channel"));
}

// A real board link: the read command travels over loopback UDP to a board socket, which
// answers through the answers channel as the package worker would.
TEST_F(AnswerWorkerTest, ReadOverAUdpConnection) {
    asio::io_context board_io;
    asio::ip::udp::socket board_socket(board_io, {asio::ip::make_address("127.0.0.1"), 0});
    auto socket =
        daq::bind_udp_socket(runtime_.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(socket);
    (*socket)->connect(board_socket.local_endpoint());
    daq::Connection connection{daq::UdpConnection(*socket)};
    std::thread board_thread([&] {
        std::uint8_t command[64];
        asio::ip::udp::endpoint from;
        const std::size_t size = board_socket.receive_from(asio::buffer(command), from);
        if (size >= 4)
            answers_tx_.send(Bytes{0xAD, 0, 0, 0, command[2], command[3], 0x5A});
    });
    auto answer = runtime_.sync(worker_->read_with_timeout(connection, Bytes{0xAD, 1, 0, 0}, 2s));
    board_thread.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->back(), 0x5A);
}

}  // namespace

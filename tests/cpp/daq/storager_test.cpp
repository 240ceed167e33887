#include "daq/workers/storager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "acq/storage/chunk_file.hpp"
#include "acq/storage/os_error.hpp"
#include "daq/workers/storager_recorder.hpp"
#include "pipeline_support.hpp"
#include "support/file_size_limit.hpp"
#include "support/full_disk.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using daq::workers::storager::Bytes;
using daq::workers::storager::ChunkRecorder;
using daq::workers::storager::StorageSettings;
using daq::workers::storager::StorageWorker;
using daq::workers::storager::StorageWorkerError;
using logging::Level;
using pipeline_support::batch_of;
using pipeline_support::filler;
using testing_support::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kMetadata = "params: {}\n";  // 11 bytes: events start at 19
constexpr std::uint64_t kFirstEvent = 8 + kMetadata.size();

acq::Acquisition make_acquisition(const fs::path& path) {
    fs::create_directories(path);
    testing_support::write_file(path / "metadata.yml", kMetadata);
    return *acq::Acquisition::open(path);
}

std::vector<Bytes> chunk_events(const fs::path& directory, std::uint64_t chunk) {
    std::vector<Bytes> events;
    auto reader = acq::ReadChunkFile::open_with_index(directory, chunk);
    if (!reader)
        return events;
    for (std::uint64_t i = 0; i < reader->event_count().value_or(0); ++i)
        events.push_back(*reader->get(i));
    return events;
}

std::uint64_t data_file_size(const fs::path& directory, std::uint64_t chunk) {
    return fs::file_size(acq::chunk_data_path(directory, chunk));
}

// The storager's own ERROR lines (the chunk writer logs its causes under its own target).
std::vector<std::string> storager_errors(const testing_support::LogCapture& log) {
    std::vector<std::string> errors;
    for (const auto& e : log.events())
        if (e.level == Level::Error && e.target == daq::workers::kStoragerTarget)
            errors.push_back(e.message);
    return errors;
}

class ChunkRecorderTest : public ::testing::Test {
  protected:
    ~ChunkRecorderTest() override { log_->uninstall(); }

    // The events go to the recorder as one batch, as a cut's events do.
    static void store(ChunkRecorder& r, const std::vector<Bytes>& events, Clock::time_point now) {
        const daq::workers::EventBatch batch = batch_of(events);
        r.store(std::span(&batch, 1), now);
    }
    // The events go to the recorder in one call as batches of one event each, as the batches
    // of several cuts do when they queued up.
    static void store_apart(ChunkRecorder& r, const std::vector<Bytes>& events,
                            Clock::time_point now) {
        std::vector<daq::workers::EventBatch> batches;
        for (const Bytes& event : events)
            batches.push_back(batch_of({event}));
        r.store(batches, now);
    }

    ChunkRecorder recorder(std::uint64_t capacity, acq::DirectIo direct_io = acq::DirectIo::Auto) {
        StorageSettings settings{capacity};
        settings.direct_io = direct_io;
        return ChunkRecorder(make_acquisition(run_), settings, *stats_, span_, t0_);
    }
    std::uint64_t dropped(daq::workers::EventDrop reason) const {
        return stats_->events_dropped[std::to_underlying(reason)].load();
    }

    std::shared_ptr<testing_support::LogCapture> log_ = testing_support::LogCapture::install();
    TempDir dir_;
    fs::path run_ = dir_ / "run";
    logging::Span span_{daq::workers::kStoragerTarget, "run_storager_impl", {}, nullptr, false};
    Clock::time_point t0_ = Clock::now();
    daq::workers::SharedPipelineStats stats_ = daq::workers::make_pipeline_stats();
};

TEST_F(ChunkRecorderTest, AnEventReachingTheCapacityExactlyGoesIntoTheNextChunk) {
    const std::uint64_t capacity = kFirstEvent + 100;
    for (auto store_events : {&ChunkRecorderTest::store, &ChunkRecorderTest::store_apart}) {
        fs::remove_all(run_);
        {
            auto r = recorder(capacity);
            // 50 + 49 bytes end one byte short of the capacity; one more byte would reach it.
            store_events(r, {filler(50), filler(49, 1), Bytes{7}}, t0_);
            EXPECT_EQ(r.next_chunk(), 2u);
            // The full chunk was finalised when it was left.
            EXPECT_EQ(data_file_size(run_, 0), kFirstEvent + 99);
        }
        EXPECT_EQ(chunk_events(run_, 0), (std::vector<Bytes>{filler(50), filler(49, 1)}));
        EXPECT_EQ(chunk_events(run_, 1), std::vector<Bytes>{Bytes{7}});
        EXPECT_EQ(data_file_size(run_, 1), kFirstEvent + 1);
    }
    EXPECT_TRUE(storager_errors(*log_).empty());
}

TEST_F(ChunkRecorderTest, IdleFinalisationAfterMoreThan20ms) {
    auto r = recorder(1 << 20);
    store(r, {filler(30), filler(40)}, t0_);
    EXPECT_EQ(data_file_size(run_, 0), 1u << 20);  // pre-allocated while written
    r.finalise_if_idle(t0_ + 20ms);
    EXPECT_EQ(data_file_size(run_, 0), 1u << 20);
    r.finalise_if_idle(t0_ + 21ms);
    EXPECT_EQ(data_file_size(run_, 0), kFirstEvent + 70);
    EXPECT_EQ(chunk_events(run_, 0), (std::vector<Bytes>{filler(30), filler(40)}));
    EXPECT_TRUE(log_->contains(Level::Debug, "No event received within timeout; flushing chunk"));
    // The chunk stays open: the next event follows in it.
    store(r, {filler(5)}, t0_ + 30ms);
    r.finalise_if_idle(t0_ + 60ms);
    EXPECT_EQ(chunk_events(run_, 0), (std::vector<Bytes>{filler(30), filler(40), filler(5)}));
    EXPECT_EQ(data_file_size(run_, 0), kFirstEvent + 75);
    EXPECT_EQ(r.next_chunk(), 1u);
}

// A stream that never pauses for 20 ms is flushed 100 ms after the last flush, so readers see
// its events; the chunk stays pre-allocated until the stream pauses.
TEST_F(ChunkRecorderTest, SteadyStreamFlushedEvery100ms) {
    auto r = recorder(1 << 20);
    store(r, {filler(30)}, t0_ + 10ms);
    r.flush_if_due(t0_ + 99ms);
    EXPECT_TRUE(chunk_events(run_, 0).empty());
    r.flush_if_due(t0_ + 100ms);
    EXPECT_EQ(chunk_events(run_, 0), std::vector<Bytes>{filler(30)});
    store(r, {filler(40, 1)}, t0_ + 110ms);
    r.flush_if_due(t0_ + 199ms);
    EXPECT_EQ(chunk_events(run_, 0).size(), 1u);
    r.flush_if_due(t0_ + 200ms);
    EXPECT_EQ(chunk_events(run_, 0), (std::vector<Bytes>{filler(30), filler(40, 1)}));
    EXPECT_EQ(data_file_size(run_, 0), 1u << 20);
    r.finalise_if_idle(t0_ + 131ms);  // the pause still finalises the flushed chunk
    EXPECT_EQ(data_file_size(run_, 0), kFirstEvent + 70);
}

TEST_F(ChunkRecorderTest, AFailingWriteLosesTheRestOfItsBatchOnly) {
    constexpr std::uint64_t kCapacity = 64 * 1024;
    auto r = recorder(kCapacity);
    const Bytes big = filler(60000);
    store(r, {big}, t0_);  // chunk 0, pre-allocated to its capacity
    {
        // Chunk 1 cannot be pre-allocated beyond this limit; chunk 0 is written below it.
        testing_support::FileSizeLimit limit(62000);
        store(r, {filler(100, 1), filler(10000, 2), filler(3, 3), filler(4, 4), filler(5, 5)}, t0_);
    }
    // The chunk that failed is named, with the cause.
    EXPECT_EQ(
        storager_errors(*log_),
        std::vector<std::string>{
            "Failed to write data to chunk 1: WriteError: File too large (EFBIG, os error 27)"});
    EXPECT_EQ(dropped(daq::workers::EventDrop::WriteFailed), 4u);
    // The next batch goes to the same chunk.
    store(r, {filler(6, 6)}, t0_);
    EXPECT_EQ(r.next_chunk(), 2u);
    r.finalise_if_idle(t0_ + 1s);
    EXPECT_EQ(chunk_events(run_, 0), (std::vector<Bytes>{big, filler(100, 1)}));
    EXPECT_EQ(chunk_events(run_, 1), std::vector<Bytes>{filler(6, 6)});
    EXPECT_EQ(stats_->events_stored, 3u);
    EXPECT_EQ(stats_->bytes_stored, 60106u);
    EXPECT_TRUE(
        log_->contains(Level::Warn,
                       "Failed to write data to chunk 1: WriteError: File too large (EFBIG, "
                       "os error 27); recording resumed after 4 events not stored"));
}

TEST_F(ChunkRecorderTest, AChunkThatCannotBeOpenedLosesItsBatchAndIsTriedAgain) {
    auto r = recorder(1 << 20);
    fs::rename(run_ / "metadata.yml", dir_ / "moved.yml");
    store(r, {filler(10), filler(11)}, t0_);
    store(r, {filler(12)}, t0_);
    // Logged once for as long as the cause lasts.
    EXPECT_EQ(storager_errors(*log_),
              (std::vector<std::string>{
                  "Failed to open next chunk file 0: AccessError(failed to read metadata): No "
                  "such file or directory (ENOENT, os error 2)"}));
    EXPECT_EQ(dropped(daq::workers::EventDrop::WriteFailed), 3u);
    r.report_speed(t0_ + 2s);  // no chunk open: nothing waits to be written
    EXPECT_TRUE(log_->contains(Level::Debug, "Storager speed=0 KB/s, unwritten amount=0 KB"));
    fs::rename(dir_ / "moved.yml", run_ / "metadata.yml");
    store(r, {filler(13)}, t0_);
    r.finalise_if_idle(t0_ + 1s);
    EXPECT_EQ(chunk_events(run_, 0), std::vector<Bytes>{filler(13)});
}

TEST_F(ChunkRecorderTest, RecordingGoesOnAfterTheChunksAlreadyThere) {
    make_acquisition(run_);
    {
        auto earlier = acq::WriteChunkFileBuilder().metadata(kMetadata).open(run_, 0);
        ASSERT_TRUE(earlier);
        ASSERT_TRUE(earlier->write(filler(9)));
    }
    // A stray file of chunk 2 beyond the gap at 1.
    testing_support::write_file(acq::chunk_index_path(run_, 2), "");
    const std::uint64_t capacity = kFirstEvent + 50;
    auto r = recorder(capacity);
    store(r, {filler(40), filler(41)}, t0_);
    r.finalise_if_idle(t0_ + 1s);
    EXPECT_EQ(chunk_events(run_, 0), std::vector<Bytes>{filler(9)});
    EXPECT_EQ(chunk_events(run_, 1), std::vector<Bytes>{filler(40)});
    EXPECT_EQ(chunk_events(run_, 3), std::vector<Bytes>{filler(41)});
    EXPECT_EQ(r.next_chunk(), 4u);
}

TEST_F(ChunkRecorderTest, SpeedReportAfterMoreThanASecond) {
    auto r = recorder(1 << 20, acq::DirectIo::Off);  // the page cache's unwritten amount
    store(r, {filler(100000 - 7), filler(7)}, t0_);
    r.report_speed(t0_ + 1s);
    EXPECT_TRUE(log_->events().empty() ||
                !log_->events().back().message.starts_with("Storager speed="));
    r.report_speed(t0_ + 2s);
    // 100000 bytes in 2 s, in one batch: what lies past its last page boundary stays buffered.
    const std::size_t unwritten = (kFirstEvent + 100000) % 4096;
    EXPECT_TRUE(log_->contains(
        Level::Debug,
        fmt::format("Storager speed=50 KB/s, unwritten amount={} KB", unwritten / 1000)));
}

// The output's directory deleted, or moved away outside the server, while recording: the next
// batch notices, one ERROR line says so, and every event from then on is counted as dropped
// instead of being written into files nobody can reach.
TEST_F(ChunkRecorderTest, AnOutputThatWentAwayIsNoticedWithinABatch) {
    for (const char* how : {"deleted", "renamed"}) {
        SCOPED_TRACE(how);
        fs::remove_all(run_);
        make_acquisition(run_);
        auto root = std::make_shared<const acq::AcquisitionRoot>(dir_.path());
        stats_ = daq::workers::make_pipeline_stats();
        auto log = testing_support::LogCapture::install();
        {
            ChunkRecorder r(*acq::Acquisition::open(root, "run"), StorageSettings{1 << 20}, *stats_,
                            span_, t0_);
            store(r, {filler(10), filler(11)}, t0_);
            if (std::string_view(how) == "deleted")
                fs::remove_all(run_);
            else
                fs::rename(run_, dir_ / "elsewhere");
            store(r, {filler(12), filler(13), filler(14)}, t0_ + 1ms);
            EXPECT_TRUE(r.output_gone());
            store(r, {filler(15)}, t0_ + 2ms);
            r.finalise_if_idle(t0_ + 1s);
        }
        log->uninstall();
        EXPECT_EQ(storager_errors(*log),
                  std::vector<std::string>{
                      fmt::format("Output acquisition \"{}\" is gone (deleted, or moved outside "
                                  "the server): no more events are stored until another output "
                                  "is chosen",
                                  (dir_ / "run").string())});
        // The two events of the first batch were still waiting in the write buffer.
        EXPECT_EQ(dropped(daq::workers::EventDrop::OutputGone), 6u);
        EXPECT_EQ(stats_->events_stored, 0u);
        EXPECT_FALSE(fs::exists(run_));
        if (std::string_view(how) == "renamed") {
            EXPECT_EQ(chunk_events(dir_ / "elsewhere", 0), std::vector<Bytes>{});
            fs::remove_all(dir_ / "elsewhere");
        }
    }
}

// Recording onto a full file system: the failure is logged once with its cause and the chunk's
// number however many batches it costs, every event it costs is counted, and recording resumes
// in the same chunk once there is room again.
TEST_F(ChunkRecorderTest, AFullDiskIsReportedOncePerCause) {
    fs::create_directories(dir_ / "disk");
    testing_support::FullDisk disk(dir_ / "disk");
    const fs::path run = dir_ / "disk" / "run";
    make_acquisition(run);
    ChunkRecorder r(*acq::Acquisition::open(run), StorageSettings{4 << 20}, *stats_, span_, t0_);
    store(r, {filler(100)}, t0_);
    r.finalise_if_idle(t0_ + 1s);
    disk.fill();
    for (int batch = 0; batch < 50; ++batch) {
        store(r, {filler(70000, 1), filler(5, 2)}, t0_ + 2s);
        r.flush_if_due(t0_ + 3s);
    }
    const std::string cause = acq::os_error_named(disk.full_error());
    EXPECT_EQ(storager_errors(*log_),
              std::vector<std::string>{"Failed to write data to chunk 0: WriteError: " + cause})
        << "tmpfs: " << disk.mounted();
    EXPECT_EQ(dropped(daq::workers::EventDrop::WriteFailed), 100u);
    disk.empty();
    store(r, {filler(200, 3)}, t0_ + 4s);
    r.finalise_if_idle(t0_ + 5s);
    EXPECT_EQ(chunk_events(run, 0), (std::vector<Bytes>{filler(100), filler(200, 3)}));
    EXPECT_EQ(stats_->events_stored, 2u);
    EXPECT_TRUE(
        log_->contains(Level::Warn, "Failed to write data to chunk 0: WriteError: " + cause +
                                        "; recording resumed after 100 events not stored"));
}

// A storage worker on a running runtime; the test plays the package worker.
class StorageWorkerTest : public ::testing::Test {
  protected:
    StorageWorkerTest() {
        auto [events_tx, events_rx] = daq::util::make_channel<daq::workers::EventBatch>();
        events_tx_ = std::move(events_tx);
        // An output change syncs the files it closes, which a disk busy with other work can
        // take a few hundred milliseconds to do.
        worker_.emplace(dir_.path(), std::move(events_rx), StorageSettings{}, 2s, stats_);
        controller_ =
            boost::asio::co_spawn(runtime_.executor(), worker_->start(), boost::asio::use_future);
    }
    ~StorageWorkerTest() override {
        if (controller_.wait_for(0s) != std::future_status::ready)
            (void)runtime_.sync(worker_->stop());
        // The last handle joins the storager thread.
        worker_.reset();
        log_->uninstall();
    }

    std::expected<void, StorageWorkerError> set_output(std::optional<std::string> name) {
        return runtime_.sync(worker_->set_output(std::move(name)));
    }
    std::optional<std::string> output() { return runtime_.sync(worker_->output()); }
    void send(std::initializer_list<Bytes> events) {
        for (const Bytes& event : events)
            events_tx_.send(daq::workers::EventBatch::of(event));
    }
    // True once `run` holds `events` events.
    static bool holds(const fs::path& run, std::uint64_t events) {
        return pipeline_support::wait_on_disk(
            run, [&] { return acq::Acquisition::open(run)->len().value_or(0) == events; });
    }

    std::shared_ptr<testing_support::LogCapture> log_ = testing_support::LogCapture::install();
    TempDir dir_;
    pipeline_support::Runtime runtime_;
    daq::workers::SharedPipelineStats stats_ = daq::workers::make_pipeline_stats();
    daq::util::Sender<daq::workers::EventBatch> events_tx_;
    std::optional<StorageWorker> worker_;
    std::future<void> controller_;
};

TEST_F(StorageWorkerTest, RecordsIntoTheOutputNamedByItsLastComponent) {
    const fs::path run = dir_ / "day1" / "run3";
    make_acquisition(run);
    EXPECT_EQ(output(), std::nullopt);
    send({filler(5)});  // queued before the output is chosen: discarded, and counted
    ASSERT_TRUE(set_output("day1/run3"));
    EXPECT_EQ(stats_->events_dropped[0].load(), 1u);  // no_output
    EXPECT_EQ(output(), "run3");
    send({filler(10), filler(20, 1), filler(30, 2)});
    ASSERT_TRUE(holds(run, 3));
    // Idle finalisation leaves the data file ending at the last event.
    EXPECT_TRUE(pipeline_support::wait_on_disk(
        run, [&] { return data_file_size(run, 0) == kFirstEvent + 60; }));
    EXPECT_EQ(chunk_events(run, 0), (std::vector<Bytes>{filler(10), filler(20, 1), filler(30, 2)}));
}

// Events 5 ms apart never leave the storager idle for 20 ms; readers still see them while the
// stream goes on. The stream stays short of one write block of the chunk writer, so only the
// storager's periodic flush can make its events visible.
TEST_F(StorageWorkerTest, ASteadyStreamBecomesVisibleWhileItLasts) {
    constexpr std::size_t kEventSize = 256, kMaxEvents = 200;  // at least a second of stream
    static_assert(kFirstEvent + kEventSize * kMaxEvents < 64 * 1024);
    const fs::path run = dir_ / "run1";
    make_acquisition(run);
    ASSERT_TRUE(set_output("run1"));
    std::vector<Bytes> sent;
    std::uint64_t visible = 0;
    const auto start = Clock::now();
    while (sent.size() < kMaxEvents && (visible == 0 || Clock::now() - start < 500ms)) {
        sent.push_back(filler(kEventSize, static_cast<std::uint8_t>(sent.size())));
        events_tx_.send(daq::workers::EventBatch::of(sent.back()));
        std::this_thread::sleep_for(5ms);
        visible = acq::Acquisition::open(run)->len().value_or(0);
    }
    ASSERT_GT(visible, 0u) << sent.size() << " events sent";
    ASSERT_LE(visible, sent.size());
    auto acquisition = *acq::Acquisition::open(run);
    for (std::uint64_t i = 0; i < visible; ++i)
        EXPECT_EQ(acquisition.get(i), sent[i]) << i;
    EXPECT_TRUE(holds(run, sent.size()));
}

TEST_F(StorageWorkerTest, ABadOutputIsRefusedAndTheCurrentOneKeepsRecording) {
    const fs::path run = dir_ / "run1";
    make_acquisition(run);
    fs::create_directories(dir_ / "plain");
    make_acquisition(dir_.path().parent_path() / "outside");
    ASSERT_TRUE(set_output("run1"));
    for (const char* bad : {"missing", "plain", "../outside", "/tmp", ""}) {
        SCOPED_TRACE(bad);
        auto refused = set_output(bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), StorageWorkerError::Kind::InvalidPath);
    }
    EXPECT_TRUE(
        log_->contains(Level::Error, "Could not open acquisition for writing: InvalidPath"));
    EXPECT_EQ(output(), "run1");
    send({filler(8)});
    EXPECT_TRUE(holds(run, 1));
    fs::remove_all(dir_.path().parent_path() / "outside");
}

TEST_F(StorageWorkerTest, TheSameOutputTwiceKeepsTheEarlierChunks) {
    const fs::path run = dir_ / "run1";
    make_acquisition(run);
    ASSERT_TRUE(set_output("run1"));
    send({filler(10), filler(11)});
    ASSERT_TRUE(holds(run, 2));
    ASSERT_TRUE(set_output("run1"));  // returns once the first storager has ended
    send({filler(12)});
    ASSERT_TRUE(holds(run, 3));
    EXPECT_EQ(chunk_events(run, 0), (std::vector<Bytes>{filler(10), filler(11)}));
    EXPECT_EQ(chunk_events(run, 1), std::vector<Bytes>{filler(12)});
}

TEST_F(StorageWorkerTest, NoOutputStopsRecordingAndTheQueueWaitsForTheNextOne) {
    const fs::path run = dir_ / "run1";
    make_acquisition(run);
    ASSERT_TRUE(set_output("run1"));
    send({filler(10)});
    ASSERT_TRUE(holds(run, 1));
    ASSERT_TRUE(set_output(std::nullopt));
    EXPECT_EQ(output(), std::nullopt);
    // The storager has ended: nothing takes the next event.
    send({filler(11)});
    EXPECT_EQ(events_tx_.size(), 1u);
    EXPECT_EQ(acq::Acquisition::open(run)->len(), 1u);
    EXPECT_EQ(data_file_size(run, 0), kFirstEvent + 10);
}

TEST_F(StorageWorkerTest, StopEndsTheControllerButNotTheRecording) {
    const fs::path run = dir_ / "run1";
    make_acquisition(run);
    ASSERT_TRUE(set_output("run1"));
    ASSERT_TRUE(runtime_.sync(worker_->stop()));
    EXPECT_EQ(controller_.wait_for(2s), std::future_status::ready);
    send({filler(10)});
    EXPECT_TRUE(holds(run, 1));
    EXPECT_THROW(output(), daq::workers::BrokenInvariant);
}

// Events cut before an output change go to the old output, events after it to the new one:
// with events streaming in while the output switches back and forth, every event is stored
// exactly once, in order within each acquisition, and each closing is summarised in the log.
TEST_F(StorageWorkerTest, OutputSwitchesWhileEventsFlowLoseNothing) {
    constexpr std::uint32_t kEvents = 4000;
    const fs::path runs[] = {dir_ / "run1", dir_ / "run2"};
    for (const fs::path& run : runs)
        make_acquisition(run);
    auto numbered = [](std::uint32_t n) {
        Bytes event = filler(40 + n % 50, static_cast<std::uint8_t>(n));
        std::memcpy(event.data(), &n, sizeof n);
        return event;
    };
    ASSERT_TRUE(set_output("run1"));
    std::thread board([&] {
        for (std::uint32_t n = 0; n < kEvents; ++n) {
            events_tx_.send(daq::workers::EventBatch::of(numbered(n)));
            if (n % 20 == 0)
                std::this_thread::sleep_for(1ms);
        }
    });
    // EXPECT, not ASSERT: returning early would leave the board thread running.
    for (int change = 0; change < 12; ++change) {
        std::this_thread::sleep_for(15ms);
        EXPECT_TRUE(set_output(change % 2 == 0 ? "run2" : "run1")) << "change " << change;
    }
    board.join();
    ASSERT_TRUE(set_output(std::nullopt));  // the queue goes to the output being closed

    std::vector<int> times_stored(kEvents, 0);
    for (const fs::path& run : runs) {
        auto acquisition = *acq::Acquisition::open(run);
        std::int64_t previous = -1;
        for (std::uint64_t i = 0; i < acquisition.len().value_or(0); ++i) {
            Bytes event = *acquisition.get(i);
            std::uint32_t n = 0;
            std::memcpy(&n, event.data(), sizeof n);
            ASSERT_LT(n, kEvents);
            EXPECT_EQ(event, numbered(n));
            EXPECT_GT(n, previous) << run;
            previous = n;
            ++times_stored[n];
        }
    }
    for (std::uint32_t n = 0; n < kEvents; ++n)
        ASSERT_EQ(times_stored[n], 1) << "event " << n;
    const auto& events = log_->events();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) {
        return e.level == Level::Info &&
               e.message.starts_with("Closed output acquisition \"run2\": ") &&
               e.message.ends_with("dropped while it was the output: nothing");
    }));
}

}  // namespace

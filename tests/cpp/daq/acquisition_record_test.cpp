// The record a recording keeps (record.json), the durability order behind it and the finishing of
// a chunk that a crash left unfinalised, seen through the storager's ChunkRecorder as the
// storager thread drives it. The sync calls are observed by interposing fdatasync and fsync in
// this binary: the recorder calls the real system calls through them, and the test sees which
// files were synced in which order, how long the index was at each of its syncs, and can hold a
// data sync (the sync cycle then stays in flight) or make one fail.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acq/storage/chunk_file.hpp"
#include "acq/storage/chunk_tail.hpp"
#include "daq/workers/storager_recorder.hpp"
#include "pipeline_support.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

std::mutex g_synced_mutex;
std::condition_variable g_released;
std::vector<std::string> g_synced;      // "<file name>" in the order synced
std::vector<std::uint64_t> g_index_at;  // the index file's length at each of its syncs
bool g_hold_data = false;               // data syncs wait while set
bool g_fail_data = false;               // the next data sync fails with EIO

std::string file_name(int fd) {
    std::array<char, 4096> target{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
    if (length <= 0)
        return {};
    std::string name(target.data(), static_cast<std::size_t>(length));
    return name.substr(name.rfind('/') + 1);
}

// Notes the sync and applies the test's hold and failure: -1 (errno EIO) when it fails.
int note_sync(int fd) {
    const std::string name = file_name(fd);
    struct stat status {};
    (void)::fstat(fd, &status);
    std::unique_lock lock(g_synced_mutex);
    g_synced.push_back(name);
    if (name.ends_with(".idx"))
        g_index_at.push_back(static_cast<std::uint64_t>(status.st_size));
    if (!name.ends_with(".bin"))
        return 0;
    g_released.wait(lock, [] { return !g_hold_data; });
    if (!std::exchange(g_fail_data, false))
        return 0;
    errno = EIO;
    return -1;
}

}  // namespace

extern "C" int fdatasync(int fd) {
    if (note_sync(fd) != 0)
        return -1;
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

extern "C" int fsync(int fd) {
    note_sync(fd);
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using daq::workers::storager::Bytes;
using daq::workers::storager::ChunkRecorder;
using daq::workers::storager::Durability;
using daq::workers::storager::StorageSettings;
using pipeline_support::batch_of;
using pipeline_support::filler;
using testing_support::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kMetadata = "params: {}\n";
constexpr std::uint64_t kFirstEvent = 8 + kMetadata.size();

std::vector<std::string> take_synced() {
    std::lock_guard lock(g_synced_mutex);
    return std::exchange(g_synced, {});
}

std::vector<std::uint64_t> take_index_lengths() {
    std::lock_guard lock(g_synced_mutex);
    return std::exchange(g_index_at, {});
}

void hold_data_syncs(bool hold) {
    {
        std::lock_guard lock(g_synced_mutex);
        g_hold_data = hold;
    }
    g_released.notify_all();
}

void fail_next_data_sync() {
    std::lock_guard lock(g_synced_mutex);
    g_fail_data = true;
}

// Drives the recorder's durability as the storager loop does, until no sync cycle is in flight
// (bounded).
void keep_durable(ChunkRecorder& r, Clock::time_point now) {
    r.keep_durable(now);
    for (int i = 0; i < 10'000 && r.syncing(); ++i) {
        std::this_thread::sleep_for(1ms);
        r.keep_durable(now);
    }
    ASSERT_FALSE(r.syncing());
}

std::ptrdiff_t position(const std::vector<std::string>& names, std::string_view name) {
    auto found = std::find(names.begin(), names.end(), name);
    return found == names.end() ? -1 : found - names.begin();
}

class RecordTest : public ::testing::Test {
  protected:
    RecordTest() {
        fs::create_directories(run_);
        testing_support::write_file(run_ / "metadata.yml", kMetadata);
        context_->set_connection(json::object{{"connected", true}, {"connection_type", "udp"}});
        context_->set_data_format(
            json::object{{"model", "tavikv3"}, {"events", "eeee"}, {"answers", "aa"}});
        take_synced();
    }
    ~RecordTest() override {
        hold_data_syncs(false);
        take_index_lengths();
        log_->uninstall();
    }

    ChunkRecorder recorder(StorageSettings settings = {1 << 20}) {
        return ChunkRecorder(*acq::Acquisition::open(run_), settings, *stats_, span_, t0_,
                             context_);
    }
    static void store(ChunkRecorder& r, const std::vector<Bytes>& events, Clock::time_point now) {
        const daq::workers::EventBatch batch = batch_of(events);
        r.store(std::span(&batch, 1), now);
    }
    json::object record() const {
        auto text = acq::Acquisition::open(run_)->record_str();
        EXPECT_TRUE(text && *text);
        return json::parse(**text).as_object();
    }
    json::array periods() const { return record().at("periods").as_array(); }
    bool logged(std::string_view part) const {
        for (const auto& event : log_->events())
            if (event.message.find(part) != std::string::npos)
                return true;
        return false;
    }

    std::shared_ptr<testing_support::LogCapture> log_ = testing_support::LogCapture::install();
    TempDir dir_;
    fs::path run_ = dir_ / "run";
    logging::Span span_{daq::workers::kStoragerTarget, "run_storager_impl", {}, nullptr, false};
    Clock::time_point t0_ = Clock::now();
    daq::workers::SharedPipelineStats stats_ = daq::workers::make_pipeline_stats();
    daq::workers::SharedRecordContext context_ = daq::workers::make_record_context();
};

TEST_F(RecordTest, APeriodHoldsWhatWasRecordedWithWhatAndTheCommandsMade) {
    {
        auto r = recorder({kFirstEvent + 100});
        // Running from the start, before any event.
        EXPECT_EQ(periods().at(0).at("ended"), "running");
        context_->add_board_command({"127.0.0.1:4000", false, {"0102", "0304"}, {}});
        context_->add_board_command({"127.0.0.1:4001", true, {"05"}, {"aa"}});
        store(r, {filler(60), filler(30)}, t0_);
        store(r, {filler(70)}, t0_ + 1ms);  // into chunk 1
    }
    context_->add_board_command({"127.0.0.1:4002", false, {"06"}, {}});  // after the period
    const json::object document = record();
    EXPECT_EQ(document.at("format"), 1);
    EXPECT_TRUE(document.at("server").as_object().contains("version"));
    EXPECT_TRUE(document.at("server").as_object().contains("host"));
    ASSERT_EQ(document.at("periods").as_array().size(), 1u);
    const json::object& period = document.at("periods").as_array().at(0).as_object();
    EXPECT_EQ(period.at("ended"), "clean");
    EXPECT_LE(period.at("start").as_string(), period.at("end").as_string());
    EXPECT_EQ(period.at("connection").at("connection_type"), "udp");
    EXPECT_EQ(period.at("data_format"),
              (json::object{{"model", "tavikv3"}, {"events", "eeee"}, {"answers", "aa"}}));
    EXPECT_EQ(period.at("chunks"), json::parse(R"([{"number":0,"events":2},
                                                   {"number":1,"events":1}])"));
    const json::object& counters = period.at("counters").as_object();
    EXPECT_EQ(counters.at("stored").at("events"), 3);
    EXPECT_EQ(counters.at("stored").at("bytes"), 160);
    EXPECT_EQ(counters.at("dropped").at("events").at("write_failed"), 0);
    const json::array& commands = period.at("board_commands").as_array();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands.at(0).at("kind"), "write");
    EXPECT_EQ(commands.at(0).at("client"), "127.0.0.1:4000");
    EXPECT_EQ(commands.at(0).at("packages"), json::parse(R"(["0102","0304"])"));
    EXPECT_EQ(commands.at(1).at("kind"), "read");
    EXPECT_EQ(commands.at(1).at("answers"), json::parse(R"(["aa"])"));
    EXPECT_EQ(period.at("board_commands_omitted"), 0);
    // Written by replacing: no temporary file is left beside it.
    for (const auto& entry : fs::directory_iterator(run_))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".writing-"));
}

TEST_F(RecordTest, BoardCommandsAreBoundedPerPeriodAndCounted) {
    {
        auto r = recorder();
        const std::string long_package(daq::workers::kMaxRecordedCommandHex, 'a');
        for (std::size_t i = 0; i < daq::workers::kMaxRecordedCommands + 5; ++i)
            context_->add_board_command({"c", false, {"01", long_package}, {}});
    }
    const json::object period = periods().at(0).as_object();
    EXPECT_EQ(period.at("board_commands").as_array().size(), daq::workers::kMaxRecordedCommands);
    EXPECT_EQ(period.at("board_commands_omitted"), 5);
    const json::object& first = period.at("board_commands").as_array().at(0).as_object();
    EXPECT_EQ(first.at("packages"), json::parse(R"(["01"])"));
    EXPECT_EQ(first.at("packages_omitted"), 1);
}

// The output is chosen before its storager thread starts: events cut in between belong to the
// period, so its counters start from the counts taken when the period began.
TEST_F(RecordTest, ThePeriodCountsFromWhenItBeganNotFromWhenItsThreadStarted) {
    context_->begin_period(stats_->snapshot());
    stats_->add(stats_->events_cut, 7);
    { auto r = recorder(); }
    EXPECT_EQ(periods().at(0).at("counters").at("events_cut"), 7);
}

TEST_F(RecordTest, APeriodLeftRunningIsMarkedInterruptedAndANewOneFollows) {
    testing_support::write_file(
        run_ / "record.json",
        R"({"format":1,"server":{},"periods":[{"start":"a","ended":"running"},)"
        R"({"start":"b","ended":"clean"}]})");
    { auto r = recorder(); }
    const json::array all = periods();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all.at(0).at("ended"), "interrupted");
    EXPECT_EQ(all.at(1).at("ended"), "clean");
    EXPECT_EQ(all.at(2).at("ended"), "clean");
    EXPECT_TRUE(logged("was interrupted"));
}

TEST_F(RecordTest, ADamagedRecordIsKeptAsideAndANewOneBegins) {
    testing_support::write_file(run_ / "record.json", "{\"periods\": [");
    { auto r = recorder(); }
    EXPECT_EQ(periods().size(), 1u);
    EXPECT_EQ(testing_support::read_file(run_ / "record.json.damaged"), "{\"periods\": [");
    EXPECT_TRUE(logged("could not be read"));
}

TEST_F(RecordTest, PeriodicDurabilitySyncsDataThenIndexThenRecord) {
    auto r = recorder();
    take_synced();
    store(r, {filler(100), filler(200)}, t0_);
    r.keep_durable(t0_ + 500ms);
    EXPECT_EQ(take_synced(), std::vector<std::string>{}) << "nothing is due before a second";
    keep_durable(r, t0_ + daq::workers::kRecordInterval);
    const std::vector<std::string> synced = take_synced();
    const auto data = position(synced, "0.bin"), index = position(synced, "0.idx");
    const auto directory = position(synced, "run");
    ASSERT_GE(data, 0);
    EXPECT_GT(index, data);
    // The record's new file is synced, then, after the rename, the directory.
    ASSERT_EQ(synced.size(), 4u);
    EXPECT_TRUE(synced[2].starts_with(".writing-"));
    EXPECT_GT(directory, index);
    // A record due before the next sync is due waits for one all the same.
    store(r, {filler(40)}, t0_ + 2100ms);
    keep_durable(r, t0_ + 3500ms);  // the interval's sync, no record
    EXPECT_EQ(take_synced(), (std::vector<std::string>{"0.bin", "0.idx"}));
    store(r, {filler(50)}, t0_ + 3600ms);
    keep_durable(r, t0_ + 2 * daq::workers::kRecordInterval);
    const std::vector<std::string> again = take_synced();
    ASSERT_EQ(again.size(), 4u);
    EXPECT_EQ(again[0], "0.bin");
    EXPECT_EQ(again[1], "0.idx");
    // What was synced is what the index shows.
    EXPECT_EQ(acq::ReadChunkFile::open_with_index(run_, 0)->event_count(), 4u);
    EXPECT_EQ(periods().at(0).at("chunks").at(0).at("events"), 4);
}

// The sync runs beside the recording: what is written while it runs waits for the next one, and
// the record counts only what a finished cycle made durable.
TEST_F(RecordTest, EventsWrittenWhileASyncRunsAreNotNamedByTheIndexItSyncs) {
    auto r = recorder();
    store(r, {filler(100), filler(200)}, t0_);
    hold_data_syncs(true);
    take_synced();
    r.keep_durable(t0_ + daq::workers::kRecordInterval);
    ASSERT_TRUE(r.syncing());
    // Written and flushed during the cycle: held back from the index, which readers see as
    // it stood when the cycle began.
    store(r, {filler(30), filler(40)}, t0_ + 2010ms);
    r.flush_if_due(t0_ + 2200ms);
    r.keep_durable(t0_ + 2200ms);
    EXPECT_EQ(acq::ReadChunkFile::open_with_index(run_, 0)->event_count(), 2u);
    EXPECT_EQ(stats_->snapshot().events_stored, 2u);
    hold_data_syncs(false);
    keep_durable(r, t0_ + 2300ms);
    EXPECT_EQ(take_index_lengths(), std::vector<std::uint64_t>{2 * acq::kIndexEntrySize});
    EXPECT_EQ(periods().at(0).at("chunks").at(0).at("events"), 2);
    // Once the record is written they are shown; the next cycle syncs them.
    EXPECT_EQ(acq::ReadChunkFile::open_with_index(run_, 0)->event_count(), 4u);
    store(r, {filler(5)}, t0_ + 2400ms);
    keep_durable(r, t0_ + 4400ms);
    EXPECT_EQ(take_index_lengths(), std::vector<std::uint64_t>{5 * acq::kIndexEntrySize});
    EXPECT_EQ(periods().at(0).at("chunks").at(0).at("events"), 5);
    const std::vector<std::string> synced = take_synced();
    ASSERT_EQ(synced.size(), 8u);  // two cycles, each followed by the record and its directory
    EXPECT_EQ(std::vector(synced.begin() + 4, synced.begin() + 6),
              (std::vector<std::string>{"0.bin", "0.idx"}));
}

TEST_F(RecordTest, ASyncThatFailsInTheBackgroundIsReportedAndLosesNothing) {
    {
        auto r = recorder();
        store(r, {filler(100)}, t0_);
        fail_next_data_sync();
        keep_durable(r, t0_ + 1s);
        EXPECT_TRUE(logged("Failed to make chunk 0 durable"));
        store(r, {filler(60)}, t0_ + 1100ms);
        keep_durable(r, t0_ + 2100ms);  // synced again, the failed cycle's events with it
        EXPECT_EQ(periods().at(0).at("chunks").at(0).at("events"), 2);
        store(r, {filler(7)}, t0_ + 2200ms);
    }
    auto acquisition = acq::Acquisition::open(run_);
    EXPECT_EQ(acquisition->len(), 3u);
    EXPECT_EQ(*acquisition->get(2), filler(7));
    EXPECT_EQ(stats_->snapshot().events_stored, 3u);
    EXPECT_EQ(periods().at(0).at("chunks").at(0).at("events"), 3);
}

// Finalising a chunk and ending the recording wait for the cycle in flight, then sync what it
// did not cover.
TEST_F(RecordTest, FinalisingOrStoppingWaitsForTheSyncInFlight) {
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop" : "finalise");
        fs::remove_all(run_);
        fs::create_directories(run_);
        testing_support::write_file(run_ / "metadata.yml", kMetadata);
        std::jthread release;
        {
            auto r = recorder();
            store(r, {filler(100)}, t0_);
            hold_data_syncs(true);
            take_synced();
            take_index_lengths();
            r.keep_durable(t0_ + 1s);
            ASSERT_TRUE(r.syncing());
            store(r, {filler(20)}, t0_ + 1010ms);
            release = std::jthread([] {
                std::this_thread::sleep_for(50ms);
                hold_data_syncs(false);
            });
            if (!stop) {
                r.finalise_if_idle(t0_ + 2s);
                EXPECT_FALSE(r.syncing());
                EXPECT_EQ(fs::file_size(acq::chunk_data_path(run_, 0)), kFirstEvent + 120);
            }
        }
        EXPECT_EQ(take_synced().at(2), "0.bin");  // after the cycle's two, the final sync
        EXPECT_EQ(take_index_lengths(),
                  (std::vector<std::uint64_t>{acq::kIndexEntrySize, 2 * acq::kIndexEntrySize}));
        EXPECT_EQ(acq::Acquisition::open(run_)->len(), 2u);
        EXPECT_EQ(periods().back().at("chunks").at(0).at("events"), 2);
    }
}

TEST_F(RecordTest, FinalisingAChunkSyncsItUnlessDurabilityIsNever) {
    for (Durability durability : {Durability::Periodic, Durability::Never}) {
        SCOPED_TRACE(std::string(daq::workers::storager::durability_name(durability)));
        fs::remove_all(run_);
        fs::create_directories(run_);
        testing_support::write_file(run_ / "metadata.yml", kMetadata);
        auto r = recorder({1 << 20, durability});
        take_synced();
        store(r, {filler(10)}, t0_);
        r.finalise_if_idle(t0_ + 1s);
        r.keep_durable(t0_ + 1s + 1ms);
        const auto synced = take_synced();
        EXPECT_EQ(position(synced, "0.bin") >= 0, durability == Durability::Periodic);
        EXPECT_EQ(position(synced, "0.idx") >= 0, durability == Durability::Periodic);
    }
}

TEST_F(RecordTest, AChunkLeftUnfinalisedIsCutBackBeforeTheNextOpens) {
    constexpr std::uint64_t kCapacity = 1 << 20;
    {
        auto crashed =
            acq::WriteChunkFileBuilder().metadata(kMetadata).capacity(kCapacity).open(run_, 0);
        ASSERT_TRUE(crashed);
        ASSERT_TRUE(crashed->write(filler(50)));
        ASSERT_TRUE(crashed->write(filler(70)));
        ASSERT_TRUE(crashed->flush());
        crashed->abandon();  // as a killed server leaves it: pre-allocated, never cut
    }
    ASSERT_EQ(fs::file_size(acq::chunk_data_path(run_, 0)), kCapacity);
    {
        auto r = recorder({kCapacity});
        EXPECT_EQ(fs::file_size(acq::chunk_data_path(run_, 0)), kFirstEvent + 120);
        EXPECT_TRUE(logged("Chunk 0 of \"run\" was never finalised"));
        store(r, {filler(5)}, t0_);
    }
    auto acquisition = acq::Acquisition::open(run_);
    EXPECT_EQ(acquisition->len(), 3u);
    EXPECT_EQ(*acquisition->get(1), filler(70));
    EXPECT_EQ(*acquisition->get(2), filler(5));
    EXPECT_EQ(fs::file_size(acq::chunk_data_path(run_, 1)), kFirstEvent + 5);
}

TEST_F(RecordTest, AFinalisedOrDamagedChunkIsNotCut) {
    {
        auto finalised = acq::WriteChunkFileBuilder().metadata(kMetadata).open(run_, 0);
        ASSERT_TRUE(finalised->write(filler(50)));
    }
    // Chunk 1: its index names bytes past the end of its data file.
    {
        auto damaged = acq::WriteChunkFileBuilder().metadata(kMetadata).open(run_, 1);
        ASSERT_TRUE(damaged->write(filler(50)));
    }
    fs::resize_file(acq::chunk_data_path(run_, 1), kFirstEvent + 10);
    auto directory = acq::DirectoryHandle::open(run_, acq::Resolve::Plain);
    EXPECT_EQ(acq::cut_unfinished_tail(*directory, 0), 0u);
    EXPECT_EQ(acq::cut_unfinished_tail(*directory, 1), 0u);
    EXPECT_EQ(fs::file_size(acq::chunk_data_path(run_, 0)), kFirstEvent + 50);
    EXPECT_EQ(fs::file_size(acq::chunk_data_path(run_, 1)), kFirstEvent + 10);
}

}  // namespace

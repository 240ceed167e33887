// The record a recording keeps (record.json), the durability order behind it and the finishing of
// a chunk that a crash left unfinalised, seen through the storager's ChunkRecorder as the
// storager thread drives it. The sync calls are observed by interposing fdatasync and fsync in
// this binary: the recorder calls the real system calls through them, and the test sees which
// files were synced in which order.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "acq/storage/chunk_file.hpp"
#include "acq/storage/chunk_tail.hpp"
#include "daq/workers/storager_recorder.hpp"
#include "pipeline_support.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

std::mutex g_synced_mutex;
std::vector<std::string> g_synced;  // "<file name>" in the order synced

void note_sync(int fd) {
    std::array<char, 4096> target{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
    if (length <= 0)
        return;
    std::string name(target.data(), static_cast<std::size_t>(length));
    std::lock_guard lock(g_synced_mutex);
    g_synced.push_back(name.substr(name.rfind('/') + 1));
}

}  // namespace

extern "C" int fdatasync(int fd) {
    note_sync(fd);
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
    ~RecordTest() override { log_->uninstall(); }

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
    r.keep_durable(t0_ + daq::workers::kRecordInterval);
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
    r.keep_durable(t0_ + 3500ms);  // the interval's sync, no record
    EXPECT_EQ(take_synced(), (std::vector<std::string>{"0.bin", "0.idx"}));
    store(r, {filler(50)}, t0_ + 3600ms);
    r.keep_durable(t0_ + 2 * daq::workers::kRecordInterval);
    const std::vector<std::string> again = take_synced();
    ASSERT_EQ(again.size(), 4u);
    EXPECT_EQ(again[0], "0.bin");
    EXPECT_EQ(again[1], "0.idx");
    // What was synced is what the index shows.
    EXPECT_EQ(acq::ReadChunkFile::open_with_index(run_, 0)->event_count(), 4u);
    EXPECT_EQ(periods().at(0).at("chunks").at(0).at("events"), 4);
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

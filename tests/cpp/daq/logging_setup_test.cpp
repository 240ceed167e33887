#include "daq/logging/log_handler.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "daq/logging/filtered_subscriber.hpp"
#include "daq/logging/target_filter.hpp"

namespace {

using logging::Level;
using logging::TargetFilter;

TEST(TargetFilter, AdmitsOnlyTheNamedTargetAndItsChildrenUpToTheLevel) {
    auto filter = TargetFilter::parse("veskdaq_rs=info");
    struct Case {
        Level level;
        std::string_view target;
        bool admitted;
    };
    // "veskdaq_rs_other" begins with the directive's name but is no child of it, so a bare prefix
    // comparison would not do: a child goes on with "::".
    for (auto c :
         {Case{Level::Info, "veskdaq_rs", true}, Case{Level::Error, "veskdaq_rs::web_api", true},
          Case{Level::Debug, "veskdaq_rs::web_api", false},
          Case{Level::Error, "veskdaq_rs_other", false},
          Case{Level::Error, "veskacq::chunk", false}, Case{Level::Error, "", false}})
        EXPECT_EQ(filter.enabled(c.level, c.target), c.admitted) << c.target;
}

TEST(TargetFilter, BareLevelAndMostSpecificDirectiveWin) {
    // "loud" is no level, yet that part must not spoil the other two. The longer directive beats
    // the bare level, so Debug passes below workers while Info for the parent is held to warn.
    auto filter = TargetFilter::parse("warn, veskdaq_rs::workers=debug,bogus=loud");
    EXPECT_TRUE(filter.enabled(Level::Warn, "anything"));
    EXPECT_FALSE(filter.enabled(Level::Info, "veskdaq_rs"));
    EXPECT_TRUE(filter.enabled(Level::Debug, "veskdaq_rs::workers::packager"));
}

TEST(LogFiles, NameCarriesPidAndUtcPeriod) {
    const std::time_t t = 1714568400;  // 2024-05-01 13:00:00 UTC
    EXPECT_EQ(logging::RollingFileWriter::file_name(4711, t, false), "proc 4711.2024-05-01-13");
    EXPECT_EQ(logging::RollingFileWriter::file_name(4711, t, true), "proc 4711.2024-05-01");
}

TEST(LogFiles, WriterCreatesTheDirectoryAndFlushesOnShutdown) {
    // The process id keeps test runs side by side out of each other's directory.
    auto dir =
        std::filesystem::temp_directory_path() / ("vesk-log-test-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    // Neither a nor b exists yet, so open has to create the whole chain.
    auto writer = logging::RollingFileWriter::open(dir / "a" / "b", false);
    ASSERT_TRUE(writer);
    EXPECT_TRUE((*writer)->write("first line"));
    (*writer)->shutdown();
    EXPECT_FALSE((*writer)->write("after shutdown"));
    std::ifstream in((*writer)->current_path());
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "first line");
    std::filesystem::remove_all(dir);
}

TEST(LogFiles, UncreatableDirectoryIsReported) {
    auto writer = logging::RollingFileWriter::open("/proc/self/no/such/dir", false);
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error().display(), "failed to create log directory");
}

TEST(LogLines, FileLineHasTargetLevelSpanAndFieldsWithoutColour) {
    auto span = std::make_shared<logging::SpanData>(
        logging::SpanData{"veskdaq_rs::web_api", "create", {{"name", "\"run1\""}}, nullptr});
    std::vector<logging::Field> fields{{"error", "already exists"}};
    logging::Record record{Level::Error, "veskdaq_rs::web_api", "", fields, span.get(), "x.cpp", 3};
    auto line = logging::FilteredSubscriber::file_line(record);
    for (std::string_view part :
         {"ERROR", "create{name=\"run1\"}", "veskdaq_rs::web_api", "error=already exists"})
        EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    auto console = logging::FilteredSubscriber::console_line(record, true, true);
    EXPECT_NE(console.find('\x1b'), std::string::npos);
    EXPECT_NE(console.find("x.cpp:3"), std::string::npos);
    // Without colour (output that is not a terminal): the same items, no escape sequence.
    auto plain = logging::FilteredSubscriber::console_line(record, true, false);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
    for (std::string_view part :
         {"ERROR", "create{name=\"run1\"}", "x.cpp:3", "error=already exists"})
        EXPECT_NE(plain.find(part), std::string::npos) << part << " in " << plain;
}

}  // namespace

#include "daq/metrics/alarm_rules.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daq/metrics/alarm_webhook.hpp"
#include "daq/metrics/history.hpp"
#include "daq/metrics/monitor.hpp"
#include "daq/metrics/prometheus_text.hpp"

namespace {

using namespace std::chrono_literals;
using daq::metrics::AlarmRules;
using daq::metrics::AlarmSettings;
using daq::metrics::HistorySample;

// One sample shown to the rules, and the states expected after it: one letter per rule in
// rule order (events_dropped, event_rate_low, disk_free_low, board_disconnected), R raised.
struct Step {
    double time;
    bool output;
    bool connected;
    double rate;
    std::uint64_t dropped;
    std::optional<std::uint64_t> disk_free;
    std::string expected;
    std::uint64_t no_destination = 0;  // bytes with nowhere to go
};

struct RulesCase {
    std::string name;
    std::vector<Step> steps;
};

void PrintTo(const RulesCase& c, std::ostream* os) {
    *os << c.name;
}

AlarmSettings table_settings() {
    AlarmSettings settings;
    settings.dropped_seconds = 3;
    settings.event_rate_min = 10;
    settings.event_rate_seconds = 2;
    settings.disk_free_min_bytes = 1000;
    return settings;
}

HistorySample sample_of(const Step& step) {
    HistorySample sample;
    sample.time = step.time;
    sample.output_selected = step.output;
    sample.board_connected = step.connected;
    sample.events_in_per_s = step.rate;
    sample.dropped[daq::metrics::drop_cause_index(daq::workers::ByteDrop::Gap)] = step.dropped;
    sample.dropped[daq::metrics::drop_cause_index(daq::workers::ByteDrop::NoDestination)] =
        step.no_destination;
    sample.disk_free_bytes = step.disk_free;
    return sample;
}

std::string states(const AlarmRules& rules) {
    std::string letters;
    for (const auto& status : rules.statuses())
        letters += status.raised ? 'R' : '.';
    return letters;
}

class RulesCases : public ::testing::TestWithParam<RulesCase> {};

// Each step changes exactly the rules whose letter changed, stamped with the step's time.
TEST_P(RulesCases, FollowTheSamples) {
    AlarmRules rules(table_settings());
    std::string before = "....";
    for (const Step& step : GetParam().steps) {
        auto changes = rules.observe(sample_of(step));
        EXPECT_EQ(states(rules), step.expected) << "at t=" << step.time;
        std::size_t flipped = 0;
        for (std::size_t i = 0; i < before.size(); ++i)
            flipped += before[i] != step.expected[i];
        EXPECT_EQ(changes.size(), flipped) << "at t=" << step.time;
        for (const auto& change : changes) {
            EXPECT_EQ(change.since, step.time);
            EXPECT_EQ(change.raised, step.expected[static_cast<std::size_t>(change.name)] == 'R');
        }
        before = step.expected;
    }
}

constexpr std::optional<std::uint64_t> kNoDisk;

INSTANTIATE_TEST_SUITE_P(
    Alarms, RulesCases,
    ::testing::Values(
        RulesCase{"drops raise at once and clear after a quiet interval",
                  {{1, false, false, 0, 5, kNoDisk, "R..."},
                   {2, false, false, 0, 0, kNoDisk, "R..."},
                   {3, false, false, 0, 7, kNoDisk, "R..."},
                   {5, false, false, 0, 0, kNoDisk, "R..."},
                   {6, false, false, 0, 0, kNoDisk, "...."},
                   {7, false, false, 0, 1, kNoDisk, "R..."}}},
        RulesCase{"board data with nowhere to go is a drop only while an output is selected",
                  {{1, false, true, 0, 0, kNoDisk, "....", 500},
                   {2, true, true, 20, 0, 5000, "R...", 500},
                   {3, false, true, 0, 0, kNoDisk, "R...", 500},
                   {6, false, true, 0, 0, kNoDisk, "....", 500}}},
        RulesCase{"a low rate is held before it raises, and only counts with an output",
                  {{1, true, true, 0, 0, 5000, "...."},
                   {2, true, true, 5, 0, 5000, "...."},
                   {3, true, true, 0, 0, 5000, ".R.."},
                   {4, true, true, 20, 0, 5000, "...."},
                   {5, true, true, 0, 0, 5000, "...."},
                   {6, false, true, 0, 0, kNoDisk, "...."},
                   {9, false, true, 0, 0, kNoDisk, "...."}}},
        RulesCase{"free disk space below the threshold, and none known without an output",
                  {{1, true, true, 20, 0, 999, "..R."},
                   {2, true, true, 20, 0, 1000, "...."},
                   {3, true, true, 20, 0, 10, "..R."},
                   {4, false, true, 0, 0, kNoDisk, "...."}}},
        RulesCase{"a lost board counts only while an output is selected",
                  {{1, false, false, 0, 0, kNoDisk, "...."},
                   {2, true, false, 20, 0, 5000, "...R"},
                   {3, true, true, 20, 0, 5000, "...."},
                   {4, true, false, 20, 0, 5000, "...R"},
                   {5, false, false, 0, 0, kNoDisk, "...."}}},
        RulesCase{"rules move independently",
                  {{1, true, false, 0, 3, 10, "R.RR"},
                   {2, true, false, 0, 0, 10, "R.RR"},
                   {3, true, true, 0, 0, 5000, "RR.."},
                   {4, true, true, 50, 0, 5000, "...."}}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(AlarmSettings, RejectsWhatCannotBeUsed) {
    EXPECT_FALSE(AlarmSettings{}.invalid());
    AlarmSettings settings;
    settings.dropped_seconds = 0;
    EXPECT_TRUE(settings.invalid());
    settings = {};
    settings.event_rate_min = -1;
    EXPECT_TRUE(settings.invalid());
    settings = {};
    settings.webhook_timeout_seconds = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(settings.invalid());
}

TEST(HistoryRing, KeepsTheNewestUpToItsCapacityOldestFirst) {
    daq::metrics::HistoryRing ring(4);
    EXPECT_TRUE(ring.latest(10).empty());
    EXPECT_FALSE(ring.last());
    for (int t = 1; t <= 10; ++t) {
        HistorySample sample;
        sample.time = t;
        ring.push(sample);
        EXPECT_EQ(ring.size(), std::min(t, 4));
    }
    std::vector<double> times;
    for (const auto& sample : ring.latest(100))
        times.push_back(sample.time);
    EXPECT_EQ(times, (std::vector<double>{7, 8, 9, 10}));
    ASSERT_EQ(ring.latest(2).size(), 2u);
    EXPECT_EQ(ring.latest(2).front().time, 9);
    EXPECT_EQ(ring.last()->time, 10);
    EXPECT_EQ(daq::metrics::HistoryRing().capacity(), 3600u);
}

TEST(HistorySample, RatesAndIncreasesOverTheInterval) {
    daq::workers::PipelineCounts before, now;
    before.events_cut = 100;
    now.events_cut = 300;
    now.events_stored = 50;
    now.bytes_received = 4'000'000;
    now.bytes_dropped[4] = 7;  // overload
    before.events_dropped[1] = 2;
    now.events_dropped[1] = 5;  // write_failed
    daq::metrics::Observed observed{12.5, true, true, 99, 1234};
    auto sample = daq::metrics::make_sample(now, before, 2.0, observed);
    EXPECT_EQ(sample.events_in_per_s, 100);
    EXPECT_EQ(sample.events_stored_per_s, 25);
    EXPECT_EQ(sample.mb_in_per_s, 2);
    const auto& names = daq::metrics::drop_cause_names();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::uint64_t expected = names[i] == "bytes_overload"        ? 7
                                       : names[i] == "events_write_failed" ? 3
                                                                           : 0;
        EXPECT_EQ(sample.dropped[i], expected) << names[i];
    }
    EXPECT_EQ(sample.dropped_total, 12u);
    EXPECT_EQ(sample.disk_free_bytes, 1234u);
    EXPECT_EQ(sample.bytes_in_flight, 99u);
}

TEST(PrometheusText, FamiliesHaveHelpTypeAndExactCounters) {
    daq::metrics::ScrapeFigures figures;
    figures.counts.bytes_received = 18'446'744'073'709'551'615ull;
    figures.counts.events_dropped[0] = 3;
    figures.board_connected = true;
    figures.uptime_seconds = 1.5;
    const std::string text = daq::metrics::prometheus_text(figures);
    EXPECT_NE(text.find("# HELP veskdaq_received_bytes_total "), std::string::npos);
    EXPECT_NE(text.find("# TYPE veskdaq_received_bytes_total counter\n"
                        "veskdaq_received_bytes_total 18446744073709551615\n"),
              std::string::npos);
    EXPECT_NE(text.find("veskdaq_events_dropped_total{cause=\"no_output\"} 3\n"),
              std::string::npos);
    EXPECT_NE(text.find("veskdaq_board_connected 1\n"), std::string::npos);
    EXPECT_NE(text.find("veskdaq_uptime_seconds 1.5\n"), std::string::npos);
    // No output: the disk gauge is described but has no sample.
    EXPECT_NE(text.find("# TYPE veskdaq_disk_free_bytes gauge\n# HELP"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

TEST(WebhookUrl, OnlyPlainHttpWithAHostAndNoCredentials) {
    auto url = daq::metrics::parse_webhook_url("http://hooks.example:8123/alarm/x?token=s");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host, "hooks.example");
    EXPECT_EQ(url->port, "8123");
    EXPECT_EQ(url->target, "/alarm/x?token=s");
    EXPECT_EQ(url->display(), "hooks.example:8123");
    auto v6 = daq::metrics::parse_webhook_url("http://[::1]");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(v6->display(), "[::1]:80");
    EXPECT_EQ(v6->target, "/");
    for (const char* refused : {"https://example/", "ftp://example/", "http:///path", "example",
                                "http://user:secret@example/", ""})
        EXPECT_FALSE(daq::metrics::parse_webhook_url(refused)) << refused;
}

// A receiver on loopback: accepts connections one after the other and either answers each
// request with `status` or, with `silent`, reads and never answers.
class Receiver {
  public:
    explicit Receiver(int status, bool silent = false) : status_(status), silent_(silent) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 16), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Receiver() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
    int requests() const { return requests_.load(); }
    std::string last_request() const {
        std::lock_guard lock(mutex_);
        return last_;
    }

  private:
    void serve() {
        for (;;) {
            int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0)
                return;
            std::string request;
            char buffer[4096];
            // The header and the short body come in a few reads at most.
            while (request.find("}") == std::string::npos) {
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(mutex_);
                last_ = request;
            }
            ++requests_;
            if (silent_) {
                while (::read(client, buffer, sizeof buffer) > 0) {
                }
            } else {
                const std::string answer = "HTTP/1.1 " + std::to_string(status_) +
                                           " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                (void)::write(client, answer.data(), answer.size());
            }
            ::close(client);
        }
    }

    int status_;
    bool silent_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> requests_{0};
    mutable std::mutex mutex_;
    std::string last_;
    std::thread thread_;
};

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(AlarmWebhook, PostsEachChangeOnceAsJson) {
    Receiver receiver(204);
    daq::metrics::AlarmWebhook webhook(*daq::metrics::parse_webhook_url(receiver.url()), 2s);
    webhook.post(R"({"name":"events_dropped"})");
    webhook.post(R"({"name":"disk_free_low"})");
    ASSERT_TRUE(eventually([&] { return webhook.counts().delivered == 2; }));
    EXPECT_EQ(receiver.requests(), 2);
    const std::string request = receiver.last_request();
    EXPECT_EQ(request.rfind("POST /hook HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("Content-Type: application/json"), std::string::npos);
    EXPECT_NE(request.find(R"({"name":"disk_free_low"})"), std::string::npos);
    EXPECT_EQ(webhook.counts().failed, 0u);
}

TEST(AlarmWebhook, AFailingReceiverIsNotRetriedAndAFullQueueCounts) {
    Receiver refusing(500);
    {
        daq::metrics::AlarmWebhook webhook(*daq::metrics::parse_webhook_url(refusing.url()), 2s);
        webhook.post("{}");
        ASSERT_TRUE(eventually([&] { return webhook.counts().failed == 1; }));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(refusing.requests(), 1);
    }
    // A receiver that never answers holds one post until its time limit; meanwhile the queue
    // fills and what does not fit is dropped, counted, without waiting.
    Receiver silent(200, true);
    daq::metrics::AlarmWebhook webhook(*daq::metrics::parse_webhook_url(silent.url()), 300ms, 2);
    webhook.post("{}");
    ASSERT_TRUE(eventually([&] { return silent.requests() == 1; }));
    const auto before = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i)
        webhook.post("{}");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 200ms);
    ASSERT_TRUE(eventually([&] { return webhook.counts().failed == 3; }));
    EXPECT_EQ(webhook.counts().overflowed, 3u);
    EXPECT_EQ(webhook.counts().delivered, 0u);
}

TEST(AlarmWebhook, StoppingAbandonsAPostInProgress) {
    Receiver silent(200, true);
    const auto before = std::chrono::steady_clock::now();
    {
        daq::metrics::AlarmWebhook webhook(*daq::metrics::parse_webhook_url(silent.url()), 60s);
        webhook.post("{}");
        ASSERT_TRUE(eventually([&] { return silent.requests() == 1; }));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST(Monitor, SamplesTheWorkersAndRaisesOnDrops) {
    auto root =
        std::make_shared<const acq::AcquisitionRoot>(std::filesystem::temp_directory_path());
    auto workers = std::make_shared<daq::workers::Workers>(root);
    Receiver receiver(200);
    AlarmSettings settings;
    settings.webhook = receiver.url();
    daq::metrics::Monitor monitor(workers, root, settings, 20ms);
    EXPECT_TRUE(monitor.history(10).empty());
    monitor.start("127.0.0.1:1");
    ASSERT_TRUE(eventually([&] { return monitor.latest().has_value(); }));
    // The test drops bytes as the package worker would: the counters are atomics.
    const_cast<daq::workers::PipelineStats&>(workers->stats())
        .drop_bytes(daq::workers::ByteDrop::Overload, 10);
    ASSERT_TRUE(eventually([&] { return monitor.alarms()[0].raised; }));
    EXPECT_NE(monitor.alarms()[0].detail.find("bytes_overload 10"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return receiver.requests() == 1; }));
    EXPECT_NE(receiver.last_request().find(R"("server":"127.0.0.1:1")"), std::string::npos);
    EXPECT_NE(receiver.last_request().find(R"("state":"raised")"), std::string::npos);
    EXPECT_GT(monitor.uptime_seconds(), 0);
}

}  // namespace

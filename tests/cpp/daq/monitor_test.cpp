#include "daq/monitor/event_sampler.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "daq/monitor/peak_histograms.hpp"
#include "daq/workers/packager.hpp"
#include "pipeline_support.hpp"
#include "support/log_capture.hpp"

namespace {

using daq::monitor::BinSettings;
using daq::monitor::EventSampler;
using daq::monitor::MonitorSettings;
using daq::monitor::PeakHistograms;
using daq::monitor::SampledEvent;
using daq::workers::BoardChunk;
using daq::workers::EventBatch;
using daq::workers::packager::PackagerConfig;
using daq::workers::packager::PackageWorker;
using pipeline_support::batch_of;
using pipeline_support::Bytes;
using pipeline_support::collect;
using pipeline_support::concat;
using pipeline_support::filler;
using namespace std::chrono_literals;

const Bytes kEventStop = {0xF1, 0xF2, 0xF3, 0xF4};
const Bytes kAnswerStop = {0xFA, 0xFB};

MonitorSettings at_rate(double per_second, std::size_t max_event_size = 1 << 20) {
    return {true, per_second, max_event_size};
}

// However often batches are offered, no more samples are taken than the rate allows in the
// time they were offered over (one at the start, then one per interval), and each is a copy of
// its batch's last event with that event's sequence.
TEST(EventSampler, TakesAtMostTheRateOfTheBatchesLastEvents) {
    EventSampler sampler(at_rate(50));
    const std::vector<Bytes> events = {filler(30, 1), filler(40, 2), filler(50, 3)};
    const EventBatch batch = batch_of(events);
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t offers = 0;
    std::vector<SampledEvent> taken;
    while (std::chrono::steady_clock::now() - start < 300ms) {
        sampler.offer(batch, offers % 2 ? std::optional<std::uint64_t>(offers * 3) : std::nullopt);
        ++offers;
        for (SampledEvent& sample : sampler.take())
            taken.push_back(std::move(sample));
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_GT(offers, 1000u);
    EXPECT_GE(taken.size(), 2u);
    EXPECT_LE(taken.size(), static_cast<std::size_t>(elapsed * 50) + 1);
    EXPECT_EQ(sampler.counts().sampled, taken.size());
    for (const SampledEvent& sample : taken) {
        EXPECT_EQ(sample.bytes, events.back());
        if (sample.sequence) {
            EXPECT_EQ(*sample.sequence % 3, 2u);  // the batch's first sequence plus two
        }
    }
}

// Samples the monitor has not taken yet are bounded: newer ones replace the oldest. Events
// over the size limit are skipped and counted, never copied.
TEST(EventSampler, KeepsAFewSamplesAndSkipsOversizedEvents) {
    EventSampler sampler(at_rate(daq::monitor::kMaxSampleRate, 100));
    const std::size_t offered = daq::monitor::kKeptSamples + 3;
    for (std::size_t k = 0; k < offered; ++k) {
        sampler.offer(batch_of({filler(20, std::uint8_t(k))}), k);
        std::this_thread::sleep_for(2ms);  // past the 1 ms interval
    }
    sampler.offer(batch_of({filler(101)}), 99);
    std::this_thread::sleep_for(2ms);
    sampler.offer(batch_of({filler(101)}), 99);
    const auto counts = sampler.counts();
    EXPECT_EQ(counts.sampled, offered);
    EXPECT_EQ(counts.replaced, offered - daq::monitor::kKeptSamples);
    EXPECT_EQ(counts.oversized, 2u);
    const std::vector<SampledEvent> kept = sampler.take();
    ASSERT_EQ(kept.size(), daq::monitor::kKeptSamples);
    EXPECT_EQ(kept.back().sequence, offered - 1);  // the newest
    EXPECT_EQ(kept.back().bytes, filler(20, std::uint8_t(offered - 1)));
}

// The package worker with a sampler whose consumer is stuck (it holds the samples' lock): every
// event is still cut and handed on, the samples that came due meanwhile are skipped and counted
// as busy, and sampling goes on once the consumer lets go.
TEST(EventSampler, AStuckConsumerDoesNotHoldUpTheCut) {
    auto log = testing_support::LogCapture::install();
    pipeline_support::Runtime runtime;
    auto [data_tx, data_rx] = daq::util::make_channel<BoardChunk>();
    auto [events_tx, events_rx] = daq::util::make_channel<EventBatch>();
    auto [answers_tx, answers_rx] = daq::util::make_channel<Bytes>();
    auto sampler = std::make_shared<EventSampler>(at_rate(daq::monitor::kMaxSampleRate));
    PackageWorker worker(data_rx, std::move(events_tx), std::move(answers_tx), 1s,
                         daq::workers::make_pipeline_stats(),
                         daq::workers::packager::kDefaultMaxEventSize,
                         daq::workers::make_events_gate(), sampler);
    auto controller =
        boost::asio::co_spawn(runtime.executor(), worker.start(), boost::asio::use_future);
    ASSERT_TRUE(
        runtime.sync(worker.set_configuration(PackagerConfig{"", kEventStop, kAnswerStop})));

    std::promise<void> release;
    std::promise<void> holding;
    std::thread consumer([&] {
        sampler->with_samples([&](auto&) {
            holding.set_value();
            release.get_future().wait();
        });
    });
    holding.get_future().wait();
    constexpr std::size_t kEvents = 200;
    const Bytes event = concat({filler(60), kEventStop});
    for (std::size_t k = 0; k < kEvents; k += 10) {
        Bytes chunk;
        for (int i = 0; i < 10; ++i)
            chunk.insert(chunk.end(), event.begin(), event.end());
        data_tx.send({std::move(chunk)});
        std::this_thread::sleep_for(2ms);  // each chunk past the sampling interval
    }
    EXPECT_EQ(collect(events_rx, kEvents).size(), kEvents);
    const auto held = sampler->counts();
    EXPECT_EQ(held.sampled, 0u);
    EXPECT_GT(held.busy, 0u);

    release.set_value();
    consumer.join();
    std::this_thread::sleep_for(2ms);
    data_tx.send({event});
    EXPECT_EQ(collect(events_rx, 1).size(), 1u);
    EXPECT_EQ(sampler->counts().sampled, 1u);
    EXPECT_EQ(sampler->take().at(0).bytes, event);
    (void)runtime.sync(worker.stop());
    controller.get();
    log->uninstall();
}

acq::ChannelLists event_of(std::vector<std::vector<float>> data) {
    acq::ChannelLists lists(data.size());
    for (std::size_t c = 0; c < data.size(); ++c) {
        for (std::size_t j = 0; j < data[c].size(); ++j)
            lists.time[c].push_back(static_cast<std::uint16_t>(10 + j));
        lists.data[c] = std::move(data[c]);
    }
    return lists;
}

// The peak of a channel is its largest sample, at the time the reader gives that sample; a
// channel without samples has no peak. Bins follow the query: given edges, or the peaks' range.
TEST(PeakHistograms, BinsThePeaksOfEachChannel) {
    PeakHistograms histograms(100.0);
    histograms.add(event_of({{1, 9, 2}, {}}), 101);
    histograms.add(event_of({{0, 3, 5}, {4, 1}}), 102);
    histograms.add(event_of({{7, 0, 0}, {0, 2}}), 103);

    BinSettings bins;
    bins.amplitude_bins = 2;
    bins.amplitude_min = 0;
    bins.amplitude_max = 10;
    bins.time_bins = 3;
    const auto snapshot = histograms.snapshot(bins);
    EXPECT_EQ(snapshot.events, 3u);
    EXPECT_EQ(snapshot.since, 100.0);
    ASSERT_EQ(snapshot.channels.size(), 2u);
    const auto& first = snapshot.channels[0];
    EXPECT_EQ(first.amplitude.edges, (std::vector<double>{0, 5, 10}));
    EXPECT_EQ(first.amplitude.counts, (std::vector<std::uint64_t>{0, 3}));  // 9, 5, 7
    // Peak times 11, 12, 10: the range of the peaks, the last edge inclusive.
    EXPECT_EQ(first.peak_time.edges.front(), 10.0);
    EXPECT_EQ(first.peak_time.edges.back(), 12.0);
    EXPECT_EQ(first.peak_time.counts, (std::vector<std::uint64_t>{1, 1, 1}));
    const auto& second = snapshot.channels[1];
    EXPECT_EQ(second.amplitude.counts, (std::vector<std::uint64_t>{2, 0}));     // 4, 2
    EXPECT_EQ(second.peak_time.counts, (std::vector<std::uint64_t>{1, 0, 1}));  // 10, 11

    histograms.reset(200.0);
    const auto empty = histograms.snapshot(BinSettings{});
    EXPECT_EQ(empty.events, 0u);
    EXPECT_EQ(empty.since, 200.0);
    EXPECT_TRUE(empty.channels.empty());
}

TEST(PeakHistograms, RefusesBinsOutOfBounds) {
    struct Case {
        BinSettings bins;
        const char* problem;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {{0, {}, {}, 10, {}, {}}, "amplitude_bins must be 1 to 10000"},
        {{10001, {}, {}, 10, {}, {}}, "amplitude_bins must be 1 to 10000"},
        {{10, {}, {}, 0, {}, {}}, "time_bins must be 1 to 10000"},
        {{10, 5.0, 5.0, 10, {}, {}}, "amplitude_min must be below amplitude_max"},
        {{10, {}, {}, 10, 3.0, 1.0}, "time_min must be below time_max"},
        {{10, nan, {}, 10, {}, {}}, "amplitude_min and amplitude_max must be finite numbers"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.bins.problem(), std::optional<std::string>(c.problem)) << c.problem;
    EXPECT_EQ(BinSettings{}.problem(), std::nullopt);
    BinSettings one_sided;
    one_sided.amplitude_min = 50;  // above every peak: a range one wide from there
    PeakHistograms histograms(0);
    histograms.add(event_of({{1, 2}}), 1);
    EXPECT_EQ(histograms.snapshot(one_sided).channels[0].amplitude.edges.back(), 51.0);
}

}  // namespace

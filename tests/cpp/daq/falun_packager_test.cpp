#include "daq/workers/falun_packager.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "daq/workers/packager.hpp"
#include "pipeline_support.hpp"
#include "support/log_capture.hpp"

namespace {

using daq::workers::BoardChunk;
using daq::workers::packager::Bytes;
using daq::workers::packager::FalunAssembler;
using daq::workers::packager::PackagerConfig;
using daq::workers::packager::PackageWorker;
using logging::Level;
using pipeline_support::collect;
using pipeline_support::concat;
using pipeline_support::filler;
using namespace std::chrono_literals;

// The byte sequence that ends an event package; the worker is configured with it and with the
// answers' ending below.
const Bytes kEvent = {0xF1, 0xF2, 0xF3, 0xF4};
const Bytes kAnswer = {0xFA, 0xFB};

// An event package of 24 bytes carrying `counter` (upper bits of bytes 3 and 4 set, which the
// counter ignores).
Bytes package(std::uint16_t counter, std::uint8_t fill = 0) {
    // Counter 1601 is 0x0641, which gives the bytes A0, 56, 41. With the 14 filler bytes and the
    // 4-byte ending the package is 6 + 14 + 4 = 24 bytes long.
    Bytes p = {fill,
               fill,
               fill,
               static_cast<std::uint8_t>(0xA0 | (counter >> 12)),
               static_cast<std::uint8_t>(0x50 | ((counter >> 8) & 0x0F)),
               static_cast<std::uint8_t>(counter & 0xFF)};
    return concat({p, filler(14, fill), kEvent});
}

TEST(FalunPackager, PackageCounter) {
    // Only the low halves of F1 and E2 count: 1 << 12, 2 << 8 and 0x33 make 0x1233.
    EXPECT_EQ(daq::workers::packager::falun_package_counter(Bytes{0, 0, 0, 0xF1, 0xE2, 0x33}),
              0x1233);
    EXPECT_EQ(daq::workers::packager::falun_package_counter(package(1601)), 1601);
}

TEST(FalunPackager, CountersWithin1500OfTheFirstFormOneEvent) {
    const auto t0 = FalunAssembler::Clock::now();
    FalunAssembler assembler(t0);
    EXPECT_FALSE(assembler.arrival(t0));
    EXPECT_FALSE(assembler.add(package(100, 1)));
    EXPECT_FALSE(assembler.add(package(600, 2)));
    // 1600 - 100 = 1500 still belongs. The distance is taken from the event's first package, not
    // from the previous one.
    EXPECT_FALSE(assembler.add(package(1600, 3)));
    // 1601 is 1501 away from the first package's counter.
    EXPECT_EQ(assembler.add(package(1601, 4)),
              concat({package(100, 1), package(600, 2), package(1600, 3)}));
    // Lower by more than 1500 also starts a new event; 0 and 65535 are far apart.
    EXPECT_EQ(assembler.add(package(100, 5)), package(1601, 4));
    // The package that completes an event is not part of the returned bytes; it opens the next
    // event and comes out one call later. Counters do not wrap round, so 65535 and 0 are 65535
    // apart.
    EXPECT_EQ(assembler.add(package(65535, 6)), package(100, 5));
    EXPECT_EQ(assembler.add(package(0, 7)), package(65535, 6));
}

TEST(FalunPackager, ShortPackagesAreDropped) {
    const auto t0 = FalunAssembler::Clock::now();
    FalunAssembler assembler(t0);
    // Five bytes are too few for the counter, which reads bytes 3 to 5. The flush below returns
    // only the full package.
    EXPECT_FALSE(assembler.add(Bytes{0, 0, 0, 0, kEvent[3]}));
    EXPECT_FALSE(assembler.add(package(10)));
    EXPECT_EQ(assembler.arrival(t0 + 51ms), package(10));
}

// An event that grows past the largest size is dropped with the rest of its packages, counted
// as it goes and reported whole once the next event begins; the next event is kept.
TEST(FalunPackager, AnEventPastTheLargestSizeIsDroppedWithItsLaterPackages) {
    const auto t0 = FalunAssembler::Clock::now();
    FalunAssembler assembler(t0, 60);  // packages of 24 bytes: two fit
    EXPECT_FALSE(assembler.add(package(7, 1)));
    EXPECT_FALSE(assembler.add(package(7, 2)));
    EXPECT_FALSE(assembler.add(package(7, 3)));
    EXPECT_EQ(assembler.take_oversized(), 72u);
    EXPECT_FALSE(assembler.take_oversized_event());
    EXPECT_FALSE(assembler.add(package(8, 4)));
    EXPECT_EQ(assembler.take_oversized(), 24u);
    EXPECT_FALSE(assembler.add(package(5000, 5)));  // a new event: nothing of the garbage is sent
    EXPECT_EQ(assembler.take_oversized_event(), 96u);
    EXPECT_EQ(assembler.take_oversized(), 0u);
    EXPECT_FALSE(assembler.add(package(5001, 6)));
    EXPECT_EQ(assembler.add(package(9000, 7)), concat({package(5000, 5), package(5001, 6)}));
    // A pause ends a garbage event too.
    EXPECT_FALSE(assembler.add(package(9000, 8)));
    EXPECT_FALSE(assembler.add(package(9000, 9)));
    EXPECT_EQ(assembler.take_oversized(), 72u);
    EXPECT_FALSE(assembler.arrival(t0 + 51ms));
    EXPECT_EQ(assembler.take_oversized_event(), 72u);
    EXPECT_FALSE(assembler.finish());
}

TEST(FalunPackager, APauseOfMoreThan50msEndsTheEvent) {
    const auto t0 = FalunAssembler::Clock::now();
    FalunAssembler assembler(t0);
    EXPECT_FALSE(assembler.arrival(t0 + 1ms));
    EXPECT_FALSE(assembler.add(package(7, 1)));
    EXPECT_FALSE(assembler.arrival(t0 + 51ms));  // 50 ms after the last arrival: no pause
    EXPECT_FALSE(assembler.add(package(7, 2)));
    // The last arrival was at 51 ms, so this pause is 60 ms and ends the event.
    EXPECT_EQ(assembler.arrival(t0 + 111ms), concat({package(7, 1), package(7, 2)}));
    // The counter was forgotten with the pause: a far counter joins the new event.
    EXPECT_FALSE(assembler.add(package(9000, 3)));
    EXPECT_FALSE(assembler.add(package(9100, 4)));
    // 200 - 111 = 89 ms since the last arrival.
    EXPECT_EQ(assembler.arrival(t0 + 200ms), concat({package(9000, 3), package(9100, 4)}));
    EXPECT_FALSE(assembler.arrival(t0 + 300ms));  // nothing assembled: nothing sent
}

TEST(FalunPackager, TheWorkerAssemblesEventsAndSendsAnswersUnlogged) {
    auto log = testing_support::LogCapture::install();
    pipeline_support::Runtime runtime;
    auto [data_tx, data_rx] = daq::util::make_channel<BoardChunk>();
    auto [events_tx, events_rx] = daq::util::make_channel<daq::workers::EventBatch>();
    auto [answers_tx, answers_rx] = daq::util::make_channel<Bytes>();
    PackageWorker worker(data_rx, events_tx, answers_tx);
    auto controller =
        boost::asio::co_spawn(runtime.executor(), worker.start(), boost::asio::use_future);
    ASSERT_TRUE(
        runtime.sync(worker.set_configuration(PackagerConfig{"falunv1_mokur2", kEvent, kAnswer})));

    const Bytes answer = concat({Bytes{0xAD}, filler(5), kAnswer});
    // One chunk holds event, answer and event; the answer in the middle must not split the event
    // around it.
    data_tx.send({concat({package(100, 1), answer, package(600, 2)})});
    EXPECT_EQ(collect(answers_rx, 1), std::vector<Bytes>{answer});  // the bytes were taken
    // The first burst's event stays assembled until data comes after a pause.
    std::this_thread::sleep_for(60ms);
    // Waiting alone sends nothing: the pause is noticed only when the next data arrives.
    EXPECT_EQ(events_rx.size(), 0u);
    data_tx.send({package(600, 3)});
    EXPECT_EQ(collect(events_rx, 1),
              std::vector<Bytes>{concat({package(100, 1), package(600, 2)})});
    // A counter jump completes the event at once.
    data_tx.send({package(5000, 4)});
    // 5000 - 600 = 4400 is beyond 1500, so no pause is needed here.
    EXPECT_EQ(collect(events_rx, 1), std::vector<Bytes>{package(600, 3)});

    for (const auto& e : log->events())
        EXPECT_FALSE(e.message.starts_with("Answer: ")) << e.message;
    // Dropping the sender closes the data channel, which ends the packager; the worker itself is
    // stopped separately afterwards.
    data_tx.reset();
    EXPECT_TRUE(log->wait_for(Level::Debug, "Falun packager stopped"));
    ASSERT_TRUE(runtime.sync(worker.stop()));
    log->uninstall();
}

}  // namespace

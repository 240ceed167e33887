/*
 * Checks that log events reach the installed subscriber together with the span they occur in, and
 * that spans nest and unnest with scope. The subscriber is shared by the whole process, so each
 * test that changes it puts the former one back or uninstalls its own.
 */
#include "logging/log.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace {

using logging::Level;
using testing_support::LogCapture;

TEST(Log, EventsWithoutSubscriberAreDropped) {
    auto previous = logging::replace_subscriber(nullptr);
    EXPECT_FALSE(logging::enabled(Level::Error, "veskdaq_rs"));
    VLOG_ERROR("veskdaq_rs", "nobody hears {}", 1);
    logging::replace_subscriber(previous);
}

TEST(Log, SpansNestAndCarryTheErrorEvent) {
    auto capture = LogCapture::install();
    {
        logging::Span outer("veskacq::acquisition", "create", {{"path", "\"/x\""}});
        VLOG_DEBUG("veskacq::acquisition", "inside {}", "outer");
        {
            logging::Span inner("veskacq::chunk", "allocate");
            // Reports the failure as an event inside this span; it is the second of the two events
            // counted below.
            inner.fail("failed to write data");
        }
        // The inner span has ended, so its parent is current again.
        EXPECT_EQ(logging::Span::current(), &outer);
    }
    EXPECT_EQ(logging::Span::current(), nullptr);
    capture->uninstall();

    auto events = capture->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "inside outer");
    EXPECT_EQ(events[0].span_name, "create");
    EXPECT_EQ(capture->error_in_span("allocate"), "failed to write data");
}

TEST(Log, ExplicitSpansDoNotBecomeCurrent) {
    // The last argument keeps the span from becoming current, even while it is alive.
    logging::Span detached("veskdaq_rs::web_api", "request", {}, nullptr, false);
    EXPECT_EQ(logging::Span::current(), nullptr);
}

TEST(Log, SecondInstallationIsRefused) {
    // Installing works only into an empty slot, so it is cleared first.
    auto previous = logging::replace_subscriber(nullptr);
    auto first = std::make_shared<LogCapture>();
    EXPECT_TRUE(logging::install_subscriber(first));
    EXPECT_FALSE(logging::install_subscriber(std::make_shared<LogCapture>()));
    logging::replace_subscriber(previous);
}

}  // namespace

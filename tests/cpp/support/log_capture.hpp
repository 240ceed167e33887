// Collects log events emitted while it is alive, for tests that check messages.
#pragma once

#include "logging/log.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

struct CapturedEvent {
    logging::Level level;
    std::string target;
    std::string message;
    std::vector<logging::Field> fields;
    std::string span_name;  // innermost span, empty when none
};

class LogCapture : public logging::Subscriber {
  public:
    static std::shared_ptr<LogCapture> install() {
        auto capture = std::make_shared<LogCapture>();
        capture->previous_ = logging::replace_subscriber(capture);
        return capture;
    }
    ~LogCapture() override = default;

    // Puts back whatever subscriber was there before.
    void uninstall() { logging::replace_subscriber(previous_); }

    bool enabled(logging::Level, std::string_view) const override { return true; }
    void on_event(const logging::Record& r) override {
        {
            std::lock_guard lock(mutex_);
            events_.push_back({r.level, std::string(r.target), std::string(r.message), r.fields,
                               r.span ? r.span->name : std::string()});
        }
        logged_.notify_all();
    }

    std::vector<CapturedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    bool contains(logging::Level level, std::string_view message) const {
        std::lock_guard lock(mutex_);
        return contains_locked(level, message);
    }

    // Waits until `message` is logged at `level`, for at most `limit`; true when it was.
    bool wait_for(logging::Level level, std::string_view message,
                  std::chrono::steady_clock::duration limit = std::chrono::seconds(5)) const {
        std::unique_lock lock(mutex_);
        return logged_.wait_for(lock, limit, [&] { return contains_locked(level, message); });
    }

    // The `error` field of the first ERROR event in span `span_name`, or empty.
    std::string error_in_span(std::string_view span_name) const {
        std::lock_guard lock(mutex_);
        for (const auto& e : events_)
            if (e.level == logging::Level::Error && e.span_name == span_name)
                for (const auto& f : e.fields)
                    if (f.name == "error")
                        return f.value;
        return {};
    }

  private:
    bool contains_locked(logging::Level level, std::string_view message) const {
        for (const auto& e : events_)
            if (e.level == level && e.message == message)
                return true;
        return false;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable logged_;
    std::vector<CapturedEvent> events_;
    std::shared_ptr<logging::Subscriber> previous_;
};

}  // namespace testing_support

/*
 * Delivers log events to one process-wide subscriber and keeps track of the span each thread is
 * in. `emit` takes the subscriber, asks it whether the event is wanted, and attaches the given
 * span or else the thread's current one. Spans nest by saving the previous current span on
 * construction and putting it back on destruction, so they should end in reverse order on the
 * thread that created them.
 */
#include "logging/log.hpp"

#include <atomic>
#include <mutex>

namespace logging {
namespace {

// The subscriber is read on every event, written once (or by tests): an atomic shared_ptr
// keeps it alive while an event is being delivered to it.
std::atomic<std::shared_ptr<Subscriber>>& global_subscriber() {
    // A function-local static is built on first use, so code that logs during static
    // initialisation finds it ready.
    static std::atomic<std::shared_ptr<Subscriber>> subscriber;
    return subscriber;
}

thread_local const Span* current_span = nullptr;

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
    }
    return "UNKNOWN";
}

bool install_subscriber(std::shared_ptr<Subscriber> subscriber) {
    // The empty pointer is the value to be replaced, so the exchange succeeds only while no
    // subscriber is installed.
    std::shared_ptr<Subscriber> expected;
    return global_subscriber().compare_exchange_strong(expected, std::move(subscriber));
}

// An event already being delivered may still reach the old subscriber after this returns. An empty
// argument turns logging off.
std::shared_ptr<Subscriber> replace_subscriber(std::shared_ptr<Subscriber> subscriber) {
    return global_subscriber().exchange(std::move(subscriber));
}

bool enabled(Level level, std::string_view target) {
    auto subscriber = global_subscriber().load();
    return subscriber && subscriber->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields,
          const Span* span, const char* file, int line) {
    // Checked here even though the macros check first: the subscriber may have changed since, and
    // direct callers may not have asked.
    auto subscriber = global_subscriber().load();
    if (!subscriber || !subscriber->enabled(level, target))
        return;
    if (span == nullptr)
        span = Span::current();
    // The record only refers to the texts, fields and span data, so a subscriber that keeps an
    // event beyond this call must copy them.
    subscriber->on_event(
        Record{level, target, message, fields, span ? span->data().get() : nullptr, file, line});
}

Span::Span(std::string target, std::string name, std::vector<Field> fields, const Span* parent,
           bool make_current)
    : previous_(current_span), is_current_(make_current) {
    // A span that is not made current gets no implicit parent, since the thread's current span may
    // belong to unrelated work.
    if (parent == nullptr && make_current)
        parent = current_span;
    // The parent's data is shared, not its `Span`, so the chain of contexts stays valid after the
    // parent span has ended.
    data_ = std::make_shared<const SpanData>(SpanData{
        std::move(target), std::move(name), std::move(fields), parent ? parent->data() : nullptr});
    if (is_current_)
        current_span = this;
}

Span::~Span() {
    // With B nested in A, ending B makes A current again and ending A restores what preceded it.
    if (is_current_ && current_span == this)
        current_span = previous_;
}

void Span::fail(std::string_view error_display) const {
    if (!enabled(Level::Error, data_->target))
        return;
    // Passing `this` ties the event to this span even when it is not the thread's current one.
    emit(Level::Error, data_->target, "", {{"error", std::string(error_display)}}, this);
}

const Span* Span::current() {
    return current_span;
}

}  // namespace logging

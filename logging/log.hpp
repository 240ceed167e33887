// Structured logging facade shared by the acquisition library and the server.
//
// Code emits events with a level, a target (the module path, e.g. "veskdaq_rs::web_api") and
// fields. Events go to one process-wide subscriber; without one they are dropped at the cost of
// one atomic load. The server installs the real subscriber (console + hourly files).
// Thread-safe: any thread may log at any time.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace logging {

// Ordered from most to least severe, so `level <= max` admits an event.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4 };

std::string_view level_name(Level level);

struct Field {
    std::string name;
    std::string value;
};

// A span's identity as seen by subscribers; a span lists its parent so nested operations show
// their whole context.
struct SpanData {
    std::string target;
    std::string name;
    std::vector<Field> fields;
    std::shared_ptr<const SpanData> parent;
};

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    const std::vector<Field>& fields;
    const SpanData* span;  // innermost span, may be null
    const char* file;
    int line;
};

// Receives every enabled event. Implementations must be thread-safe.
class Subscriber {
  public:
    virtual ~Subscriber() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void on_event(const Record& record) = 0;
};

// Installs the process-wide subscriber; false if one is already installed (it stays).
bool install_subscriber(std::shared_ptr<Subscriber> subscriber);

// Replaces the subscriber unconditionally and returns the previous one; for tests.
std::shared_ptr<Subscriber> replace_subscriber(std::shared_ptr<Subscriber> subscriber);

bool enabled(Level level, std::string_view target);

class Span;

// Emits one event inside `span` (or the calling thread's current span when null).
void emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields = {}, const Span* span = nullptr, const char* file = "",
          int line = 0);

// An operation's context: entered on construction, left on destruction. Synchronous code gets it
// as the thread's current span; coroutines, which hop threads, construct it with
// `make_current = false` and pass it explicitly.
class Span {
  public:
    Span(std::string target, std::string name, std::vector<Field> fields = {},
         const Span* parent = nullptr, bool make_current = true);
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

    const std::shared_ptr<const SpanData>& data() const { return data_; }
    const std::string& target() const { return data_->target; }

    // The one ERROR event of a failed operation, with `error` holding the display text.
    void fail(std::string_view error_display) const;

    static const Span* current();

  private:
    std::shared_ptr<const SpanData> data_;
    const Span* previous_;
    bool is_current_;
};

// Emits an event inside an explicit span: coroutines hop threads, so the thread's current span
// is not theirs.
template <typename... Args>
void log_in(const Span& span, Level level, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level, span.target()))
        return;
    emit(level, span.target(), fmt::format(format, std::forward<Args>(args)...), {}, &span);
}

// A span that is passed explicitly instead of becoming the thread's current one.
inline Span explicit_span(const char* target, std::string name, std::vector<Field> fields,
                          const Span* parent) {
    return Span(target, std::move(name), std::move(fields), parent, false);
}

}  // namespace logging

// Formats only when the event would be delivered.
#define VLOG(level, target, ...)                                                              \
    do {                                                                                      \
        if (::logging::enabled(level, target))                                                \
            ::logging::emit(level, target, ::fmt::format(__VA_ARGS__), {}, nullptr, __FILE__, \
                            __LINE__);                                                        \
    } while (0)
#define VLOG_ERROR(target, ...) VLOG(::logging::Level::Error, target, __VA_ARGS__)
#define VLOG_WARN(target, ...) VLOG(::logging::Level::Warn, target, __VA_ARGS__)
#define VLOG_INFO(target, ...) VLOG(::logging::Level::Info, target, __VA_ARGS__)
#define VLOG_DEBUG(target, ...) VLOG(::logging::Level::Debug, target, __VA_ARGS__)

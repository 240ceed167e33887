// The alarm webhook: one JSON POST per change of an alarm's state, sent from a thread of its
// own so that a slow or dead receiver holds up nothing else. Each post is tried once, within a
// time limit; one that fails is logged and not retried. Posts wait in a bounded queue; one that
// finds it full is dropped, counted and logged.
// Thread-safe: `post` and `counts` may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace boost::asio {
class io_context;
}

namespace daq::metrics {

// Where the posts go: an http:// URL split for the request.
struct WebhookUrl {
    std::string host;    // a name or an IP literal (IPv6 without brackets)
    std::string port;    // "80" unless the URL gives one
    std::string target;  // path and query, "/" at least
    // "host:port" for the log: the path and query may carry a secret and are never logged.
    std::string display() const;
};

// The URL, or why it cannot be used ("the alarm webhook must be an http:// URL").
std::expected<WebhookUrl, std::string> parse_webhook_url(std::string_view text);

// Posts waiting at most; one more is dropped.
inline constexpr std::size_t kWebhookQueueLimit = 64;

struct WebhookCounts {
    std::uint64_t delivered = 0;   // answered with a 2xx status
    std::uint64_t failed = 0;      // refused, timed out, or answered otherwise
    std::uint64_t overflowed = 0;  // dropped at a full queue
};

class AlarmWebhook {
  public:
    AlarmWebhook(WebhookUrl url, std::chrono::steady_clock::duration timeout,
                 std::size_t queue_limit = kWebhookQueueLimit);
    // Abandons the post in progress and those waiting.
    ~AlarmWebhook();
    AlarmWebhook(const AlarmWebhook&) = delete;
    AlarmWebhook& operator=(const AlarmWebhook&) = delete;

    // Queues `json` for posting; never waits.
    void post(std::string json);
    WebhookCounts counts() const;

  private:
    void run();
    // Sends one post; true when it was delivered.
    bool send(const std::string& json);

    const WebhookUrl url_;
    const std::chrono::steady_clock::duration timeout_;
    const std::size_t queue_limit_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    bool stopping_ = false;
    boost::asio::io_context* sending_ = nullptr;  // the post in progress, stopped by ~AlarmWebhook
    WebhookCounts counts_;
    std::thread thread_;  // last: started once everything above exists
};

}  // namespace daq::metrics

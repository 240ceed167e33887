/*
 * Sets glibc's allocation thresholds once and, when enough body bytes have been counted, resets
 * the count and posts a heap trim to the blocking pool.
 */
#include "daq/web_api/http_heap_trim.hpp"

#include <malloc.h>

#include <boost/asio/post.hpp>

#include "daq/web_api/blocking_pool.hpp"

namespace daq::web_api {

HttpHeapTrim::HttpHeapTrim() {
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold));
}

void HttpHeapTrim::when_quiet() {
    std::uint64_t passed = passed_.load(std::memory_order_relaxed);
    // A failed exchange reloads `passed`, so the loop ends without a trim once another thread has
    // reset the count below 8 MiB.
    while (passed >= kTrimAfterBytes) {
        // One trim for what went through, however many connections go quiet at once.
        if (passed_.compare_exchange_weak(passed, 0, std::memory_order_relaxed)) {
            boost::asio::post(blocking_pool(), [] { ::malloc_trim(0); });
            return;
        }
    }
}

HttpHeapTrim& http_heap_trim() {
    static HttpHeapTrim trim;
    return trim;
}

}  // namespace daq::web_api

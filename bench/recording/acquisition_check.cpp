// acquisition_check: reads every event of a recorded acquisition back through the reader's
// event cursor and checks it byte for byte against the events the board sender streamed.
//
//   acquisition_check --path DIR --event-bytes N --first F --count C
//
// Events F .. F+C-1 of event_pattern.hpp were sent. Prints one JSON line: events stored,
// intact (exactly one sent event each, the first time it is seen), corrupted (any other
// bytes), duplicated, out of order, and missing (sent but not stored intact), and the first
// unreadable event's error if reading stopped early.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "acq/storage/event_cursor.hpp"
#include "bench/recording/event_pattern.hpp"
#include "bench/recording/process_tools.hpp"

namespace recording {
namespace {

struct Check {
    std::uint64_t stored = 0, intact = 0, corrupted = 0, duplicated = 0, out_of_order = 0;
    std::uint64_t missing = 0;
    std::string error;
};

Check check(const std::string& path, const EventPattern& pattern, std::uint64_t first,
            std::uint64_t count) {
    Check result;
    acq::EventCursor cursor(path);
    std::vector<bool> seen(count);
    std::uint64_t previous = 0;
    for (std::uint64_t index = 0;; ++index) {
        auto event = cursor.view(index);
        if (!event) {
            if (event.error() != acq::AcquisitionError::Kind::IndexOutOfBounds)
                result.error = event.error().debug();
            break;
        }
        ++result.stored;
        const auto n = pattern.sequence_of(*event);
        if (!n || *n < first || *n - first >= count || !pattern.matches(*n, *event)) {
            ++result.corrupted;
            continue;
        }
        if (seen[*n - first]) {
            ++result.duplicated;
            continue;
        }
        if (result.intact && *n < previous)
            ++result.out_of_order;
        seen[*n - first] = true;
        previous = *n;
        ++result.intact;
    }
    result.missing = count - result.intact;
    return result;
}

}  // namespace
}  // namespace recording

int main(int argc, char** argv) {
    using namespace recording;
    const std::string path = option(argc, argv, "--path", "");
    const std::size_t size = std::stoull(option(argc, argv, "--event-bytes", "0"));
    const std::uint64_t first = std::stoull(option(argc, argv, "--first", "0"));
    const std::uint64_t count = std::stoull(option(argc, argv, "--count", "0"));
    if (path.empty() || size < kMinEventBytes) {
        std::fprintf(stderr,
                     "usage: acquisition_check --path DIR --event-bytes N --first F "
                     "--count C\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const Check c = check(path, EventPattern(size), first, count);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string error;
    for (char ch : c.error)
        if (ch != '"' && ch != '\\' && static_cast<unsigned char>(ch) >= 0x20)
            error += ch;
    std::printf(
        "{\"stored\": %llu, \"intact\": %llu, \"corrupted\": %llu, \"duplicated\": %llu, "
        "\"out_of_order\": %llu, \"missing\": %llu, \"seconds\": %.3f, \"error\": \"%s\"}\n",
        static_cast<unsigned long long>(c.stored), static_cast<unsigned long long>(c.intact),
        static_cast<unsigned long long>(c.corrupted), static_cast<unsigned long long>(c.duplicated),
        static_cast<unsigned long long>(c.out_of_order), static_cast<unsigned long long>(c.missing),
        seconds, error.c_str());
    return 0;
}

/*
 * Translates between HTTP and the monitor's own types: query keys become BinSettings on the way
 * in, and events, histograms and reset times become JSON on the way out. Beside each conversion
 * stands a description of the same members for the API document. The two are written separately,
 * so a key added, renamed or dropped in one has to be changed in the other by hand.
 */
#include "daq/web_api/monitor_models.hpp"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <charconv>
#include <cmath>

#include "logging/debug_form.hpp"

namespace daq::web_api {

namespace {

namespace json = boost::json;
using namespace schema;

// Keeps three outcomes apart: an error for text that is not a number, an empty optional for a key
// that was not sent, and the value otherwise. The caller needs the middle one because a bound left
// out is taken from the recorded peaks.
std::expected<std::optional<double>, std::string> optional_real(const QueryParams& query,
                                                                std::string_view key) {
    auto text = query.optional(key);
    if (!text)
        return std::unexpected(text.error());
    if (!*text)
        return std::optional<double>{};
    const std::string& digits = **text;
    double value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first character it cannot use and still reports success, so the end
    // pointer has to be compared as well: "12.5mV" yields 12.5 with the end at "m" and is refused,
    // while "1e3" is read whole as 1000.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        return std::unexpected(fmt::format("{}: invalid number", key));
    return std::optional<double>(value);
}

// Puts the key in front of the parse error so that the client sees which parameter was wrong. A
// missing key gives kDefaultBins. A count of 0 is a number and passes here; the range is the
// handler's concern.
std::expected<std::size_t, std::string> bin_count(const QueryParams& query, std::string_view key) {
    auto count = query.optional_number<std::size_t>(key);
    if (!count)
        return std::unexpected(fmt::format("{}: {}", key, count.error()));
    return count->value_or(monitor::kDefaultBins);
}

// Non-finite samples (none of the families gives any) become null: JSON has no NaN.
template <class T>
json::array channel_arrays(const std::vector<std::vector<T>>& channels) {
    json::array result;
    result.reserve(channels.size());
    for (const std::vector<T>& channel : channels) {
        json::array values;
        values.reserve(channel.size());
        for (T value : channel) {
            if constexpr (std::is_floating_point_v<T>) {
                if (!std::isfinite(value)) {
                    // The null takes the sample's place instead of dropping it, so positions still
                    // match the time array: 1.5, NaN, 2 becomes [1.5, null, 2].
                    values.emplace_back(nullptr);
                    continue;
                }
                values.emplace_back(static_cast<double>(value));
            } else {
                // T has to be unsigned in this branch: a signed -1 would wrap to
                // 18446744073709551615 in the conversion.
                values.emplace_back(static_cast<std::uint64_t>(value));
            }
        }
        result.emplace_back(std::move(values));
    }
    return result;
}

// Bin i counts what lies between edges i and i + 1, so four bins come with five edges. Both arrays
// are copied, because the histogram belongs to the caller's snapshot.
json::object histogram_json(const monitor::Histogram& histogram) {
    json::array edges(histogram.edges.begin(), histogram.edges.end());
    json::array counts(histogram.counts.begin(), histogram.counts.end());
    return {{"edges", std::move(edges)}, {"counts", std::move(counts)}};
}

// The schema of what channel_arrays writes: the outer array runs over the channels, the inner one
// over the values of one channel.
json::object per_channel(json::object items) {
    return array_of(array_of(std::move(items)));
}

// Returned as a plain schema and not as a named component, so it is written out in full at both
// places in histograms_doc that use it.
json::object histogram_schema() {
    return object_of(
        {required_member("edges", array_of(floating()), "The bins' edges, one more than bins"),
         required_member("counts", array_of(unsigned_int(64)), "Events in each bin")});
}

}  // namespace

// Reads the two counts first and then the four bounds, and stops at the first key that fails, so a
// request with a bad time_bins and a bad amplitude_min is told about time_bins only. Whether a
// minimum lies below its maximum is not looked at here.
std::expected<HistogramQuery, std::string> HistogramQuery::from_query(const QueryParams& query) {
    HistogramQuery result;
    monitor::BinSettings& bins = result.bins;
    // Each key is paired with the address of its field inside result, so storing through the
    // pointer fills the query that is returned. The key strings must match those in doc().
    for (auto [key, count] : {std::pair{"amplitude_bins", &bins.amplitude_bins},
                              std::pair{"time_bins", &bins.time_bins}}) {
        auto found = bin_count(query, key);
        if (!found)
            return std::unexpected(found.error());
        *count = *found;
    }
    for (auto [key, bound] :
         {std::pair{"amplitude_min", &bins.amplitude_min},
          std::pair{"amplitude_max", &bins.amplitude_max}, std::pair{"time_min", &bins.time_min},
          std::pair{"time_max", &bins.time_max}}) {
        auto found = optional_real(query, key);
        if (!found)
            return std::unexpected(found.error());
        *bound = *found;
    }
    return result;
}

// Bounds are printed in the style of Rust's Option: a minimum of 2.5 shows as Some(2.5) and one
// left out as None, which keeps a missing bound distinct from a bound of 0.
std::string HistogramQuery::debug() const {
    auto real = [](const std::optional<double>& value) {
        return value ? fmt::format("Some({})", *value) : std::string("None");
    };
    return logging::debug_struct("HistogramQuery",
                                 {{"amplitude_bins", logging::debug_value(bins.amplitude_bins)},
                                  {"amplitude_min", real(bins.amplitude_min)},
                                  {"amplitude_max", real(bins.amplitude_max)},
                                  {"time_bins", logging::debug_value(bins.time_bins)},
                                  {"time_min", real(bins.time_min)},
                                  {"time_max", real(bins.time_max)}});
}

// The static is built on the first call and lives until the program ends, so the route table can
// keep plain pointers to it. The limits appear here only as text for the reader; changing this
// text does not change what is accepted.
const ModelDoc& HistogramQuery::doc() {
    static const ModelDoc doc = component(
        "HistogramQuery", "",
        {optional_member("amplitude_bins", unsigned_int(32),
                         fmt::format("Bins of the peak amplitude histograms, 1 to {} (default {})",
                                     monitor::kMaxBins, monitor::kDefaultBins)),
         optional_member("amplitude_min", floating(),
                         "Lower edge of the amplitude bins; the smallest peak when left out"),
         optional_member("amplitude_max", floating(),
                         "Upper edge of the amplitude bins; the largest peak when left out"),
         optional_member("time_bins", unsigned_int(32),
                         fmt::format("Bins of the peak time histograms, 1 to {} (default {})",
                                     monitor::kMaxBins, monitor::kDefaultBins)),
         optional_member("time_min", floating(),
                         "Lower edge of the peak time bins; the earliest peak when left out"),
         optional_member("time_max", floating(),
                         "Upper edge of the peak time bins; the latest peak when left out")});
    return doc;
}

// Writes all six keys on each call, since latest_event_doc declares them as required; an unknown
// event number is therefore an explicit null and not a missing key. The event's lists must be
// present, as they are dereferenced without a test.
json::value latest_event_json(const monitor::LatestEvent& event) {
    json::object body;
    body["event"] = event.number ? json::value(*event.number) : json::value(nullptr);
    body["cut_at"] = event.cut_at;
    body["pedestal_corrected"] = event.pedestal_corrected;
    body["data"] = channel_arrays(event.lists->data);
    body["window_labels"] = channel_arrays(event.lists->window_labels);
    body["time"] = channel_arrays(event.lists->time);
    return body;
}

const ModelDoc& latest_event_doc() {
    static const ModelDoc doc = component(
        "LatestEvent",
        "The latest event sampled from the recording, parsed as the reader parses it.",
        {required_member(
             "event", nullable(unsigned_int(64)),
             "Its number in the output acquisition; null when that is not known (no output, "
             "or the storage worker dropped events of this output)"),
         required_member("cut_at", floating(), "When the package worker cut it, UTC unix seconds"),
         required_member("pedestal_corrected", flag(),
                         "Whether the output acquisition's pedestals were subtracted"),
         required_member("data", per_channel(floating()), "The samples, per channel"),
         required_member("window_labels", per_channel(unsigned_int(16)),
                         "The label of each window read, per channel"),
         required_member("time", per_channel(unsigned_int(16)),
                         "The time of each sample, per channel")});
    return doc;
}

// Each entry carries its channel number, so a client can identify a channel without relying on its
// position in the array.
json::value histograms_json(const monitor::HistogramsSnapshot& snapshot) {
    json::array channels;
    for (const monitor::ChannelHistograms& channel : snapshot.channels)
        channels.push_back(json::object{{"channel", channel.channel},
                                        {"amplitude", histogram_json(channel.amplitude)},
                                        {"peak_time", histogram_json(channel.peak_time)}});
    return json::object{
        {"events", snapshot.events}, {"since", snapshot.since}, {"channels", std::move(channels)}};
}

const ModelDoc& histograms_doc() {
    static const ModelDoc doc = component(
        "PeakHistograms",
        "Per-channel histograms of the sampled events' peaks since the output was chosen or the "
        "histograms were reset.",
        {required_member("events", unsigned_int(64), "Sampled events counted"),
         required_member("since", floating(), "Start of the counting, UTC unix seconds"),
         required_member(
             "channels",
             array_of(object_of(
                 {required_member("channel", unsigned_int(32), "The channel"),
                  required_member("amplitude", histogram_schema(),
                                  "Peak amplitude: the largest sample, pedestal-corrected"),
                  required_member("peak_time", histogram_schema(),
                                  "Peak time: the time of the largest sample")})),
             "One entry per channel")});
    return doc;
}

// The time is the one the monitor returned for the reset, in the same unit as the "since" of
// histograms_json.
json::value histograms_reset_json(double since) {
    return json::object{{"since", since}};
}

const ModelDoc& histograms_reset_doc() {
    static const ModelDoc doc = component(
        "HistogramsReset", "",
        {required_member("since", floating(), "Start of the new counting, UTC unix seconds")});
    return doc;
}

}  // namespace daq::web_api

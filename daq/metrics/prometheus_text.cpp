/*
 * Builds the text that answers a metrics scrape from one ScrapeFigures. An Exposition holds the
 * growing text; three functions append to it in turn, first the pipeline counters, then the state
 * gauges, then the alarm figures. The counter, gauge and by_cause helpers turn numbers into
 * samples, and family writes them as lines. Nothing is kept between calls, so the text depends on
 * the figures alone.
 */
#include "daq/metrics/prometheus_text.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace daq::metrics {

namespace {

// One sample of a family: its labels (name and value) and its value as written, counters as
// exact integers.
struct Sample {
    // Views, not copies: the label text must outlive the sample, which here lasts no longer than
    // the call that writes it.
    std::vector<std::pair<std::string_view, std::string_view>> labels;
    std::string value;
};

std::string number(std::uint64_t value) {
    return fmt::format("{}", value);
}
std::string number(double value) {
    return fmt::format("{}", value);
}

// Puts a backslash before each backslash and double quote, so that neither can end the quoted
// value early: a"b becomes a\"b.
std::string escaped_label(std::string_view value) {
    std::string text;
    for (char c : value) {
        if (c == '\\' || c == '"')
            text += '\\';
        if (c == '\n') {
            text += "\\n";
            continue;
        }
        text += c;
    }
    return text;
}

// A family: its HELP and TYPE lines, then one line per sample.
class Exposition {
  public:
    // The name goes on the HELP line, the TYPE line and every sample line, so they cannot
    // disagree. With no samples the two header lines are still written.
    void family(std::string_view name, std::string_view type, std::string_view help,
                std::span<const Sample> samples) {
        // The help text goes in unescaped, so it must hold no line break or backslash; the callers
        // here pass plain literals.
        fmt::format_to(std::back_inserter(text_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name,
                       type);
        for (const Sample& sample : samples) {
            text_ += name;
            // The braces come only with labels: a bare sample reads "name 5", one with a label
            // reads "name{cause="x"} 5".
            if (!sample.labels.empty()) {
                text_ += '{';
                for (std::size_t i = 0; i < sample.labels.size(); ++i)
                    fmt::format_to(std::back_inserter(text_), "{}{}=\"{}\"", i ? "," : "",
                                   sample.labels[i].first, escaped_label(sample.labels[i].second));
                text_ += '}';
            }
            fmt::format_to(std::back_inserter(text_), " {}\n", sample.value);
        }
    }
    void counter(std::string_view name, std::string_view help, std::uint64_t value) {
        const Sample sample{{}, number(value)};
        family(name, "counter", help, std::span(&sample, 1));
    }
    // Number must be std::uint64_t or double, to match one of the number overloads exactly; a bool
    // converts equally well to both and would not compile as ambiguous.
    template <class Number>
    void gauge(std::string_view name, std::string_view help, Number value) {
        const Sample sample{{}, number(value)};
        family(name, "gauge", help, std::span(&sample, 1));
    }
    // One sample per reason, labelled cause="<reason>".
    template <std::size_t N>
    void by_cause(std::string_view name, std::string_view help,
                  const std::array<std::string_view, N>& causes,
                  const std::array<std::uint64_t, N>& values) {
        // Both arrays share N, so a list of causes that is longer or shorter than its counts fails
        // to compile. Position i of one belongs to position i of the other; zero counts are
        // written too, so each cause has its line from the first scrape on.
        std::vector<Sample> samples;
        for (std::size_t i = 0; i < N; ++i)
            samples.push_back({{{"cause", causes[i]}}, number(values[i])});
        family(name, "counter", help, samples);
    }
    // Moves the text out, so this is the last call on an Exposition.
    std::string take() { return std::move(text_); }

  private:
    std::string text_;
};

void pipeline_counters(Exposition& out, const workers::PipelineCounts& c) {
    out.counter("veskdaq_datagrams_received_total", "Datagrams (or reads) received from the board.",
                c.datagrams_received);
    out.counter("veskdaq_received_bytes_total", "Board data received, datagram headers excluded.",
                c.bytes_received);
    out.counter("veskdaq_events_cut_total", "Events cut from the board's stream.", c.events_cut);
    out.counter("veskdaq_events_stored_total", "Events stored in the output acquisition.",
                c.events_stored);
    out.counter("veskdaq_stored_bytes_total", "Bytes of events stored.", c.bytes_stored);
    out.counter("veskdaq_stream_gaps_total",
                "Places in the stream where board data was lost and a package was cut short.",
                c.stream_gaps);
    out.counter("veskdaq_datagrams_dropped_by_kernel_total",
                "Datagrams the kernel dropped because the receive buffer was full.",
                c.datagrams_dropped_by_kernel);
    out.counter("veskdaq_datagrams_truncated_total",
                "Datagrams longer than the read buffer, whose tail was lost.",
                c.datagrams_truncated);
    // These two have one sample per cause instead of a single total; a reader gets the total by
    // summing over the label.
    out.by_cause("veskdaq_dropped_bytes_total", "Board bytes dropped, by cause.",
                 workers::kByteDropNames, c.bytes_dropped);
    out.by_cause("veskdaq_events_dropped_total",
                 "Events the storage worker could not store, by cause.", workers::kEventDropNames,
                 c.events_dropped);
}

void state_gauges(Exposition& out, const ScrapeFigures& f) {
    out.gauge("veskdaq_in_flight_bytes", "Board bytes held between the reader and the chunk files.",
              f.bytes_in_flight);
    out.gauge("veskdaq_in_flight_limit_bytes", "The limit of board bytes in flight.",
              f.max_bytes_in_flight);
    // The braces turn the bool into the integer 0 or 1, which selects the integer overload of
    // number.
    out.gauge("veskdaq_board_connected", "1 while a board connection is open and read, else 0.",
              std::uint64_t{f.board_connected});
    out.gauge("veskdaq_output_selected", "1 while an output acquisition takes the events, else 0.",
              std::uint64_t{f.output_selected});
    const std::string_view disk_help =
        "Bytes free on the output's file system, sampled every second; absent without an output.";
    // Stays empty without an output: the family then has its header lines but no sample, so that a
    // missing disk is not mistaken for one with 0 bytes free.
    std::vector<Sample> disk;
    if (f.disk_free_bytes)
        disk.push_back({{}, number(*f.disk_free_bytes)});
    out.family("veskdaq_disk_free_bytes", "gauge", disk_help, disk);
    out.gauge("veskdaq_uptime_seconds", "Seconds since the service started.", f.uptime_seconds);
}

void alarm_figures(Exposition& out, const ScrapeFigures& f) {
    // One sample per alarm, raised or not, so that an alarm going down shows as 0 and not as a
    // line that vanishes.
    std::vector<Sample> alarms;
    for (const AlarmStatus& alarm : f.alarms)
        alarms.push_back({{{"name", alarm.name_text()}}, alarm.raised ? "1" : "0"});
    out.family("veskdaq_alarm_raised", "gauge", "1 while the alarm is raised, else 0.", alarms);
    // Written through family directly because the label here is "outcome", where by_cause would
    // write "cause". All three outcomes appear even at zero.
    const std::vector<Sample> posts = {{{{"outcome", "delivered"}}, number(f.webhook.delivered)},
                                       {{{"outcome", "failed"}}, number(f.webhook.failed)},
                                       {{{"outcome", "overflowed"}}, number(f.webhook.overflowed)}};
    out.family("veskdaq_alarm_webhook_posts_total", "counter",
               "Alarm changes for the webhook, by outcome.", posts);
}

}  // namespace

std::string prometheus_text(const ScrapeFigures& figures) {
    Exposition out;
    pipeline_counters(out, figures.counts);
    state_gauges(out, figures);
    alarm_figures(out, figures);
    return out.take();
}

}  // namespace daq::metrics

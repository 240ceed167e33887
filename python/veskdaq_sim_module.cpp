// The Python module `veskdaq_sim`: the native core of the simulated board (real-family events
// and their UDP stream). Thin bindings over sim::EventSource and sim::UdpStreamer.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <utility>

#include "sim/event_source.hpp"
#include "sim/udp_streamer.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Copies the bytes, so the vector stays valid on its own and can be used while the GIL is
// released.
std::vector<std::uint8_t> to_vector(const nb::bytes& bytes) {
    const auto* data = static_cast<const std::uint8_t*>(bytes.data());
    return {data, data + bytes.size()};
}

// Copies again in the other direction; the bytes object doesn't refer to the vector, which is a
// temporary in the event binding.
nb::bytes to_bytes(const std::vector<std::uint8_t>& data) {
    return nb::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

sim::EventSource make_source(const std::string& metadata, const nb::bytes& event_stop_word,
                             const nb::bytes& answer_stop_word, std::uint64_t seed,
                             std::uint64_t pool_size, std::uint64_t windows_read,
                             double noise_sigma, std::pair<double, double> amplitudes) {
    if (!(std::isfinite(amplitudes.first) && std::isfinite(amplitudes.second) &&
          0 <= amplitudes.first && amplitudes.first <= amplitudes.second))
        throw nb::value_error("amplitudes must be (min, max) with 0 <= min <= max");
    sim::SourceConfig config;
    config.metadata = metadata;
    config.event_stop_word = to_vector(event_stop_word);
    config.answer_stop_word = to_vector(answer_stop_word);
    config.seed = seed;
    config.pool_size = pool_size;
    config.windows_read = windows_read;
    config.signal.noise_sigma = noise_sigma;
    config.signal.min_amplitude = amplitudes.first;
    config.signal.max_amplitude = amplitudes.second;
    std::optional<std::expected<sim::EventSource, std::string>> created;
    {
        nb::gil_scoped_release release;
        created.emplace(sim::EventSource::create(config));
    }
    auto& source = *created;
    if (!source)
        throw nb::value_error(source.error().c_str());
    return std::move(*source);
}

// [channel][window][sample] as nested lists of floats.
nb::list pedestal_table(const sim::EventSource& source) {
    // Every float becomes a Python object, so this runs with the GIL held and takes time in
    // proportion to channels * windows * samples.
    const auto& table = source.pedestals();
    nb::list channels;
    for (std::uint64_t c = 0; c < table.channels(); ++c) {
        nb::list windows;
        for (std::uint64_t w = 0; w < table.windows(); ++w) {
            nb::list row;
            for (std::uint64_t p = 0; p < table.samples(); ++p)
                row.append(table.at(c, w, p));
            windows.append(row);
        }
        channels.append(windows);
    }
    return channels;
}

// Per channel of event n: (ADC samples, pulse start sample, pulse amplitude, first window).
nb::list truth(const sim::EventSource& source, std::uint64_t n) {
    // The index wraps around the pool: with 1024 pool events, n = 1025 gives the samples and
    // pulses of event 1. The first window is common to the event and is repeated in each channel's
    // tuple.
    const sim::Readout& readout = source.readout(n);
    nb::list channels;
    for (std::size_t c = 0; c < readout.adc.size(); ++c)
        channels.append(nb::make_tuple(readout.adc[c], readout.pulses[c].start,
                                       readout.pulses[c].amplitude, readout.first_window));
    return channels;
}

// Both senders call this before they release the GIL, so a bad host or port raises ValueError
// before anything is sent.
sim::Receiver receiver_of(const std::string& host, std::uint16_t port) {
    auto receiver = sim::receiver_address(host, port);
    if (!receiver)
        throw nb::value_error(receiver.error().c_str());
    return *receiver;
}

// Blocks its caller until the streamer returns. A bad receiver raises ValueError, a failed run
// RuntimeError.
nb::tuple run(sim::UdpStreamer& streamer, const sim::EventSource& source, std::uint64_t first,
              std::uint64_t count, double rate, const std::string& host, std::uint16_t port) {
    const sim::Receiver receiver = receiver_of(host, port);
    std::expected<sim::StreamCounts, std::string> counts;
    {
        // Without this release no other Python thread could call stop or send_stream during a run.
        nb::gil_scoped_release release;
        counts = streamer.run(source, first, count, rate, receiver);
    }
    if (!counts)
        throw std::runtime_error(counts.error());
    return nb::make_tuple(counts->events, counts->datagrams, counts->bytes);
}

void send_stream(sim::UdpStreamer& streamer, const nb::bytes& data, const std::string& host,
                 std::uint16_t port) {
    const sim::Receiver receiver = receiver_of(host, port);
    // Copied while the GIL is held, since the Python object must not be used inside the block
    // below.
    const std::vector<std::uint8_t> bytes = to_vector(data);
    std::expected<void, std::string> sent;
    {
        nb::gil_scoped_release release;
        sent = streamer.send_stream(bytes, receiver);
    }
    if (!sent)
        throw std::runtime_error(sent.error());
}

}  // namespace

NB_MODULE(veskdaq_sim, m) {
    m.doc() = "Native core of the simulated board: real-family events and their UDP stream.";

    nb::class_<sim::EventSource>(m, "EventSource",
                                 "Events of a board family built from metadata.yml text; event n "
                                 "is regenerated from the seed.")
        .def(
            "__init__",
            [](sim::EventSource* self, const std::string& metadata, nb::bytes event_stop_word,
               nb::bytes answer_stop_word, std::uint64_t seed, std::uint64_t pool_size,
               std::uint64_t windows_read, double noise_sigma,
               std::pair<double, double> amplitudes) {
                new (self)
                    sim::EventSource(make_source(metadata, event_stop_word, answer_stop_word, seed,
                                                 pool_size, windows_read, noise_sigma, amplitudes));
            },
            "metadata"_a, "event_stop_word"_a, "answer_stop_word"_a, "seed"_a = 0,
            "pool_size"_a = 1024, "windows_read"_a = 4, "noise_sigma"_a = 3.0,
            // Pulse heights are drawn uniformly from [min, max] (ADC counts above the pedestal).
            "amplitudes"_a = std::pair{200.0, 1500.0})
        .def_prop_ro("event_size", &sim::EventSource::event_size, "Bytes per event.")
        .def_prop_ro("pool_size", &sim::EventSource::pool_size, "Distinct events before repeating.")
        .def_prop_ro("sequence_modulus", &sim::EventSource::sequence_modulus,
                     "Sequence numbers count modulo this (0: the family has no room for one).")
        .def(
            "event",
            [](const sim::EventSource& s, std::uint64_t n) { return to_bytes(s.event(n)); }, "n"_a,
            "Event n as sent, ending in the event stop word.")
        .def(
            "sequence_of",
            [](const sim::EventSource& s, nb::bytes event) {
                return s.sequence_of(to_vector(event));
            },
            "event"_a, "The sequence number an event of this source carries, or None.")
        .def("pedestals", &pedestal_table, "The pedestal table [channel][window][sample].")
        .def("truth", &truth, "n"_a,
             "Per channel of event n: (ADC samples, pulse start, pulse amplitude, first window).");

    nb::class_<sim::UdpStreamer>(m, "UdpStreamer",
                                 "Streams events on a datagram socket the caller owns.")
        .def(nb::init<int>(), "fd"_a)
        .def("run", &run, "source"_a, "first"_a, "count"_a, "rate"_a, "host"_a, "port"_a,
             "Streams events [first, first + count) at `rate` events/s (0: as fast as possible); "
             "returns (events, datagrams, stream bytes).")
        .def("stop", &sim::UdpStreamer::stop, "Ends the current run.")
        .def("send_stream", &send_stream, "data"_a, "host"_a, "port"_a,
             "Sends stream bytes outside events, between two events during a run.");
}

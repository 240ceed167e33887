#include "daq/workers/falun_packager.hpp"

#include <cstdlib>

#include "daq/connection/log_helpers.hpp"

namespace daq::workers::packager {

namespace asio = boost::asio;

std::uint16_t falun_package_counter(std::span<const std::uint8_t> package) {
    return static_cast<std::uint16_t>((package[3] & 0x0F) << 12 | (package[4] & 0x0F) << 8 |
                                      package[5]);
}

std::optional<Bytes> FalunAssembler::arrival(Clock::time_point now) {
    std::optional<Bytes> complete;
    if (now - arrival_ > kFalunPause) {
        reference_.reset();
        if (!event_.empty())
            complete = std::exchange(event_, Bytes());
    }
    arrival_ = now;
    return complete;
}

std::optional<Bytes> FalunAssembler::add(const Bytes& package) {
    if (package.size() < kFalunMinPackageLength)
        return std::nullopt;
    const std::uint16_t counter = falun_package_counter(package);
    if (!reference_)
        reference_ = counter;
    if (std::abs(int{counter} - int{*reference_}) <= kFalunCounterTolerance) {
        event_.insert(event_.end(), package.begin(), package.end());
        return std::nullopt;
    }
    reference_ = counter;
    return std::exchange(event_, package);
}

asio::awaitable<void> run_falun_loop(const PackagerConfig& config, const PackagerChannels& channels,
                                     const logging::Span& span) {
    PackageBuffer buffer;
    std::size_t searched = 0;
    FalunAssembler assembler(FalunAssembler::Clock::now());
    for (;;) {
        if (board_bytes_finished(channels.data_rx)) {
            log_in(span, logging::Level::Debug, "Falun packager stopped");
            co_return;
        }
        co_await yield_once();
        if (co_await await_data(channels.data_rx, buffer) == Arrival::Aborted)
            co_return;
        if (buffer.empty())
            continue;
        if (auto event = assembler.arrival(FalunAssembler::Clock::now()))
            (void)channels.events_tx.send(std::move(*event));
        Packages cut = packages(buffer.bytes(), config, searched);
        buffer.consume(cut.consumed);
        searched = buffer.size();
        for (const Bytes& package : cut.events)
            if (auto event = assembler.add(package))
                (void)channels.events_tx.send(std::move(*event));
        send_packages(std::move(cut.answers), channels.answers_tx);
    }
}

}  // namespace daq::workers::packager

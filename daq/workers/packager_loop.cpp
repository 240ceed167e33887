#include "daq/workers/packager_loop.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daq/connection/log_helpers.hpp"
#include "daq/workers/falun_packager.hpp"

namespace daq::workers::packager {

namespace asio = boost::asio;
using logging::Level;

asio::awaitable<Arrival> await_data(const util::Receiver<Bytes>& data_rx, PackageBuffer& buffer) {
    auto first = co_await data_rx.receive();
    if (!first)
        co_return first.error() == util::ChannelError::Cancelled ? Arrival::Aborted
                                                                 : Arrival::Closed;
    buffer.append(*first);
    for (const Bytes& queued : data_rx.drain())
        buffer.append(queued);
    co_return Arrival::Appended;
}

void send_packages(std::vector<Bytes> packages, const util::Sender<Bytes>& tx) {
    for (Bytes& package : packages)
        (void)tx.send(std::move(package));
}

bool board_bytes_finished(const util::Receiver<Bytes>& data_rx) {
    return data_rx.is_disconnected() && data_rx.size() == 0;
}

asio::awaitable<void> yield_once() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<void> run_packager_impl(PackagerConfig config, PackagerChannels channels) {
    logging::Span span(kPackagerTarget, "run_packager_impl", {}, nullptr, false);
    log_in(span, Level::Debug, "Running package worker with config: {}", config.debug());
    if (config.model == kFalunModel)
        co_await run_falun_loop(config, channels, span);
    else
        co_await run_default_loop(config, channels, span);
}

asio::awaitable<void> run_default_loop(const PackagerConfig& config,
                                       const PackagerChannels& channels,
                                       const logging::Span& span) {
    PackageBuffer buffer;
    std::size_t searched = 0;
    for (;;) {
        if (board_bytes_finished(channels.data_rx)) {
            log_in(span, Level::Debug, "Package worker stopped");
            co_return;
        }
        co_await yield_once();
        const Arrival arrival = co_await await_data(channels.data_rx, buffer);
        if (arrival == Arrival::Aborted)
            co_return;
        if (buffer.empty())
            continue;
        Packages cut = packages(buffer.bytes(), config, searched);
        buffer.consume(cut.consumed);
        for (const Bytes& answer : cut.answers)
            log_in(span, Level::Debug, "Answer: {}", debug_bytes(answer));
        send_packages(std::move(cut.answers), channels.answers_tx);
        send_packages(std::move(cut.events), channels.events_tx);
        searched = buffer.size();
    }
}

}  // namespace daq::workers::packager

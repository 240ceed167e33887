/*
 * Matches arriving answers with the reads waiting for them and keeps the unmatched ones in a
 * bounded map. An arriving answer goes through a one-shot channel to the first waiter for its key,
 * or into the map when there is none. A read registers first, then awaits its channel, and
 * withdraws if that ends empty. One mutex guards map and waiter list together, so an answer cannot
 * slip between the check and the registration.
 */
#include "daq/workers/answers_store.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace daq::workers::answers {

namespace asio = boost::asio;

BoundedHashMap::BoundedHashMap(std::size_t capacity) : capacity_(capacity) {
    map_.reserve(capacity);
    order_.reserve(capacity);
}

// Keeps `order_` and `map_` holding the same keys. With capacity 2, inserting 1, 2, 3 evicts 1 and
// leaves the order 3, 2; inserting 2 again only moves it to the front and replaces its value.
void BoundedHashMap::insert(std::uint16_t key, Bytes value) {
    if (capacity_ == 0)
        return;
    if (auto it = std::find(order_.begin(), order_.end(), key); it != order_.end()) {
        order_.erase(it);
    } else if (map_.size() >= capacity_ && !order_.empty()) {
        map_.erase(order_.back());
        order_.pop_back();
    }
    order_.insert(order_.begin(), key);
    map_.insert_or_assign(key, std::move(value));
}

std::optional<Bytes> BoundedHashMap::remove(std::uint16_t key) {
    std::erase(order_, key);
    auto it = map_.find(key);
    if (it == map_.end())
        return std::nullopt;
    Bytes value = std::move(it->second);
    map_.erase(it);
    return value;
}

void BoundedHashMap::clear() {
    map_.clear();
    order_.clear();
}

Answers::Answers(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

void Answers::insert(std::uint16_t key, Bytes value) const {
    std::lock_guard lock(state_->mutex);
    auto& waiters = state_->waiters;
    auto it = std::find_if(waiters.begin(), waiters.end(),
                           [key](const Waiter& waiter) { return waiter.key == key; });
    if (it == waiters.end()) {
        state_->map.insert(key, std::move(value));
        return;
    }
    // Handed over under the lock, so a wait that gives up finds either its entry or the answer.
    (void)it->slot.send(std::move(value));
    // A wait takes one answer; the next one with this key goes to a later waiter or the map.
    waiters.erase(it);
}

std::optional<Bytes> Answers::remove(std::uint16_t key) const {
    std::lock_guard lock(state_->mutex);
    return state_->map.remove(key);
}

bool Answers::contains_key(std::uint16_t key) const {
    std::lock_guard lock(state_->mutex);
    return state_->map.contains_key(key);
}

// Registered waits stay in place and can still be answered.
void Answers::clear() const {
    std::lock_guard lock(state_->mutex);
    state_->map.clear();
}

std::size_t Answers::len() const {
    std::lock_guard lock(state_->mutex);
    return state_->map.len();
}

AnswerWait Answers::expect(std::uint16_t key) const {
    return register_wait(key, true);
}

AnswerWait Answers::register_wait(std::uint16_t key, bool discard_filed) const {
    auto [slot, answer] = util::make_channel<Bytes>();
    std::lock_guard lock(state_->mutex);
    auto filed = state_->map.remove(key);
    if (filed && !discard_filed)
        (void)slot.send(std::move(*filed));
    else
        state_->waiters.push_back(Waiter{state_->next_waiter, key, std::move(slot)});
    return AnswerWait(state_, state_->next_waiter++, key, std::move(answer));
}

asio::awaitable<Bytes> Answers::wait_answer(std::uint16_t key) const {
    AnswerWait wait = register_wait(key, false);
    auto waiting = wait.wait_until(Clock::time_point::max());
    auto answer = co_await std::move(waiting);
    // Without a deadline only an abort of the waiting task ends the wait empty.
    if (!answer)
        throw boost::system::system_error(asio::error::operation_aborted);
    co_return std::move(*answer);
}

AnswerWait::~AnswerWait() {
    if (!state_)
        return;
    // `withdraw` takes the mutex itself, so it must run before the lock below. After a delivered
    // answer the channel is empty and nothing is filed again.
    if (auto undelivered = withdraw()) {
        std::lock_guard lock(state_->mutex);
        state_->map.insert(key_, std::move(*undelivered));
    }
}

asio::awaitable<std::optional<Bytes>> AnswerWait::wait_until(Answers::Clock::time_point deadline) {
    const auto now = Answers::Clock::now();
    auto receiving = deadline == Answers::Clock::time_point::max()
                         ? answer_.receive()
                         : answer_.receive_for(deadline > now ? deadline - now
                                                              : Answers::Clock::duration::zero());
    auto answer = co_await std::move(receiving);
    if (answer)
        co_return std::move(*answer);
    // An answer handed over just as the time ran out is still returned here.
    co_return withdraw();
}

std::optional<Bytes> AnswerWait::withdraw() {
    {
        std::lock_guard lock(state_->mutex);
        auto& waiters = state_->waiters;
        // Searches by id, since several reads may wait on the same key.
        auto it = std::find_if(waiters.begin(), waiters.end(),
                               [this](const auto& waiter) { return waiter.id == id_; });
        if (it != waiters.end()) {
            waiters.erase(it);
            return std::nullopt;
        }
    }
    // No entry means the answer was already sent, as sending and erasing share one lock.
    auto handed = answer_.try_receive();
    if (!handed)
        return std::nullopt;
    return std::move(*handed);
}

}  // namespace daq::workers::answers

// The answer store: register-read answers by their 16-bit key, at most 128 of them, the oldest
// evicted first. A read registers its wait for a key before writing its command, so an answer is
// handed to the earliest waiting read the moment it is filed (no polling); answers nobody waits
// for stay in the store until evicted, removed by a read of the same key, or cleared.
// Thread-safe: every operation may be used from any thread; clones share the store.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "daq/util/channel.hpp"

namespace daq::workers::answers {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kAnswerStoreCapacity = 128;

// A map with a fixed capacity that evicts the key inserted longest ago.
class BoundedHashMap {
  public:
    explicit BoundedHashMap(std::size_t capacity);

    // Re-inserting a key makes it the newest and evicts nothing; a new key beyond the capacity
    // evicts the oldest.
    void insert(std::uint16_t key, Bytes value);
    std::optional<Bytes> remove(std::uint16_t key);
    bool contains_key(std::uint16_t key) const { return map_.contains(key); }
    void clear();

    std::size_t len() const { return map_.size(); }
    std::size_t capacity() const { return capacity_; }
    // Keys from the newest (front) to the oldest.
    const std::vector<std::uint16_t>& order() const { return order_; }

  private:
    std::size_t capacity_;
    std::unordered_map<std::uint16_t, Bytes> map_;
    std::vector<std::uint16_t> order_;
};

class AnswerWait;

class Answers {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Answers(std::size_t capacity = kAnswerStoreCapacity);

    // Hands the answer to the earliest read waiting for `key`, or files it.
    void insert(std::uint16_t key, Bytes value) const;
    std::optional<Bytes> remove(std::uint16_t key) const;
    bool contains_key(std::uint16_t key) const;
    void clear() const;
    std::size_t len() const;

    // Discards any answer already filed under `key` and registers a wait for the next one.
    AnswerWait expect(std::uint16_t key) const;

    // The answer for `key`: one already filed, or the next to come, however long that takes.
    boost::asio::awaitable<Bytes> wait_answer(std::uint16_t key) const;

  private:
    friend class AnswerWait;
    struct Waiter {
        std::uint64_t id;
        std::uint16_t key;
        util::Sender<Bytes> slot;
    };
    struct State {
        explicit State(std::size_t capacity) : map(capacity) {}
        std::mutex mutex;
        BoundedHashMap map;
        std::list<Waiter> waiters;  // in registration order
        std::uint64_t next_waiter = 0;
    };

    AnswerWait register_wait(std::uint16_t key, bool discard_filed) const;

    std::shared_ptr<State> state_;
};

// One read's registered wait for a key. Dropping it unregisters; an answer it was handed but
// did not deliver goes back into the store.
class AnswerWait {
  public:
    AnswerWait(AnswerWait&&) noexcept = default;
    AnswerWait& operator=(AnswerWait&&) noexcept = default;
    ~AnswerWait();

    // The answer, or none when `deadline` passes first or the waiting task is aborted.
    boost::asio::awaitable<std::optional<Bytes>> wait_until(Answers::Clock::time_point deadline);

    std::uint16_t key() const { return key_; }

  private:
    friend class Answers;
    AnswerWait(std::shared_ptr<Answers::State> state, std::uint64_t id, std::uint16_t key,
               util::Receiver<Bytes> answer)
        : state_(std::move(state)), id_(id), key_(key), answer_(std::move(answer)) {}

    // Unregisters; gives the answer if one was handed over meanwhile.
    std::optional<Bytes> withdraw();

    std::shared_ptr<Answers::State> state_;
    std::uint64_t id_ = 0;
    std::uint16_t key_ = 0;
    util::Receiver<Bytes> answer_;
};

}  // namespace daq::workers::answers

// Task synchronisation: a bounded multi-producer channel and a first-in-
// first-out async mutex. Both are safe to use from any runtime task; no call
// blocks a thread, and the only locks inside are leaves held for a few
// field updates. Waits follow the runtime's cancellation rule (platform/rt.hpp):
// a cancelled task's wait throws operation_aborted and consumes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/rt.hpp"

namespace velmar_platform::sync {

enum class SendError : std::uint8_t {
  closed,  // the receiver is gone; the value was dropped
};

enum class TrySendError : std::uint8_t {
  full,    // capacity entries are waiting; the value was dropped
  closed,  // the receiver is gone; the value was dropped
};

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mutex;  // leaf
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  rt::WaitList receiving;  // at most the one receiver, parked while the queue is empty
  rt::WaitList sending;    // senders parked while the queue is full
};

}  // namespace detail

template <typename T>
class Receiver;

// The sending end. Copy it to add producers; the channel counts as ended for
// the receiver once every copy is gone and every entry has been taken.
template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`, waiting while the channel is full. Fails with `closed` at
  // once when the receiver is gone, also when it goes while this send waits.
  // Throws operation_aborted when the task is cancelled while waiting; the
  // value is then dropped and the room, if any was granted, passed on.
  [[nodiscard]] rt::Task<std::expected<void, SendError>> send(T value) const {
    return send_impl(state_, std::move(value));
  }

  // Queues `value` without waiting.
  [[nodiscard]] std::expected<void, TrySendError> try_send(T value) const {
    rt::Wakeups wake;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return std::unexpected(TrySendError::closed);
    if (state_->queue.size() >= state_->capacity) return std::unexpected(TrySendError::full);
    state_->queue.push_back(std::move(value));
    wake = state_->receiving.wake_one();
    return {};
  }

  // True once the receiver is gone; a send would fail.
  [[nodiscard]] bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  static rt::Task<std::expected<void, SendError>> send_impl(
      std::shared_ptr<detail::ChannelState<T>> state, T value) {
    for (;;) {
      {
        rt::Wakeups wake;
        std::lock_guard lock(state->mutex);
        if (!state->receiver_alive) co_return std::unexpected(SendError::closed);
        if (state->queue.size() < state->capacity) {
          state->queue.push_back(std::move(value));
          wake = state->receiving.wake_one();
          co_return std::expected<void, SendError>{};
        }
      }
      bool woken = co_await rt::park(state, &state->mutex, &state->sending, 0, [s = state.get()] {
        return !s->receiver_alive || s->queue.size() < s->capacity;
      });
      if (!woken) {
        // The room this wake announced belongs to the next waiting sender.
        {
          rt::Wakeups wake;
          std::lock_guard lock(state->mutex);
          wake = state->sending.wake_one();
        }
        rt::throw_cancelled();
      }
    }
  }

  void release() {
    if (!state_) return;
    rt::Wakeups wake;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) wake = state_->receiving.wake_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving end; move-only. Dropping it closes the channel: queued
// entries are destroyed, and every send, waiting or future, fails with
// `closed`.
template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next entry in sending order, waiting while the channel is empty;
  // nullopt once every sender is gone and every entry has been taken.
  // Throws operation_aborted when the task is cancelled while waiting; the
  // entry it would have taken stays queued for the next call. One call at a
  // time per receiver (put the receiver behind an AsyncMutex to share it).
  [[nodiscard]] rt::Task<std::optional<T>> receive() { return receive_impl(state_); }

  // An entry if one is queued now, without waiting.
  [[nodiscard]] std::optional<T> try_receive() {
    rt::Wakeups wake;
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> out(std::move(state_->queue.front()));
    state_->queue.pop_front();
    wake = state_->sending.wake_one();
    return out;
  }

  // True when `receive` would complete without waiting (an entry is queued,
  // or every sender is gone).
  [[nodiscard]] bool ready() const {
    std::lock_guard lock(state_->mutex);
    return !state_->queue.empty() || state_->senders == 0;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  static rt::Task<std::optional<T>> receive_impl(std::shared_ptr<detail::ChannelState<T>> state) {
    for (;;) {
      {
        rt::Wakeups wake;
        std::lock_guard lock(state->mutex);
        if (!state->queue.empty()) {
          std::optional<T> out(std::move(state->queue.front()));
          state->queue.pop_front();
          wake = state->sending.wake_one();
          co_return out;
        }
        if (state->senders == 0) co_return std::nullopt;
      }
      bool woken = co_await rt::park(state, &state->mutex, &state->receiving, 0, [s = state.get()] {
        return !s->queue.empty() || s->senders == 0;
      });
      // Cancelled after the wake: the entry stays queued for the next receive.
      if (!woken) rt::throw_cancelled();
    }
  }

  void close() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed after unlocking: an entry's destructor may be heavy
    rt::Wakeups wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
      wake = state_->sending.wake_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel that holds at most `capacity` entries (0 counts as 1).
template <typename T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A first-in-first-out async mutex: lockers get the lock in the order they
// asked for it, handed over directly at each unlock. Copies share one lock.
// Unlike std::mutex it may be held across co_await.
class AsyncMutex {
 public:
  struct State;

  AsyncMutex();

  // Holds the lock while alive; move-only. Destroying it unlocks, from any thread.
  class Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void unlock();
    std::shared_ptr<State> state_;
  };

  // Waits for the lock. Throws operation_aborted when the task is cancelled
  // while waiting; a lock handed over meanwhile is passed on to the next in line.
  [[nodiscard]] rt::Task<Guard> lock() const;
  // The lock if it is free and nobody waits for it, without waiting.
  [[nodiscard]] std::optional<Guard> try_lock() const;
  // How many tasks wait for the lock right now (a snapshot, for tests and diagnostics).
  [[nodiscard]] std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmar_platform::sync

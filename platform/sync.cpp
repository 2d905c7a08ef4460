#include "platform/sync.hpp"

namespace velmar_platform::sync {

struct AsyncMutex::State {
  std::mutex mutex;  // leaf
  bool locked = false;
  // Tag of the waiter that the last unlock handed the lock to; 0 for none.
  std::uint64_t handed_to = 0;
  std::uint64_t next_tag = 1;
  rt::WaitList waiters;
};

namespace {

void unlock_state(const std::shared_ptr<AsyncMutex::State>& state) {
  rt::Wakeups wake;
  std::lock_guard lock(state->mutex);
  if (state->waiters.empty()) {
    state->locked = false;
    state->handed_to = 0;
  } else {
    state->handed_to = state->waiters.front_tag();
    wake = state->waiters.wake_one();
  }
}

}  // namespace

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (!state_) return;
  unlock_state(state_);
  state_.reset();
}

namespace {

// Under the state's lock: true when the lock belongs to the waiter with `tag`,
// handed over by an unlock, or free with nobody parked ahead and taken now.
// The second case is an unlock that came before the waiter was parked: it
// found nobody to hand the lock to, so it freed it, and nobody will wake the
// waiter for it.
bool granted(AsyncMutex::State& state, std::uint64_t tag) {
  if (!state.locked && state.waiters.empty()) {
    state.locked = true;
    state.handed_to = tag;
  }
  return state.handed_to == tag;
}

rt::Task<AsyncMutex::Guard> lock_impl(
    std::shared_ptr<AsyncMutex::State> state,
    AsyncMutex::Guard (*make)(std::shared_ptr<AsyncMutex::State>)) {
  std::uint64_t tag = 0;
  {
    std::lock_guard lock(state->mutex);
    if (!state->locked && state->waiters.empty()) {
      state->locked = true;
      co_return make(state);
    }
    tag = state->next_tag++;
  }
  for (;;) {
    bool woken = co_await rt::park(state, &state->mutex, &state->waiters, tag,
                                   [s = state.get(), tag] { return granted(*s, tag); });
    bool mine = false;
    {
      std::lock_guard lock(state->mutex);
      mine = state->handed_to == tag;
      if (mine) state->handed_to = 0;
    }
    if (!woken) {
      if (mine) unlock_state(state);  // the lock was ours already: pass it on
      rt::throw_cancelled();
    }
    if (mine) co_return make(state);
  }
}

}  // namespace

rt::Task<AsyncMutex::Guard> AsyncMutex::lock() const {
  return lock_impl(state_, [](std::shared_ptr<State> s) { return Guard(std::move(s)); });
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() const {
  std::lock_guard lock(state_->mutex);
  if (state_->locked || !state_->waiters.empty()) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

}  // namespace velmar_platform::sync

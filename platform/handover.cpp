/*
 * Implements the handover queue: one leaf mutex guards the entries, the pending flag, the shut
 * gate and the count of drains in flight.
 */
#include "platform/handover.hpp"

#include <utility>

#include "platform/once.hpp"

namespace velmar_platform::handover {
namespace {

constinit once::PerProcess<Queue> the_queue{"handover queue"};

}  // namespace

Queue& Queue::get() {
  return the_queue.get([] { return new Queue(); });
}

std::expected<bool, Entry> Queue::push(Entry entry) {
  std::lock_guard lock(mutex_);
  if (shut_) return std::unexpected(std::move(entry));
  entries_.push_back(std::move(entry));
  // Returns the flag's previous value, negated. Example: the first push sees false and returns
  // true (post a drain). A second push before that drain's empty `take` returns false.
  return !std::exchange(pending_, true);
}

bool Queue::begin_drain() {
  std::lock_guard lock(mutex_);
  if (shut_) return false;
  ++draining_;
  return true;
}

std::vector<Entry> Queue::take() {
  std::vector<Entry> out;
  std::lock_guard lock(mutex_);
  if (entries_.empty()) {
    // The flag clears only on an empty `take`. So a drain must keep calling `take` until it gets
    // nothing, or later pushes would never post another drain.
    pending_ = false;
  } else {
    out.swap(entries_);
  }
  return out;
}

void Queue::end_drain() {
  {
    std::lock_guard lock(mutex_);
    --draining_;
  }
  drained_.notify_all();
}

bool Queue::shut_and_wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  shut_ = true;
  // Returns false on timeout while a drain still runs. The gate stays shut either way.
  return drained_.wait_for(lock, timeout, [this] { return draining_ == 0; });
}

bool Queue::is_shut() const {
  std::lock_guard lock(mutex_);
  return shut_;
}

bool Queue::drain_pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

}  // namespace velmar_platform::handover

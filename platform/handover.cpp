#include "platform/handover.hpp"

#include <unistd.h>

#include <atomic>
#include <utility>

namespace velmar_platform::handover {
namespace {

// Trivially destructible on purpose: the queue outlives every static
// destructor, since runtime threads may push while the process exits.
constinit std::atomic<Queue*> current_queue{nullptr};
constinit std::atomic<pid_t> current_queue_pid{0};
constinit std::mutex queue_make_mutex;
constinit bool atfork_registered = false;

// Held across fork() so that a child never inherits it locked.
void lock_make_mutex() {
  queue_make_mutex.lock();
}
void unlock_make_mutex() {
  queue_make_mutex.unlock();
}

}  // namespace

Queue& Queue::get() {
  const pid_t pid = ::getpid();
  Queue* queue = current_queue.load(std::memory_order_acquire);
  if (queue != nullptr && current_queue_pid.load(std::memory_order_acquire) == pid) return *queue;
  std::lock_guard lock(queue_make_mutex);
  queue = current_queue.load(std::memory_order_acquire);
  if (queue != nullptr && current_queue_pid.load(std::memory_order_acquire) == pid) return *queue;
  if (!atfork_registered) {
    ::pthread_atfork(lock_make_mutex, unlock_make_mutex, unlock_make_mutex);
    atfork_registered = true;
  }
  // A parent's queue is leaked, not destroyed: its mutex may be held by a
  // thread that does not exist here.
  queue = new Queue();
  current_queue_pid.store(pid, std::memory_order_release);
  current_queue.store(queue, std::memory_order_release);
  return *queue;
}

std::expected<bool, Entry> Queue::push(Entry entry) {
  std::lock_guard lock(mutex_);
  if (shut_) return std::unexpected(std::move(entry));
  entries_.push_back(std::move(entry));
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

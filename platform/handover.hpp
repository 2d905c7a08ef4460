// The process-wide queue through which finished runtime tasks hand their
// outcomes to the thread that may touch the host interpreter.
//
// Nothing here knows the interpreter: an entry carries opaque tokens (owned
// references that only the draining side may release) and the outcome as
// text. Pushing never blocks beyond a leaf mutex and never runs host code, so
// any thread may push, a coroutine frame being destroyed on a worker included.
//
// Batching: the push that finds no drain pending is told to post one; every
// later push joins the same batch until that drain has emptied the queue. So
// at most one drain is pending at any time, whatever the number of pushers.
//
// The gate: once shut (at interpreter exit), pushes are refused and drains
// are told to leave the host alone; the tokens of refused and stranded entries
// are deliberately leaked, since releasing them would need the interpreter.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

namespace velmar_platform::handover {

enum class Outcome : std::uint8_t {
  result,          // `text` is the value
  provider_error,  // `text` is the error's message
  end,             // the stream has ended
  release_only,    // nothing to deliver (the task was cancelled); release the tokens
  internal_fault,  // the task failed unexpectedly; `text` says how
};

struct Entry {
  // Opaque to this layer; the draining side owns and releases them.
  void* loop = nullptr;
  void* future = nullptr;
  void* callback = nullptr;
  Outcome outcome = Outcome::release_only;
  std::string text;
};

class Queue {
 public:
  // The queue of this process, made on first use and never destroyed. A
  // forked child gets a fresh one on its first call: the parent's may have
  // been locked or mid-drain at the fork, and its drain threads do not exist
  // in the child, so it is abandoned as it stands. Any thread.
  [[nodiscard]] static Queue& get();

  // Queues `entry`. True when the caller must post one drain (none was
  // pending); false when a pending drain will take it. With the gate shut the
  // entry is handed back untouched.
  [[nodiscard]] std::expected<bool, Entry> push(Entry entry);

  // For the drain: begins a drain pass, counted until `end_drain`. False when
  // the gate is shut: the drain must touch nothing of the host and end.
  [[nodiscard]] bool begin_drain();
  // Every entry queued now. When none is, the pending drain is over: this
  // call clears the pending flag, so the next push posts a new drain.
  [[nodiscard]] std::vector<Entry> take();
  void end_drain();

  // Shuts the gate and waits up to `timeout` for drains in flight to end;
  // true when none is left. Call without holding anything a drain needs.
  [[nodiscard]] bool shut_and_wait(std::chrono::milliseconds timeout);
  [[nodiscard]] bool is_shut() const;

  // A snapshot, for tests and diagnostics.
  [[nodiscard]] bool drain_pending() const;

  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

 private:
  mutable std::mutex mutex_;  // leaf
  std::condition_variable drained_;
  std::vector<Entry> entries_;
  bool pending_ = false;
  bool shut_ = false;
  std::size_t draining_ = 0;
};

}  // namespace velmar_platform::handover

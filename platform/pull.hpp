// Pull streams: a source of items that a task takes one at a time. Wrappers
// (pass-through with sniffing, attempt counting, idle deadlines) own the
// stream below them and stack freely, because each layer can ask the one
// below whether an item is ready before it decides to wait.
#pragma once

#include <memory>
#include <optional>

#include "platform/rt.hpp"

namespace velmar_platform::pull {

// One stream of `T`, taken by one task at a time (it may move between
// threads between calls). Dropping it releases whatever feeds it (for an HTTP
// body, the transfer and its connection).
template <typename T>
class PullStream {
 public:
  PullStream() = default;
  PullStream(const PullStream&) = delete;
  PullStream& operator=(const PullStream&) = delete;
  virtual ~PullStream() = default;

  // True when `next` would complete without waiting: an item is waiting, or
  // the stream has ended. Never waits; safe to call at any time.
  [[nodiscard]] virtual bool ready() = 0;

  // The next item, or nullopt at the end (and on every call after it).
  // Cancellable: when the task is cancelled while waiting it throws
  // operation_aborted and the item it was waiting for is not lost; the next
  // call returns it. Implementations keep that promise so that a wrapper can
  // race `next` against a deadline.
  [[nodiscard]] virtual rt::Task<std::optional<T>> next() = 0;
};

template <typename T>
using PullStreamPtr = std::unique_ptr<PullStream<T>>;

}  // namespace velmar_platform::pull

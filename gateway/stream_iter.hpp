// TypedEventStreamIter: the asynchronous iterator over one typed stream.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "gateway/python.hpp"
#include "platform/rt.hpp"
#include "platform/sync.hpp"

namespace velmar_gateway::stream_iter {

// One entry of a stream's channel: the JSON text of an event, or the message
// of the VelmarProviderError that ends the stream (or, for an event that could
// not be written, of one that does not).
struct StreamEntry {
  bool is_event = true;
  std::string text;
};

inline constexpr std::size_t channel_capacity = 64;

// Shared by the Python object and every `__anext__` still running. When the
// last holder lets go, the channel closes and the producer is cancelled, so
// the upstream connection closes at once instead of at the producer's next
// chunk or idle deadline.
struct IterState {
  IterState(velmar_platform::sync::Receiver<StreamEntry> rx, std::string provider_name)
      : receiver(std::move(rx)), provider(std::move(provider_name)) {}
  IterState(const IterState&) = delete;
  IterState& operator=(const IterState&) = delete;
  ~IterState() { producer.cancel(); }

  velmar_platform::sync::AsyncMutex mutex;
  // Guarded by `mutex`.
  velmar_platform::sync::Receiver<StreamEntry> receiver;
  bool ended = false;
  // Set once, right after the producer is spawned, under the interpreter lock.
  velmar_platform::rt::TaskHandle producer;
  // The process that made the stream: in a forked child the producer does not
  // exist, so the iterator yields what was queued and then a transport error.
  pid_t pid = ::getpid();
  std::string provider;
};

// The class, made once per process; nullptr with an exception set.
[[nodiscard]] PyObject* stream_iter_type();

// A new iterator over `state`; nullptr with an exception set.
[[nodiscard]] PyObject* wrap(std::shared_ptr<IterState> state);

}  // namespace velmar_gateway::stream_iter

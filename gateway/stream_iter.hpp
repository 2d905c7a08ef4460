// TypedEventStreamIter: the asynchronous iterator over one typed stream.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "gateway/python.hpp"
#include "gateway/stream_wait.hpp"
#include "platform/rt.hpp"
#include "platform/sync.hpp"

namespace velmar_gateway::stream_iter {

using stream_wait::StreamEntry;

inline constexpr std::size_t channel_capacity = 64;

// Shared by the Python object, every `__anext__` still running and every
// entry on its way to the host. When the
// last holder lets go, the channel closes and the producer is cancelled, so
// the upstream connection closes at once instead of at the producer's next
// chunk or idle deadline.
struct IterState {
  IterState(velmar_platform::sync::Receiver<StreamEntry> rx, std::string provider_name)
      : reader(std::move(rx)), provider(std::move(provider_name)) {}
  IterState(const IterState&) = delete;
  IterState& operator=(const IterState&) = delete;
  ~IterState() { producer.cancel(); }

  stream_wait::Reader reader;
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

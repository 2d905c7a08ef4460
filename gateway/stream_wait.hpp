// The reading end of one typed stream, shared by every wait on it. One wait
// at a time takes the next entry and keeps the stream until the host has
// either taken that entry or handed it back, so an entry taken for a wait
// that was cancelled meanwhile is read again next, in its place.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/rt.hpp"
#include "platform/sync.hpp"

namespace velmar_gateway::stream_wait {

// One entry of a stream's channel: the JSON text of an event, or the message
// of the VelmarProviderError that ends the stream (or, for an event that could
// not be written, of one that does not).
struct StreamEntry {
  bool is_event = true;
  std::string text;
};

struct Reader {
  explicit Reader(velmar_platform::sync::Receiver<StreamEntry> rx) : receiver(std::move(rx)) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  velmar_platform::sync::AsyncMutex mutex;
  // Guarded by `mutex`.
  velmar_platform::sync::Receiver<StreamEntry> receiver;
  // Handed back by a wait that could not deliver it; read before the channel.
  std::optional<StreamEntry> returned;
  bool ended = false;
};

// What one wait took: the stream stays held until this is destroyed (the
// entry then counts as delivered) or handed back. Move-only; may be destroyed
// on any thread.
class Taken {
 public:
  Taken(Taken&&) noexcept = default;
  Taken& operator=(Taken&&) noexcept = default;
  Taken(const Taken&) = delete;
  Taken& operator=(const Taken&) = delete;
  ~Taken() = default;

  // The entry; nullopt when the stream has ended. Its text may be moved out
  // and put back before `hand_back`.
  std::optional<StreamEntry> entry;

  // Puts `entry` back in front of the stream, for the next wait, and lets the
  // stream go. For the end there is nothing to put back.
  void hand_back() &&;

 private:
  friend velmar_platform::rt::Task<Taken> take(std::shared_ptr<Reader> reader);
  friend std::optional<Taken> try_take(const std::shared_ptr<Reader>& reader);
  Taken(std::shared_ptr<Reader> reader, velmar_platform::sync::AsyncMutex::Guard guard,
        std::optional<StreamEntry> taken)
      : entry(std::move(taken)), reader_(std::move(reader)), guard_(std::move(guard)) {}

  std::shared_ptr<Reader> reader_;
  velmar_platform::sync::AsyncMutex::Guard guard_;
};

// Waits until no other wait holds the stream, then takes the entry handed
// back last, or else the channel's next one (waiting for it). Throws
// operation_aborted when the task is cancelled while waiting; nothing is
// taken then. Safe from any runtime task.
[[nodiscard]] velmar_platform::rt::Task<Taken> take(std::shared_ptr<Reader> reader);

// The same without waiting: nullopt when another wait holds the stream or no
// entry (nor the end) is there yet.
[[nodiscard]] std::optional<Taken> try_take(const std::shared_ptr<Reader>& reader);

}  // namespace velmar_gateway::stream_wait

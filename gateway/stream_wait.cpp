#include "gateway/stream_wait.hpp"

#include <utility>

namespace velmar_gateway::stream_wait {
namespace {

namespace rt = velmar_platform::rt;

// With the stream held: the entry handed back, else one queued now. nullopt
// when nothing is ready; marks the end when every sender is gone and the
// channel is drained.
std::optional<StreamEntry> take_ready(Reader& reader) {
  if (reader.returned) return std::exchange(reader.returned, std::nullopt);
  if (reader.ended) return std::nullopt;
  // Ready first: nothing else receives, so a ready channel with nothing
  // queued has lost its last sender for good.
  if (!reader.receiver.ready()) return std::nullopt;
  std::optional<StreamEntry> entry = reader.receiver.try_receive();
  if (!entry) reader.ended = true;
  return entry;
}

}  // namespace

void Taken::hand_back() && {
  if (entry) reader_->returned = std::move(entry);
  // The entry is in place before the next wait can get the stream.
  velmar_platform::sync::AsyncMutex::Guard release = std::move(guard_);
}

rt::Task<Taken> take(std::shared_ptr<Reader> reader) {
  auto guard = co_await reader->mutex.lock();
  std::optional<StreamEntry> entry = take_ready(*reader);
  if (!entry && !reader->ended) {
    entry = co_await reader->receiver.receive();
    if (!entry) reader->ended = true;
  }
  co_return Taken(std::move(reader), std::move(guard), std::move(entry));
}

std::optional<Taken> try_take(const std::shared_ptr<Reader>& reader) {
  auto guard = reader->mutex.try_lock();
  if (!guard) return std::nullopt;
  std::optional<StreamEntry> entry = take_ready(*reader);
  if (!entry && !reader->ended) return std::nullopt;
  return Taken(reader, std::move(*guard), std::move(entry));
}

}  // namespace velmar_gateway::stream_wait

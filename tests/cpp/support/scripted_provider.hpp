// A transport `Provider` whose answers a test scripts, for tests of whatever
// stands on a transport (codecs, call frames, handles): buffered answers and
// streams are handed out in the order they were pushed, and every request is
// recorded as it arrived. Safe to call from several runtime threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/usage.hpp"
#include "platform/pull.hpp"
#include "platform/rt.hpp"
#include "providers/provider.hpp"

namespace velmar_test {

// A chunk stream over a fixed list of items, then the end. Every item is
// ready at once.
class ListChunkStream final : public velmar_providers::ChunkStream {
 public:
  explicit ListChunkStream(std::vector<velmar_providers::ChunkItem> items)
      : items_(std::move(items)) {}

  bool ready() override { return true; }

  velmar_platform::rt::Task<std::optional<velmar_providers::ChunkItem>> next() override {
    if (next_ == items_.size()) co_return std::nullopt;
    co_return std::move(items_[next_++]);
  }

 private:
  std::vector<velmar_providers::ChunkItem> items_;
  std::size_t next_ = 0;
};

[[nodiscard]] inline velmar_providers::ChunkStreamPtr chunk_stream(
    std::vector<velmar_providers::ChunkItem> items) {
  return std::make_unique<ListChunkStream>(std::move(items));
}

// One upstream frame as the transport forwards it.
[[nodiscard]] inline velmar_providers::StreamChunk data_chunk(std::string bytes,
                                                              std::uint32_t attempts = 1) {
  velmar_providers::StreamChunk chunk;
  chunk.bytes = std::move(bytes);
  chunk.attempts = attempts;
  return chunk;
}

// The chunk that ends a stream: no bytes, final, with the final facts when
// usage was seen (then also as the usage so far) and their observation.
[[nodiscard]] inline velmar_providers::StreamChunk closing_chunk(
    std::optional<velmar_core::usage::ParsedUsage> facts, std::uint32_t attempts = 1) {
  velmar_providers::StreamChunk chunk;
  chunk.attempts = attempts;
  chunk.is_final = true;
  if (facts) chunk.cache_read = facts->cache_read_observation;
  chunk.usage_so_far = facts;
  chunk.final_usage = std::move(facts);
  return chunk;
}

class ScriptedProvider final : public velmar_providers::Provider {
 public:
  // What one stream call gets: its items, or the failure to open it.
  using StreamScript =
      std::variant<std::vector<velmar_providers::ChunkItem>, velmar_providers::ProviderError>;

  explicit ScriptedProvider(std::string slug = "scripted") : slug_(std::move(slug)) {}

  void push_complete(velmar_providers::CompleteResult answer) {
    std::lock_guard lock(mutex_);
    completes_.push_back(std::move(answer));
  }
  // A successful body with the usage facts that the transport would have read.
  void push_body(velmar_platform::json::Value body, velmar_core::usage::ParsedUsage usage = {},
                 std::uint32_t attempts = 1) {
    velmar_providers::ProviderResponse response;
    response.body = std::move(body);
    response.usage = std::move(usage);
    response.attempts = attempts;
    push_complete(std::move(response));
  }
  void push_stream(StreamScript script) {
    std::lock_guard lock(mutex_);
    streams_.push_back(std::move(script));
  }

  // Every request received, in order of arrival.
  [[nodiscard]] std::vector<velmar_providers::ProviderRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  [[nodiscard]] std::string_view slug() const override { return slug_; }

  // Beyond the script: TransportFailure "no scripted answer".
  [[nodiscard]] velmar_platform::rt::Task<velmar_providers::CompleteResult> complete(
      velmar_providers::ProviderRequest request) const override {
    velmar_providers::CompleteResult answer = take_complete(std::move(request));
    co_return answer;
  }

  [[nodiscard]] velmar_platform::rt::Task<velmar_providers::StreamResult> stream(
      velmar_providers::ProviderRequest request) const override {
    StreamScript script = take_stream(std::move(request));
    if (auto* error = std::get_if<velmar_providers::ProviderError>(&script)) {
      co_return std::unexpected(std::move(*error));
    }
    co_return chunk_stream(std::get<std::vector<velmar_providers::ChunkItem>>(std::move(script)));
  }

 private:
  static velmar_providers::ProviderError unscripted() {
    return velmar_providers::ProviderError::transport_failure("no scripted answer");
  }

  velmar_providers::CompleteResult take_complete(velmar_providers::ProviderRequest request) const {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    if (completes_.empty()) return std::unexpected(unscripted());
    velmar_providers::CompleteResult answer = std::move(completes_.front());
    completes_.pop_front();
    return answer;
  }

  StreamScript take_stream(velmar_providers::ProviderRequest request) const {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    if (streams_.empty()) return unscripted();
    StreamScript script = std::move(streams_.front());
    streams_.pop_front();
    return script;
  }

  std::string slug_;
  mutable std::mutex mutex_;
  mutable std::deque<velmar_providers::CompleteResult> completes_;
  mutable std::deque<StreamScript> streams_;
  mutable std::vector<velmar_providers::ProviderRequest> requests_;
};

}  // namespace velmar_test

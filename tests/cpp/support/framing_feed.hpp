// Feeding a stream decoder frame the same bytes cut into frames in different
// ways: the part of the framing harness that needs no test framework, so the
// decoder fuzz target uses it too.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cache_read.hpp"
#include "core/chat_response.hpp"
#include "core/usage.hpp"
#include "providers/provider.hpp"
#include "providers/typed_stream.hpp"

namespace velmar_test::framing {

// The attempt count of every chunk the harness feeds.
inline constexpr std::uint32_t attempts = 2;

// The facts of the closing chunk, unless a test gives its own.
[[nodiscard]] inline velmar_core::usage::ParsedUsage closing_facts() {
  velmar_core::usage::ParsedUsage facts;
  facts.tokens_in = 11;
  facts.tokens_out = 7;
  facts.cache_read_tokens = 3;
  facts.cache_read_observation =
      velmar_core::cache_read::origin(velmar_core::cache_read::CacheReadStatus::Reported);
  facts.reasoning_included = true;
  return facts;
}

// One line per item: the event as its JSON document, or "error: " and the
// error's display text. Compares whole items and fails readably.
[[nodiscard]] inline std::vector<std::string> render(
    const std::vector<velmar_providers::typed::EventItem>& items) {
  std::vector<std::string> lines;
  lines.reserve(items.size());
  for (const auto& item : items) {
    lines.push_back(item ? velmar_core::chat::to_json(*item) : "error: " + item.error().display());
  }
  return lines;
}

// Feeds `bytes` cut before each offset in `cuts` (ascending, inside the
// bytes), then the closing chunk with `facts` (none: a closing chunk without
// usage), marked as ended by the connection's close when `ended_by_close`,
// then the end of input, to a new frame; returns every item.
[[nodiscard]] inline std::vector<velmar_providers::typed::EventItem> decode_cut(
    velmar_providers::typed::HandlerFactory make, std::string_view model, std::string_view bytes,
    std::span<const std::size_t> cuts, const std::optional<velmar_core::usage::ParsedUsage>& facts,
    bool ended_by_close = false) {
  using velmar_providers::StreamChunk;
  velmar_providers::typed::DecoderFrame frame{std::string(model), make(model)};
  std::vector<velmar_providers::typed::EventItem> out;
  std::size_t from = 0;
  auto feed = [&](std::size_t to) {
    if (to <= from) return;
    StreamChunk chunk;
    chunk.bytes = std::string(bytes.substr(from, to - from));
    chunk.attempts = attempts;
    chunk.cache_read =
        velmar_core::cache_read::origin(velmar_core::cache_read::CacheReadStatus::Absent);
    frame.on_chunk(std::move(chunk), out);
    from = to;
  };
  for (const std::size_t cut : cuts) feed(std::min(cut, bytes.size()));
  feed(bytes.size());
  StreamChunk closing;
  closing.attempts = attempts;
  closing.is_final = true;
  closing.ended_by_close = ended_by_close;
  closing.final_usage = facts;
  closing.usage_so_far = facts;
  if (facts) closing.cache_read = facts->cache_read_observation;
  frame.on_chunk(std::move(closing), out);
  frame.on_end(out);
  return out;
}

// Every offset: one byte per frame.
[[nodiscard]] inline std::vector<std::size_t> every_byte(std::size_t size) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < size; ++i) cuts.push_back(i);
  return cuts;
}

// Up to a third of the offsets, drawn from `seed`.
[[nodiscard]] inline std::vector<std::size_t> random_cuts(std::size_t size, std::uint32_t seed) {
  std::vector<std::size_t> cuts;
  if (size < 2) return cuts;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> count(1, std::max<std::size_t>(1, size / 3));
  std::uniform_int_distribution<std::size_t> offset(1, size - 1);
  for (std::size_t n = count(rng); n > 0; --n) cuts.push_back(offset(rng));
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

}  // namespace velmar_test::framing

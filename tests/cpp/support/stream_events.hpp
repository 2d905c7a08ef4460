// Usage items and chunks for stream-decoder rows, beside the event texts of
// codec_text.hpp.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/chat_response.hpp"
#include "core/usage.hpp"
#include "platform/rt.hpp"
#include "providers/provider.hpp"
#include "providers/typed_stream.hpp"
#include "tests/cpp/support/codec_text.hpp"
#include "tests/cpp/support/framing.hpp"

namespace velmar_test::event_text {

// The usage event built from `facts`.
inline std::string usage(const velmar_core::usage::ParsedUsage& facts,
                         velmar_core::chat::UsageCompleteness completeness,
                         std::uint32_t attempts) {
  return usage(velmar_providers::typed::usage_from_facts(facts, completeness, attempts));
}
// The final usage event that the harness's closing facts give.
inline std::string closing_usage() {
  return usage(framing::closing_facts(), velmar_core::chat::UsageCompleteness::Final,
               framing::attempts);
}

// A chunk with the transport's usage facts; empty bytes with final facts make
// it the closing chunk.
inline velmar_providers::StreamChunk chunk(
    std::string bytes, std::optional<velmar_core::usage::ParsedUsage> so_far,
    std::optional<velmar_core::usage::ParsedUsage> final_usage, std::uint32_t attempts) {
  velmar_providers::StreamChunk c;
  c.bytes = std::move(bytes);
  c.usage_so_far = std::move(so_far);
  c.final_usage = std::move(final_usage);
  c.attempts = attempts;
  c.is_final = c.final_usage.has_value() && c.bytes.empty();
  return c;
}

// A stream fixture and the items it must give under every framing, with the
// harness's closing facts.
struct StreamCase {
  std::string name;
  std::string bytes;
  std::vector<std::string> expected;
};

inline void check_stream(const StreamCase& c, velmar_providers::typed::HandlerFactory make) {
  EXPECT_EQ(framing::render(framing::decode_every_framing(make, "req-model", c.bytes)), c.expected);
}

// Every item of an opened stream, up to its end.
inline velmar_platform::rt::Task<std::vector<velmar_providers::typed::EventItem>> drain(
    velmar_providers::typed::EventStreamPtr stream) {
  std::vector<velmar_providers::typed::EventItem> items;
  while (true) {
    auto item = co_await stream->next();
    if (!item) break;
    items.push_back(std::move(*item));
  }
  co_return items;
}

}  // namespace velmar_test::event_text

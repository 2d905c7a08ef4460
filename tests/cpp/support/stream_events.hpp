// Expected stream items as the framing harness renders them, for table rows
// of stream decoders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/chat_response.hpp"
#include "core/usage.hpp"
#include "providers/provider.hpp"
#include "providers/typed_stream.hpp"
#include "tests/cpp/support/framing.hpp"

namespace velmar_test::events {

using Event = velmar_core::chat::ChatStreamEventV1;

inline std::string ev(Event e) { return velmar_core::chat::to_json(e); }
inline std::string start(std::optional<std::string> id, std::string model) {
  return ev(Event{Event::ResponseStart{std::move(id), std::move(model)}});
}
inline std::string text(std::string d) { return ev(Event{Event::TextDelta{std::move(d)}}); }
inline std::string thinking(std::string d) {
  return ev(Event{Event::ReasoningDelta{std::move(d)}});
}
inline std::string call_start(std::uint32_t i, std::string id, std::string name) {
  return ev(Event{Event::ToolCallStart{i, std::move(id), std::move(name)}});
}
inline std::string args(std::uint32_t i, std::string d) {
  return ev(Event{Event::ToolCallArgumentsDelta{i, std::move(d)}});
}
inline std::string call_end(std::uint32_t i) { return ev(Event{Event::ToolCallEnd{i}}); }
inline std::string finish(velmar_core::chat::FinishReasonV1 r) { return ev(Event{Event::Finish{r}}); }
inline std::string usage(const velmar_core::usage::ParsedUsage& facts,
                         velmar_core::chat::UsageCompleteness completeness, std::uint32_t attempts) {
  return ev(Event{Event::Usage{
      velmar_providers::typed::usage_from_facts(facts, completeness, attempts)}});
}
// The final usage event that the harness's closing facts give.
inline std::string closing_usage() {
  return usage(framing::closing_facts(), velmar_core::chat::UsageCompleteness::Final,
               framing::attempts);
}
inline std::string failure(std::string message) { return "error: transport error: " + message; }

inline velmar_providers::StreamChunk chunk(std::string bytes,
                                           std::optional<velmar_core::usage::ParsedUsage> so_far,
                                           std::optional<velmar_core::usage::ParsedUsage> final_usage,
                                           std::uint32_t attempts) {
  velmar_providers::StreamChunk c;
  c.bytes = std::move(bytes);
  c.usage_so_far = std::move(so_far);
  c.final_usage = std::move(final_usage);
  c.attempts = attempts;
  c.is_final = c.final_usage.has_value() && c.bytes.empty();
  return c;
}

}  // namespace velmar_test::events

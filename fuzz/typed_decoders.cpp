// Any bytes, cut into any frames, through the stream decoder of each family:
// no crash, no sanitizer finding, and the same events however the bytes are
// cut (one frame, a cut chosen by the input, one byte per frame). Closed as a
// body that only the connection's close ended, the same bytes give the same
// events, or the ones before the first closing-chunk step and then the error
// of a cut body.
//
// Input: one byte choosing the family, four bytes seeding the cuts, then the
// stream's bytes. A family joins by adding its handler to `families`.
//
// Beside it: the member walk that decoders read values with accepts exactly
// the documents that parsing accepts in the stream decoders' mode. And the
// stream's bytes, split at each line feed, as the bodies of the JSON strings
// of consecutive deltas of one kind (a shape of some family chosen by the
// first byte): whatever the cuts, the host's deltas of that kind add up to
// what reading all the bodies as one string gives, which is how Python's
// decoder reads the deltas' bytes in a row. Where a final event repeats the
// whole text (OpenAI Responses tool arguments), it agrees with the deltas.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/chat_response.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "providers/anthropic_typed.hpp"
#include "providers/cohere_typed.hpp"
#include "providers/gemini_typed.hpp"
#include "providers/ollama_typed.hpp"
#include "providers/openai_responses_typed.hpp"
#include "providers/openai_typed.hpp"
#include "providers/typed_stream.hpp"
#include "tests/cpp/support/framing_feed.hpp"

namespace {

namespace json = velmar_platform::json;
namespace typed = velmar_providers::typed;
namespace framing = velmar_test::framing;

constexpr typed::HandlerFactory families[] = {
    &typed::make_openai_stream_handler,
    &velmar_providers::anthropic_typed::make_anthropic_stream_handler,
    &velmar_providers::openai_responses_typed::make_responses_stream_handler,
    &velmar_providers::gemini_typed::make_gemini_stream_handler,
    &velmar_providers::cohere_typed::make_cohere_stream_handler,
    &velmar_providers::ollama_typed::make_ollama_stream_handler,
};

using Event = velmar_core::chat::ChatStreamEventV1;

enum class DeltaKind : std::uint8_t { text, reasoning, refusal, arguments };

// How one family sends one kind of delta: what opens the stream, and the
// line of one delta around the body of its JSON string.
struct Shape {
  typed::HandlerFactory make;
  DeltaKind kind;
  std::string_view opening;
  std::string_view before;
  std::string_view after;
  // A line that completes the deltas with their whole text, around the body
  // of its JSON string; empty: none. With one, the last delta is left for it
  // to bring.
  std::string_view closing_before = "";
  std::string_view closing_after = "";
};

constexpr Shape shapes[] = {
    {&typed::make_openai_stream_handler, DeltaKind::text, "",
     R"(data: {"choices":[{"delta":{"content":")", "\"}}]}\n\n"},
    {&typed::make_openai_stream_handler, DeltaKind::reasoning, "",
     R"(data: {"choices":[{"delta":{"reasoning_content":")", "\"}}]}\n\n"},
    {&typed::make_openai_stream_handler, DeltaKind::refusal, "",
     R"(data: {"choices":[{"delta":{"refusal":")", "\"}}]}\n\n"},
    {&typed::make_openai_stream_handler, DeltaKind::arguments,
     R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"t","function":{"name":"f"}}]}}]})"
     "\n\n",
     R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":")",
     "\"}}]}}]}\n\n"},
    {&velmar_providers::anthropic_typed::make_anthropic_stream_handler, DeltaKind::text, "",
     R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")",
     "\"}}\n\n"},
    {&velmar_providers::anthropic_typed::make_anthropic_stream_handler, DeltaKind::reasoning, "",
     R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":")",
     "\"}}\n\n"},
    {&velmar_providers::anthropic_typed::make_anthropic_stream_handler, DeltaKind::arguments,
     R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"f","input":{}}})"
     "\n\n",
     R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":")",
     "\"}}\n\n"},
    {&velmar_providers::openai_responses_typed::make_responses_stream_handler, DeltaKind::text, "",
     R"(data: {"type":"response.output_text.delta","delta":")", "\"}\n\n"},
    {&velmar_providers::openai_responses_typed::make_responses_stream_handler, DeltaKind::reasoning,
     "", R"(data: {"type":"response.reasoning_summary_text.delta","delta":")", "\"}\n\n"},
    {&velmar_providers::openai_responses_typed::make_responses_stream_handler, DeltaKind::refusal,
     "", R"(data: {"type":"response.refusal.delta","delta":")", "\"}\n\n"},
    {&velmar_providers::openai_responses_typed::make_responses_stream_handler, DeltaKind::arguments,
     R"(data: {"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","call_id":"c","name":"f"}})"
     "\n\n",
     R"(data: {"type":"response.function_call_arguments.delta","output_index":0,"delta":")",
     "\"}\n\n"},
    {&velmar_providers::gemini_typed::make_gemini_stream_handler, DeltaKind::text, "",
     R"(data: {"candidates":[{"content":{"parts":[{"text":")", "\"}]}}]}\n\n"},
    {&velmar_providers::gemini_typed::make_gemini_stream_handler, DeltaKind::reasoning, "",
     R"(data: {"candidates":[{"content":{"parts":[{"thought":true,"text":")", "\"}]}}]}\n\n"},
    {&velmar_providers::cohere_typed::make_cohere_stream_handler, DeltaKind::text, "",
     R"(data: {"type":"content-delta","index":0,"delta":{"message":{"content":{"text":")",
     "\"}}}}\n\n"},
    {&velmar_providers::cohere_typed::make_cohere_stream_handler, DeltaKind::arguments, "",
     R"(data: {"type":"tool-call-delta","index":0,"delta":{"message":{"tool_calls":{"function":{"arguments":")",
     "\"}}}}}\n\n"},
    {&velmar_providers::ollama_typed::make_ollama_stream_handler, DeltaKind::text, "",
     R"({"message":{"content":")", "\"}}\n"},
    {&velmar_providers::openai_responses_typed::make_responses_stream_handler, DeltaKind::arguments,
     R"(data: {"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","call_id":"c","name":"f"}})"
     "\n\n",
     R"(data: {"type":"response.function_call_arguments.delta","output_index":0,"delta":")",
     "\"}\n\n",
     R"(data: {"type":"response.function_call_arguments.done","output_index":0,"arguments":")",
     "\"}\n\n"},
    {&velmar_providers::openai_responses_typed::make_responses_stream_handler, DeltaKind::arguments,
     R"(data: {"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","call_id":"c","name":"f"}})"
     "\n\n",
     R"(data: {"type":"response.function_call_arguments.delta","output_index":0,"delta":")",
     "\"}\n\n",
     R"(data: {"type":"response.output_item.done","output_index":0,"item":{"arguments":")",
     "\"}}\n\n"},
};

// The deltas of `kind` in `items`, added up.
std::string added_up(const std::vector<typed::EventItem>& items, DeltaKind kind) {
  std::string out;
  for (const auto& item : items) {
    if (!item) continue;
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, Event::TextDelta>) {
            if (kind == DeltaKind::text) out += e.delta;
          } else if constexpr (std::is_same_v<E, Event::ReasoningDelta>) {
            if (kind == DeltaKind::reasoning) out += e.delta;
          } else if constexpr (std::is_same_v<E, Event::RefusalDelta>) {
            if (kind == DeltaKind::refusal) out += e.delta;
          } else if constexpr (std::is_same_v<E, Event::ToolCallArgumentsDelta>) {
            if (kind == DeltaKind::arguments) out += e.delta;
          }
        },
        item->value);
  }
  return out;
}

// The pieces of `bytes` between line feeds as deltas of one shape; nothing
// to check when a piece is not the body of a JSON string on its own.
void check_deltas_add_up(const Shape& shape, std::string_view bytes, std::uint32_t seed) {
  std::string stream(shape.opening);
  std::string bodies = "\"";
  std::size_t from = 0;
  while (true) {
    const std::size_t end = std::min(bytes.find('\n', from), bytes.size());
    const std::string_view piece = bytes.substr(from, end - from);
    const std::string alone = "\"" + std::string(piece) + "\"";
    if (!json::parse(alone, json::Unicode::keep_edges)) return;
    const bool last = end == bytes.size();
    if (!last || shape.closing_before.empty()) {
      stream += shape.before;
      stream += piece;
      stream += shape.after;
    }
    bodies += piece;
    if (last) break;
    from = end + 1;
  }
  if (!shape.closing_before.empty()) {
    // The whole text, as the final event brings it, must agree with what the
    // deltas gave the host: no conflict, and the rest adds up.
    stream += shape.closing_before;
    stream += std::string_view(bodies).substr(1);
    stream += shape.closing_after;
  }
  bodies += '"';
  const auto expected = json::parse(bodies, json::Unicode::replace);
  if (!expected || !expected->is_string()) __builtin_trap();
  const auto facts = framing::closing_facts();
  const std::vector<std::size_t> none;
  const auto whole = framing::decode_cut(shape.make, "m", stream, none, facts);
  if (added_up(whole, shape.kind) != expected->as_string()) __builtin_trap();
  if (!shape.closing_before.empty() &&
      !std::all_of(whole.begin(), whole.end(), [](const auto& item) { return item.has_value(); })) {
    __builtin_trap();
  }
  const auto cut = framing::decode_cut(shape.make, "m", stream,
                                       framing::random_cuts(stream.size(), seed), facts);
  if (framing::render(cut) != framing::render(whole)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const typed::HandlerFactory make = families[data[0] % std::size(families)];
  const std::uint32_t seed =
      static_cast<std::uint32_t>(data[1]) | static_cast<std::uint32_t>(data[2]) << 8 |
      static_cast<std::uint32_t>(data[3]) << 16 | static_cast<std::uint32_t>(data[4]) << 24;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 5), size - 5);

  const bool walked =
      json::walk_members(bytes, [](std::string_view, json::Reader& r) { return json::skip(r); });
  if (walked != json::parse(bytes, json::Unicode::keep_edges).has_value()) {
    __builtin_trap();
  }
  check_deltas_add_up(shapes[data[0] % std::size(shapes)], bytes, seed);
  const auto facts = framing::closing_facts();

  const std::vector<std::size_t> none;
  const auto whole = framing::render(framing::decode_cut(make, "m", bytes, none, facts));
  // Whatever the bytes, the host gets valid UTF-8: kept surrogates never leak.
  for (const auto& line : whole) {
    if (!velmar_platform::text::is_valid_utf8(line)) __builtin_trap();
  }
  const auto cut =
      framing::decode_cut(make, "m", bytes, framing::random_cuts(bytes.size(), seed), facts);
  if (framing::render(cut) != whole) __builtin_trap();

  auto closed = framing::render(framing::decode_cut(make, "m", bytes, none, facts, true));
  if (closed != whole) {
    const std::string cut_error = "error: " + velmar_providers::ProviderError::transport_failure(
                                                  velmar_platform::http::decode_error().text())
                                                  .display();
    if (closed.empty() || closed.back() != cut_error) __builtin_trap();
    closed.pop_back();
    if (closed.size() > whole.size() || !std::equal(closed.begin(), closed.end(), whole.begin())) {
      __builtin_trap();
    }
  }
  if (bytes.size() <= 4096) {
    const auto bytewise =
        framing::decode_cut(make, "m", bytes, framing::every_byte(bytes.size()), facts);
    if (framing::render(bytewise) != whole) __builtin_trap();
  }
  return 0;
}

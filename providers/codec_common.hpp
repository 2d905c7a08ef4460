// Pieces every family codec shares: the request body's base taken from the
// family's extension, lenient JSON readers, finish-table lookups, generated
// tool-call ids and the removal of the native response; on the encoding side
// tool-call arguments, data URLs and contract-form parts; on the stream side
// the "partial" usage events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/chat_request.hpp"
#include "core/chat_response.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "providers/provider.hpp"
#include "providers/typed_stream.hpp"

namespace velmar_providers::typed {

// A copy of the request's extension `key` when it is a JSON object, else an
// empty object. Encoders write the request's own fields over it, so members
// that no field writes reach the provider unchanged.
[[nodiscard]] velmar_platform::json::Value extension_base(
    const velmar_core::chat::ChatRequestV1& request, std::string_view key);

// How every family encoder starts: the request validated (InvalidRequest with
// the validator's text), then `extension_base` of `key`.
[[nodiscard]] std::expected<velmar_platform::json::Value, ProviderError> validated_base(
    const velmar_core::chat::ChatRequestV1& request, std::string_view key);

// Each message through `encode`, in order, as one JSON array; the first
// failure is the result.
template <typename Encode>
[[nodiscard]] std::expected<velmar_platform::json::Value, ProviderError> encode_each(
    const std::vector<velmar_core::chat::ChatMessageV1>& messages, Encode encode) {
  velmar_platform::json::Value out = velmar_platform::json::Value::empty_array();
  for (const velmar_core::chat::ChatMessageV1& message : messages) {
    std::expected<velmar_platform::json::Value, ProviderError> encoded = encode(message);
    if (!encoded) return encoded;
    out.push_back(std::move(*encoded));
  }
  return out;
}

// The value at a JSON Pointer, as json::Value::pointer finds it, but without
// building a token for each step when the pointer has no escapes (decoders
// look up a handful of fixed paths per value). The pointer lives as long as
// `value` is not modified.
[[nodiscard]] const velmar_platform::json::Value* at_pointer(
    const velmar_platform::json::Value& value, std::string_view pointer);
const velmar_platform::json::Value* at_pointer(velmar_platform::json::Value&& value,
                                               std::string_view) = delete;

// The string at a JSON Pointer, or nullptr when the path is missing or holds
// anything else. The pointer lives as long as `value` is not modified.
[[nodiscard]] const std::string* string_at(const velmar_platform::json::Value& value,
                                           std::string_view pointer);
const std::string* string_at(velmar_platform::json::Value&& value, std::string_view) = delete;

// The member `key` as a string, or nullptr; as `string_at`.
[[nodiscard]] const std::string* string_member(const velmar_platform::json::Value& value,
                                               std::string_view key);
const std::string* string_member(velmar_platform::json::Value&& value, std::string_view) = delete;

// A count: only a JSON integer from 0 to 2^64-1 (no fraction, no sign, not
// beyond 64 bits); anything else, or no value, gives nothing.
[[nodiscard]] std::optional<std::uint64_t> count_of(const velmar_platform::json::Value* value);
[[nodiscard]] std::optional<std::uint64_t> count_at(const velmar_platform::json::Value& value,
                                                    std::string_view pointer);

// A tool-call index as streams carry it: the low 32 bits of a JSON integer
// from 0 to 2^64-1; anything else, or no value, gives 0.
[[nodiscard]] std::uint32_t tool_index(const velmar_platform::json::Value* value);

// One row of a family's finish table: the provider's exact text and its reason.
struct FinishEntry {
  std::string_view wire;
  velmar_core::chat::FinishReasonV1 reason;
};

// The reason of the row whose text equals `value` byte for byte, else `fallback`.
[[nodiscard]] velmar_core::chat::FinishReasonV1 finish_lookup(
    std::span<const FinishEntry> table, std::string_view value,
    velmar_core::chat::FinishReasonV1 fallback = velmar_core::chat::FinishReasonV1::Unknown);

// The id given to a tool call that arrived without one: the family's prefix
// followed by the call's position in decimal ("gemini_call_0").
[[nodiscard]] std::string generated_call_id(std::string_view prefix, std::size_t position);

// Removes the extension `key` (the provider's native answer) and nothing else.
void drop_native_response(velmar_core::chat::ChatResponseV1& response, std::string_view key);

// The value of an event-stream "data:" line as sse_data_json reads it
// (nothing for other lines, the "[DONE]" marker and data that is not JSON),
// but of an object only the top-level members named in `keep` are built, and
// with json::Unicode::keep_edges, for the frame to settle.
[[nodiscard]] std::optional<velmar_platform::json::Value> sse_data_members(
    std::string_view line, std::span<const std::string_view> keep);

// A tool call's arguments that arrive whole as a JSON value, as JSON text
// ("null" when there is none). Pieces that a stream read kept inside its
// strings read as U+FFFD: nothing else can complete them.
[[nodiscard]] std::string arguments_text(const velmar_platform::json::Value* arguments);

// The content of a message of any role; nullptr for an assistant message
// without content.
[[nodiscard]] const velmar_core::chat::MessageContent* content_of(
    const velmar_core::chat::ChatMessageV1& message);
const velmar_core::chat::MessageContent* content_of(velmar_core::chat::ChatMessageV1&&) = delete;

// The text as a JSON string, or JSON null when there is none.
[[nodiscard]] velmar_platform::json::Value optional_string(const std::optional<std::string>& text);

// The arguments text of an assistant tool call read as JSON, whatever value
// it holds. Text that is not one JSON document fails with InvalidRequest
// "tool call <id> arguments are not valid JSON: <the reader's message>".
[[nodiscard]] std::expected<velmar_platform::json::Value, ProviderError> parse_tool_arguments(
    const velmar_core::chat::ToolCallV1& call);

// The two halves of a base64 data URL; both point into the URL.
struct DataUrl {
  std::string_view media_type;
  std::string_view data;
};

// Nothing when `url` does not begin with "data:" (byte for byte, so case
// matters); otherwise the text after "data:" split at the first ";base64,".
// A data URL without that marker fails with InvalidRequest "invalid base64
// image data URL". Neither half is checked.
[[nodiscard]] std::expected<std::optional<DataUrl>, ProviderError> split_data_url(
    std::string_view url);
template <velmar_platform::text::TemporaryString S>
std::expected<std::optional<DataUrl>, ProviderError> split_data_url(S&&) = delete;

// The text of a failure that the upstream reports inside a stream, as the
// member "error" of a value: the member's "message" when that is a string,
// the member itself when it is a string, else a generic text. Nothing when
// the member is absent or null.
[[nodiscard]] std::optional<std::string> in_band_error_message(
    const std::optional<velmar_platform::json::Value>& error);

// A tool call that arrives whole in one stream value: its start, all of its
// arguments as one delta, and its end, under `index`.
void emit_whole_call(FrameContext& frame, std::uint32_t index, velmar_core::chat::ToolCallV1 call);

// Content parts in the contract's own form, as a JSON array.
[[nodiscard]] velmar_platform::json::Value contract_parts(
    std::span<const velmar_core::chat::ContentPart> parts);

// The "partial" usage events of the families whose transport reports usage
// so far in mid-stream. One per stream, driven from the handler's after-chunk
// hook.
class PartialUsageTracker {
 public:
  // Emits a "partial" usage event (the chunk's attempt count, no outcome)
  // when the chunk carries usage so far that differs in any field from the
  // last one emitted, or when none was emitted yet. A chunk with final facts
  // never gives one: the frame's final event covers it. Never sets the
  // usage-sent flag.
  void after_chunk(FrameContext& frame);

 private:
  std::optional<ParsedUsage> last_{};
};

}  // namespace velmar_providers::typed

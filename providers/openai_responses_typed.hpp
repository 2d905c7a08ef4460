// The OpenAI Responses codec, for the plain API and for the ChatGPT Codex
// service: the request encoder, the stream and buffered decoders, the
// aggregation of a Codex stream into one response, and the typed provider.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat_message.hpp"
#include "core/chat_request.hpp"
#include "core/chat_response.hpp"
#include "platform/json.hpp"
#include "providers/provider.hpp"

namespace velmar_providers::openai_responses_typed {

// Fixed when a handle is built.
enum class ResponsesProfile : std::uint8_t {
  Standard = 0,
  // Developer and system text becomes "instructions"; "store" false and
  // "stream" true; no "temperature" or "max_output_tokens"; encrypted
  // reasoning requested through "include". Served by streams only.
  ChatGptCodex = 1,
};

// The Responses body of a request: the extension entry "openai_responses"
// (when an object, its "input_items" appended to "input") with the request's
// fields written over it. Every failure is InvalidRequest, checked in this
// order: validation; "stop" (even empty); "seed"; message by message; with
// ChatGptCodex the instruction parts, then missing instructions.
[[nodiscard]] std::expected<velmar_platform::json::Value, ProviderError>
encode_responses_request_for_profile(const velmar_core::chat::ChatRequestV1& request,
                                     ResponsesProfile profile);

// Appends the input items of one message to `items`.
[[nodiscard]] std::expected<void, ProviderError> encode_input_message(
    const velmar_core::chat::ChatMessageV1& message, ResponsesProfile profile,
    velmar_platform::json::Array& items);

// One message item; `assistant_side` asks for output content items.
[[nodiscard]] std::expected<velmar_platform::json::Value, ProviderError> response_message(
    std::string_view role, const velmar_core::chat::MessageContent& content, bool assistant_side);

[[nodiscard]] std::expected<velmar_platform::json::Value, ProviderError>
encode_response_content_part(const velmar_core::chat::ContentPart& part, bool assistant_side);

// The developer and system texts joined with a blank line ("\n\n"), empty
// contributions keeping their place; nothing when the result is blank. A part
// that is not text fails.
[[nodiscard]] std::expected<std::optional<std::string>, ProviderError> codex_instructions(
    const std::vector<velmar_core::chat::ChatMessageV1>& messages);

[[nodiscard]] velmar_platform::json::Value encode_tool_choice(
    const velmar_core::chat::ToolChoiceV1& choice);

}  // namespace velmar_providers::openai_responses_typed

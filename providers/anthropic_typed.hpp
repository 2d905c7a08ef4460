// The Anthropic Messages codec: the request encoder, the buffered and stream
// decoders, and the typed provider that joins them over the transport.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "core/chat_message.hpp"
#include "core/chat_request.hpp"
#include "core/chat_response.hpp"
#include "platform/json.hpp"
#include "providers/provider.hpp"

namespace velmar_providers::anthropic_typed {

// The Messages body of a request: the extension entry "anthropic" (when an
// object) with the request's fields written over it, developer and system
// messages moved to "system", tool results as user messages, and the base's
// "cache_control" markers copied to system blocks by position and to tools by
// name. The transport adds "stream". Every failure is InvalidRequest, checked
// in this order: validation, then message by message (a function-role
// message, a non-text system part, an audio or file part, a data URL without
// ";base64,", tool-call arguments that are not JSON), then a missing
// max_output_tokens.
[[nodiscard]] std::expected<velmar_platform::json::Value, ProviderError> encode_anthropic_request(
    const velmar_core::chat::ChatRequestV1& request);

// The content blocks of one message's content; the first failing part decides.
[[nodiscard]] std::expected<velmar_platform::json::Array, ProviderError> anthropic_content(
    const velmar_core::chat::MessageContent& content);

// The texts of a developer or system message's parts, pointing into `parts`;
// the first part that is not text fails.
[[nodiscard]] std::expected<std::vector<std::string_view>, ProviderError> text_only(
    const std::vector<velmar_core::chat::ContentPart>& parts);

}  // namespace velmar_providers::anthropic_typed

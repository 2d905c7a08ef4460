// Pieces that the family codecs share.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/chat_message.hpp"
#include "core/chat_request.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "providers/provider.hpp"

namespace velmar_providers::codec_common {

// A copy of the request's extension entry `family` when it is a JSON object,
// else an empty object: the body that the encoder writes its fields over.
[[nodiscard]] velmar_platform::json::Value family_base(const velmar_core::chat::ChatRequestV1& request,
                                                       std::string_view family);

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

// Content parts in the contract's own form, as a JSON array.
[[nodiscard]] velmar_platform::json::Value contract_parts(
    std::span<const velmar_core::chat::ContentPart> parts);

}  // namespace velmar_providers::codec_common

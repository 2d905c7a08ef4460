// The neutral chat request: its records, its reader, its validation and the
// session-affinity header sanitiser.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat_message.hpp"
#include "platform/json.hpp"

namespace velmar_core::chat {

// The one schema version this contract accepts; also the default of `schema_version`.
[[nodiscard]] std::string schema_v1();

struct ToolDefinitionV1 {
  std::string name{};
  std::optional<std::string> description{};
  velmar_platform::json::Value parameters{};  // any JSON value, null included
  std::optional<bool> strict{};
  bool operator==(const ToolDefinitionV1&) const = default;
};

struct ThinkingV1 {
  bool enabled = false;
  std::optional<std::uint64_t> budget_tokens{};
  bool operator==(const ThinkingV1&) const = default;
};

// Attribution and correlation labels; all optional.
struct RequestMetadataV1 {
  std::optional<std::string> session_id{};
  std::optional<std::string> virtual_key_id{};
  std::optional<std::string> subject_id{};
  std::optional<std::string> group_id{};
  std::optional<std::string> route{};
  std::optional<std::string> idempotency_key{};
  std::optional<std::string> run_id{};
  std::optional<std::string> step_id{};
  std::optional<std::string> parent_id{};
  std::optional<std::string> trace_context{};
  bool operator==(const RequestMetadataV1&) const = default;
};

struct ChatRequestV1 {
  std::string schema_version = schema_v1();
  std::string model{};
  std::vector<ChatMessageV1> messages{};
  std::vector<ToolDefinitionV1> tools{};
  std::optional<ToolChoiceV1> tool_choice{};
  std::optional<double> temperature{};
  std::optional<std::uint64_t> max_output_tokens{};
  std::optional<std::vector<std::string>> stop{};  // present-but-empty differs from absent
  std::optional<velmar_platform::json::Value> response_format{};
  std::optional<std::int64_t> seed{};
  RequestMetadataV1 metadata{};
  std::optional<std::string> reasoning_effort{};
  std::optional<ThinkingV1> thinking{};
  bool include_native_response = true;
  JsonMap extensions{};
  bool operator==(const ChatRequestV1&) const = default;
};

// Reads one whole request document (one value, optional white space around it),
// as an object or as an array of its members in order. The error's text() is the
// reader's message with " at line L column C"; callers put their own prefix
// ("invalid ChatRequestV1 JSON: ") in front. Members the request does not declare
// are skipped at any depth; everything else counts toward the depth limit.
[[nodiscard]] std::expected<ChatRequestV1, velmar_platform::json::ReadError>
deserialize_chat_request(std::string_view text);

// Checks the version, a non-blank model, and tool and function messages in order;
// the first failure's message, or success. Changes nothing.
[[nodiscard]] std::expected<void, std::string> validate(const ChatRequestV1& request);

// Each control character (U+0000-U+001F, U+007F-U+009F) becomes "-"; every other
// character is kept whole. Ill-formed UTF-8 becomes U+FFFD, so the result is
// always valid UTF-8 and acceptable as an HTTP header value.
[[nodiscard]] std::string sanitize_affinity_value(std::string_view value);

// "name", "description" when present, "parameters", "strict" when present.
[[nodiscard]] velmar_platform::json::Value serialize(const ToolDefinitionV1& tool);
// The present members only; all absent gives the empty object.
[[nodiscard]] velmar_platform::json::Value serialize(const RequestMetadataV1& metadata);

}  // namespace velmar_core::chat

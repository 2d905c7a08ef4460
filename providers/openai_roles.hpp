// The role rules of Chat Completions messages, checked before anything is
// sent to an OpenAI-compatible service.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "providers/provider.hpp"

namespace velmar_providers::openai_roles {

enum class OpenAiChatRole : std::uint8_t { Developer, System, User, Assistant, Tool, Function };

// The role named exactly (case-sensitive, untrimmed) by `text`, or
// "unsupported Chat Completions message role " and the text debug-quoted.
[[nodiscard]] std::expected<OpenAiChatRole, std::string> openai_chat_role_from_str(
    std::string_view text);

// Checks the body's "messages", when it has them: an array of objects, each
// with a string "role" among the six, a non-empty string "tool_call_id" on a
// tool message and a non-empty string "name" on a function message. The first
// failure is InvalidRequest ("messages[2] with role=tool requires
// tool_call_id"); nothing else of a message is looked at. A body that is not
// an object, or has no "messages", passes.
[[nodiscard]] std::expected<void, ProviderError> validate_openai_chat_messages(
    const velmar_platform::json::Value& body);

}  // namespace velmar_providers::openai_roles

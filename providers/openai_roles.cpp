/*
 * Checks the "messages" of a Chat Completions request body before it is sent. Role names map to
 * OpenAiChatRole through a fixed table with an exact, linear match. The validator walks the array
 * in order and stops at the first bad message. It reports that message as an InvalidRequest whose
 * text starts with the message's index.
 */
#include "providers/openai_roles.hpp"

#include <array>
#include <utility>

#include "platform/text.hpp"

namespace velmar_providers::openai_roles {

namespace {

namespace json = velmar_platform::json;

// The lookup compares whole strings in this order, so "User" or " user" matches nothing and is
// reported as unsupported.
constexpr std::array<std::pair<std::string_view, OpenAiChatRole>, 6> role_names{{
    {"developer", OpenAiChatRole::Developer},
    {"system", OpenAiChatRole::System},
    {"user", OpenAiChatRole::User},
    {"assistant", OpenAiChatRole::Assistant},
    {"tool", OpenAiChatRole::Tool},
    {"function", OpenAiChatRole::Function},
}};

bool is_non_empty_string(const json::Value* value) {
  return value != nullptr && value->is_string() && !value->as_string().empty();
}

// The index prefix comes first and `what` brings its own separator: index 2 with " must be an
// object" gives "messages[2] must be an object".
[[gnu::cold]] std::unexpected<ProviderError> refuse(std::size_t index, std::string_view what) {
  std::string message = "messages[" + std::to_string(index) + "]";
  message += what;
  return std::unexpected(ProviderError::invalid_request(std::move(message)));
}

}  // namespace

std::expected<OpenAiChatRole, std::string> openai_chat_role_from_str(std::string_view text) {
  for (const auto& [name, role] : role_names)
    if (name == text) return role;
  return std::unexpected("unsupported Chat Completions message role " +
                         velmar_platform::text::debug_quote(text));
}

std::expected<void, ProviderError> validate_openai_chat_messages(const json::Value& body) {
  const json::Value* messages = body.find("messages");
  // A body with no "messages" member passes without any check.
  if (messages == nullptr) return {};
  if (!messages->is_array())
    return std::unexpected(ProviderError::invalid_request("messages must be a JSON array"));
  const json::Array& list = messages->as_array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const json::Value& message = list[i];
    if (!message.is_object()) return refuse(i, " must be an object");
    const json::Value* role_value = message.find("role");
    if (role_value == nullptr || !role_value->is_string())
      return refuse(i, ".role must be a string");
    auto role = openai_chat_role_from_str(role_value->as_string());
    // The role's own error text follows ": ", so an unknown role at index 0 reads "messages[0]:
    // unsupported Chat Completions message role …".
    if (!role) return refuse(i, ": " + role.error());
    // An empty "tool_call_id" string fails just like a missing or non-string one.
    if (*role == OpenAiChatRole::Tool && !is_non_empty_string(message.find("tool_call_id")))
      return refuse(i, " with role=tool requires tool_call_id");
    if (*role == OpenAiChatRole::Function && !is_non_empty_string(message.find("name")))
      return refuse(i, " with role=function requires name");
  }
  return {};
}

}  // namespace velmar_providers::openai_roles

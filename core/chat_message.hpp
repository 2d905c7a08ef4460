// The message-level vocabulary of the neutral chat contract: messages, their
// content and content parts, tool calls and the tool choice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/enum_names.hpp"
#include "platform/json.hpp"

namespace velmar_core::chat {

// Extension and detail maps: members come out in ascending byte order of their keys.
using JsonMap = std::map<std::string, velmar_platform::json::Value, std::less<>>;

// ---------------------------------------------------------------------------
// Content.

// One part of multi-part content, tagged by "type" on the wire.
struct ContentPart {
  struct Text {
    std::string text{};
    bool operator==(const Text&) const = default;
  };
  struct ImageUrl {
    std::string image_url{};  // a plain URL string, possibly a data URL
    std::optional<std::string> detail{};
    bool operator==(const ImageUrl&) const = default;
  };
  struct InputAudio {
    std::string data{};
    std::string format{};
    bool operator==(const InputAudio&) const = default;
  };
  // A file part with none of its members is valid.
  struct File {
    std::optional<std::string> file_id{};
    std::optional<std::string> file_data{};
    std::optional<std::string> filename{};
    bool operator==(const File&) const = default;
  };

  std::variant<Text, ImageUrl, InputAudio, File> value;
  bool operator==(const ContentPart&) const = default;
};

// The "type" values, indexed like the variant; a tag may also be given as that index.
inline constexpr std::string_view content_part_types[] = {"text", "image_url", "input_audio",
                                                          "file"};
static_assert(std::size(content_part_types) == std::variant_size_v<decltype(ContentPart::value)>);

// A text, or a list of parts (possibly empty), tried in that order when read.
struct MessageContent {
  std::variant<std::string, std::vector<ContentPart>> value{};
  bool operator==(const MessageContent&) const = default;
};

// One tool call made by the assistant.
struct ToolCallV1 {
  std::string id{};
  std::string name{};
  // The arguments exactly as received (JSON text held as text); never re-parsed,
  // so partial or odd argument texts pass through unchanged.
  std::string arguments{};
  JsonMap extensions{};
  bool operator==(const ToolCallV1&) const = default;
};

// ---------------------------------------------------------------------------
// Messages.

enum class Role : std::uint8_t { Developer, System, User, Assistant, Tool, Function };
inline constexpr auto role_names = velmar_platform::enum_names<Role>(
    "developer", "system", "user", "assistant", "tool", "function");
static_assert(role_names.size() == static_cast<std::size_t>(Role::Function) + 1);

[[nodiscard]] constexpr std::string_view name(Role v) {
  return role_names.name(v);
}

// One message of a conversation, tagged by "role" on the wire. The role is the
// variant itself; the variants follow the order of `Role`.
struct ChatMessageV1 {
  struct Developer {
    MessageContent content{};
    std::optional<std::string> name{};
    bool operator==(const Developer&) const = default;
  };
  struct System {
    MessageContent content{};
    std::optional<std::string> name{};
    bool operator==(const System&) const = default;
  };
  struct User {
    MessageContent content{};
    std::optional<std::string> name{};
    bool operator==(const User&) const = default;
  };
  // The only variant whose content may be absent.
  struct Assistant {
    std::optional<MessageContent> content{};
    std::optional<std::string> name{};
    std::vector<ToolCallV1> tool_calls{};
    std::optional<std::string> refusal{};
    bool operator==(const Assistant&) const = default;
  };
  struct Tool {
    MessageContent content{};
    std::string tool_call_id{};
    bool operator==(const Tool&) const = default;
  };
  // Legacy form of a function's result, kept so such conversations pass through.
  struct Function {
    MessageContent content{};
    std::string name{};
    bool operator==(const Function&) const = default;
  };

  std::variant<Developer, System, User, Assistant, Tool, Function> value;
  bool operator==(const ChatMessageV1&) const = default;
};
static_assert(std::variant_size_v<decltype(ChatMessageV1::value)> == role_names.size());

[[nodiscard]] inline Role role(const ChatMessageV1& message) {
  return static_cast<Role>(message.value.index());
}

// ---------------------------------------------------------------------------
// Tool choice.

enum class ToolChoiceMode : std::uint8_t { None, Auto, Required };
inline constexpr auto tool_choice_mode_names =
    velmar_platform::enum_names<ToolChoiceMode>("none", "auto", "required");
static_assert(tool_choice_mode_names.size() ==
              static_cast<std::size_t>(ToolChoiceMode::Required) + 1);

[[nodiscard]] constexpr std::string_view name(ToolChoiceMode v) {
  return tool_choice_mode_names.name(v);
}

// How the model may use the request's tools: a mode, or the one tool it must call.
struct ToolChoiceV1 {
  struct Function {
    std::string name{};
    bool operator==(const Function&) const = default;
  };
  std::variant<ToolChoiceMode, Function> value;
  bool operator==(const ToolChoiceV1&) const = default;
};

// ---------------------------------------------------------------------------
// Reading. Used by the request reader only, with `reader` positioned at the value.

// Reads one element of "messages". The message is read whole first (every member
// counts toward the depth limit) and interpreted afterwards, so a failure in a
// member is reported at the end of the message; a bad role is reported at the role.
[[nodiscard]] std::expected<ChatMessageV1, velmar_platform::json::ReadError> deserialize_message(
    velmar_platform::json::Reader& reader);
// Reads a non-null "tool_choice" value whole, then tries the mode and the function form.
[[nodiscard]] std::expected<ToolChoiceV1, velmar_platform::json::ReadError> deserialize_tool_choice(
    velmar_platform::json::Reader& reader);

// ---------------------------------------------------------------------------
// Writing: compact JSON appended to `out`.

// An object with the members in ascending byte order of their keys.
void serialize(const JsonMap& map, std::string& out);

void serialize(const MessageContent& content, std::string& out);
// "type" first, then the variant's members in order, optional ones only when present.
void serialize(const ContentPart& part, std::string& out);
// "id", "name", "arguments" (the stored text as a string), then "extensions" when not empty.
void serialize(const ToolCallV1& call, std::string& out);

// The part as a generic JSON object; written later, its members come out sorted by key.
[[nodiscard]] velmar_platform::json::Value serialize(const ContentPart& part);

}  // namespace velmar_core::chat

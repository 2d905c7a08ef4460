/*
 * Reads chat messages and tool choices from a JSON reader, and writes content parts, tool calls
 * and maps. Reading happens in two stages. Values are first read into Held trees that keep object
 * members in order, repeats included. Those trees are then interpreted against Shape tables
 * (declared names plus a required-bit mask), by from_members for the object form or from_elements
 * for the array form, with one assign overload per record type converting a single member. A
 * message's role is read straight off the reader so that its errors carry a position; every other
 * interpretation failure is a message string that the public entry points hand to r.unexpected.
 */
#include "core/chat_message.hpp"

#include <array>
#include <span>
#include <utility>

namespace velmar_core::chat {

namespace json = velmar_platform::json;

namespace {

// ---------------------------------------------------------------------------
// A value read whole but not yet interpreted. Unlike json::Value it keeps object
// members in their order of appearance, repeats included, so that interpretation
// can still report a repeated member. Its nesting is bounded by the reader's
// depth limit, so the recursive functions below stay shallow.

struct HeldMember;

// Only the part matching shape is filled: scalar for a non-container value, items for an array,
// members for an object.
struct Held {
  enum class Shape : std::uint8_t { scalar, array, object };
  Shape shape = Shape::scalar;
  json::Value scalar;
  std::vector<Held> items;
  std::vector<HeldMember> members;
};

struct HeldMember {
  std::string name;
  Held value;
};

// Recurses into objects and arrays and reads any other value whole; the first reader error is
// passed up unchanged and the partly built tree is dropped.
std::expected<Held, json::ReadError> read_held(json::Reader& r) {
  Held held;
  switch (r.peek()) {
    case json::Reader::Next::object: {
      if (auto ok = r.begin_object(); !ok) return std::unexpected(std::move(ok.error()));
      held.shape = Held::Shape::object;
      while (true) {
        auto key = r.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        // An empty key means the object has ended.
        if (!*key) break;
        auto value = read_held(r);
        if (!value) return std::unexpected(std::move(value.error()));
        held.members.push_back(HeldMember{std::move(**key), std::move(*value)});
      }
      return held;
    }
    case json::Reader::Next::array: {
      if (auto ok = r.begin_array(); !ok) return std::unexpected(std::move(ok.error()));
      held.shape = Held::Shape::array;
      while (true) {
        auto more = r.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        // False means the array has ended.
        if (!*more) break;
        auto value = read_held(r);
        if (!value) return std::unexpected(std::move(value.error()));
        held.items.push_back(std::move(*value));
      }
      return held;
    }
    default: {
      auto value = r.read_value();
      if (!value) return std::unexpected(std::move(value.error()));
      held.scalar = std::move(*value);
      return held;
    }
  }
}

// The generic value; a repeated object key keeps its last value.
json::Value to_value(Held&& held) {
  switch (held.shape) {
    case Held::Shape::scalar:
      return std::move(held.scalar);
    case Held::Shape::array: {
      json::Array items;
      items.reserve(held.items.size());
      for (Held& item : held.items) items.push_back(to_value(std::move(item)));
      return json::Value(std::move(items));
    }
    case Held::Shape::object:
      break;
  }
  // Reached only for the object shape, which breaks out of the switch. The held tree is consumed
  // by this call.
  json::Object members;
  members.reserve(held.members.size());
  for (HeldMember& m : held.members) {
    members.emplace_back(std::move(m.name), to_value(std::move(m.value)));
  }
  return json::Value(std::move(members));
}

// Containers are named "sequence" and "map"; scalars take the JSON library's own description. The
// result fills invalid-type messages.
std::string describe(const Held& held) {
  switch (held.shape) {
    case Held::Shape::array:
      return "sequence";
    case Held::Shape::object:
      return "map";
    case Held::Shape::scalar:
      break;
  }
  return json::describe(held.scalar);
}

// Only a scalar null counts; an empty array or object is not null.
bool is_null(const Held& held) {
  return held.shape == Held::Shape::scalar && held.scalar.is_null();
}

// ---------------------------------------------------------------------------
// Member conversions. Failures are message texts; the caller adds the position.

using Failure = std::unexpected<std::string>;

Failure wrong_type(const Held& held, std::string_view expected) {
  return Failure(json::frame::invalid_type(describe(held), expected));
}

// Accepts only a string scalar and moves the text out, so the held value must not be read again
// afterwards.
std::expected<std::string, std::string> held_text(Held&& held) {
  if (held.shape != Held::Shape::scalar || !held.scalar.is_string()) {
    return wrong_type(held, json::expect::string);
  }
  return std::move(held.scalar.as_string());
}

// An explicit null yields an empty optional, the same as an absent member; any other non-string
// fails as a wrong type.
std::expected<std::optional<std::string>, std::string> held_optional_text(Held&& held) {
  if (is_null(held)) return std::optional<std::string>();
  auto text = held_text(std::move(held));
  if (!text) return Failure(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// Members become generic values; insert_or_assign makes a later repeat of a key replace the
// earlier one, so {"a":1,"a":2} keeps a as 2.
std::expected<JsonMap, std::string> held_map(Held&& held) {
  if (held.shape != Held::Shape::object) return wrong_type(held, json::expect::map);
  JsonMap map;
  for (HeldMember& m : held.members) {
    map.insert_or_assign(std::move(m.name), to_value(std::move(m.value)));
  }
  return map;
}

// Record shapes: declared member names in order, the required ones as a bit
// mask, and the positional description used when the array form is too short.
struct Shape {
  // Declared member names; a member's position here is also its bit in the masks and its index in
  // the array form.
  std::span<const std::string_view> fields;
  // Bit i set means fields[i] is required; a uint64 mask allows at most 64 fields.
  std::uint64_t required;
  // The expected-length text for an array that stops before a required member; empty where no
  // member is required, since it is never used then.
  std::string_view positional;
};

// 1 gives "1 element in sequence", 4 gives "4 elements in sequence".
std::string elements_in_sequence(std::size_t n) {
  std::string out = std::to_string(n);
  out += n == 1 ? " element in sequence" : " elements in sequence";
  return out;
}

// Linear search; fields.size() is returned as the not-found marker.
std::size_t field_index(std::span<const std::string_view> fields, std::string_view name) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == name) return i;
  }
  return fields.size();
}

// Interprets held members as a record: each declared member is converted in
// the order the members appeared, a repeat fails, and then the first missing
// required member (in declaration order) fails. Undeclared members are ignored
// without being examined.
template <typename Record, typename Assign>
std::expected<Record, std::string> from_members(std::vector<HeldMember>& members,
                                                const Shape& shape, Assign&& assign) {
  Record record{};
  std::uint64_t seen = 0;
  for (HeldMember& m : members) {
    const std::size_t index = field_index(shape.fields, m.name);
    // Undeclared members are skipped before any conversion, so they may hold any value at all.
    if (index == shape.fields.size()) continue;
    const std::uint64_t bit = std::uint64_t{1} << index;
    // The repeat is caught before its value is converted, so the second value's content never
    // matters.
    if ((seen & bit) != 0) return Failure(json::frame::duplicate_field(m.name));
    seen |= bit;
    // The first conversion failure returns at once; later members are never examined.
    if (auto ok = assign(record, index, std::move(m.value)); !ok) {
      return Failure(std::move(ok.error()));
    }
  }
  // Example: a tool call {"name":"f","arguments":"{}"} leaves seen as 0b0110 against required
  // 0b0111, so the missing "id" is reported.
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    if ((shape.required & bit) != 0 && (seen & bit) == 0) {
      return Failure(json::frame::missing_field(shape.fields[i]));
    }
  }
  return record;
}

// Interprets held elements as a record by position. A short list fails at the
// first missing required member with the count of elements given; a long one
// fails with the total count after the members were read.
template <typename Record, typename Assign>
std::expected<Record, std::string> from_elements(std::span<Held> elements, const Shape& shape,
                                                 Assign&& assign) {
  Record record{};
  const std::size_t n = shape.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Elements are moved into the record; the span's elements are left moved-from.
    if (i < elements.size()) {
      if (auto ok = assign(record, i, std::move(elements[i])); !ok) {
        return Failure(std::move(ok.error()));
      }
    } else if ((shape.required >> i) & 1U) {
      return Failure(json::frame::invalid_length(elements.size(), shape.positional));
    }
  }
  // Checked only after the declared members converted: ["a","b","c",{},1] fails with length 5
  // against "4 elements in sequence".
  if (elements.size() > n) {
    return Failure(json::frame::invalid_length(elements.size(), elements_in_sequence(n)));
  }
  return record;
}

using Assigned = std::expected<void, std::string>;

// ---------------------------------------------------------------------------
// Tool calls.

constexpr std::string_view tool_call_fields[] = {"id", "name", "arguments", "extensions"};
// 0b0111 requires id, name and arguments; extensions, bit 3, is optional.
constexpr Shape tool_call_shape{tool_call_fields, 0b0111, "struct ToolCallV1 with 4 elements"};

// Index 3 is the extensions map; 0, 1 and 2 are the id, name and arguments strings.
Assigned assign_tool_call(ToolCallV1& call, std::size_t index, Held&& held) {
  if (index == 3) {
    auto map = held_map(std::move(held));
    if (!map) return Failure(std::move(map.error()));
    call.extensions = std::move(*map);
    return {};
  }
  auto text = held_text(std::move(held));
  if (!text) return Failure(std::move(text.error()));
  (index == 0 ? call.id : index == 1 ? call.name : call.arguments) = std::move(*text);
  return {};
}

// Both the object and the array form are accepted; any scalar fails as a wrong type.
std::expected<ToolCallV1, std::string> held_tool_call(Held&& held) {
  switch (held.shape) {
    case Held::Shape::object:
      return from_members<ToolCallV1>(held.members, tool_call_shape, assign_tool_call);
    case Held::Shape::array:
      return from_elements<ToolCallV1>(held.items, tool_call_shape, assign_tool_call);
    case Held::Shape::scalar:
      break;
  }
  return wrong_type(held, "struct ToolCallV1");
}

// The list must be an array; the first bad call aborts the whole list with that call's message.
std::expected<std::vector<ToolCallV1>, std::string> held_tool_calls(Held&& held) {
  if (held.shape != Held::Shape::array) return wrong_type(held, json::expect::sequence);
  std::vector<ToolCallV1> calls;
  calls.reserve(held.items.size());
  for (Held& item : held.items) {
    auto call = held_tool_call(std::move(item));
    if (!call) return Failure(std::move(call.error()));
    calls.push_back(std::move(*call));
  }
  return calls;
}

// ---------------------------------------------------------------------------
// Content parts. Every failure here is hidden behind the untagged-content
// message, so these only say whether the part fits.

constexpr std::string_view text_part_fields[] = {"text"};
constexpr std::string_view image_part_fields[] = {"image_url", "detail"};
constexpr std::string_view audio_part_fields[] = {"data", "format"};
constexpr std::string_view file_part_fields[] = {"file_id", "file_data", "filename"};

// Indexed by the variant position part_tag returns, so its order must follow content_part_types
// and part_variant. Text requires text, ImageUrl only image_url, InputAudio both members, File
// none, hence its empty positional text.
constexpr Shape part_shapes[] = {
    {text_part_fields, 0b1, "struct variant ContentPart::Text with 1 element"},
    {image_part_fields, 0b01, "struct variant ContentPart::ImageUrl with 2 elements"},
    {audio_part_fields, 0b11, "struct variant ContentPart::InputAudio with 2 elements"},
    {file_part_fields, 0b000, ""},
};

Assigned assign_text_member(std::string& slot, Held&& held) {
  auto text = held_text(std::move(held));
  if (!text) return Failure(std::move(text.error()));
  slot = std::move(*text);
  return {};
}

Assigned assign_optional_text_member(std::optional<std::string>& slot, Held&& held) {
  auto text = held_optional_text(std::move(held));
  if (!text) return Failure(std::move(text.error()));
  slot = std::move(*text);
  return {};
}

// Text has one field, so the index is ignored.
Assigned assign_part_member(ContentPart::Text& p, std::size_t, Held&& h) {
  return assign_text_member(p.text, std::move(h));
}
// Index 0 is the required image_url; any other index is the nullable detail.
Assigned assign_part_member(ContentPart::ImageUrl& p, std::size_t i, Held&& h) {
  return i == 0 ? assign_text_member(p.image_url, std::move(h))
                : assign_optional_text_member(p.detail, std::move(h));
}
// Both members are plain strings, so a null fails here.
Assigned assign_part_member(ContentPart::InputAudio& p, std::size_t i, Held&& h) {
  return assign_text_member(i == 0 ? p.data : p.format, std::move(h));
}
// All three members are nullable, so a null clears the slot.
Assigned assign_part_member(ContentPart::File& p, std::size_t i, Held&& h) {
  return assign_optional_text_member(i == 0   ? p.file_id
                                     : i == 1 ? p.file_data
                                              : p.filename,
                                     std::move(h));
}

// The variant named by a tag value: a name, or its position 0-3.
std::expected<std::size_t, std::string> part_tag(const Held& tag) {
  // A string tag is looked up by name; for example "image_url" would name position 1 if that were
  // its place in the table.
  if (tag.shape == Held::Shape::scalar && tag.scalar.is_string()) {
    const std::string& text = tag.scalar.as_string();
    const std::size_t index = field_index(content_part_types, text);
    if (index == std::size(content_part_types)) {
      return Failure(json::frame::unknown_variant(text, content_part_types));
    }
    return index;
  }
  // An unsigned integer is taken as the position itself: 1 selects ImageUrl through part_variant,
  // 4 fails as an invalid value. A value that is neither a string nor an unsigned integer fails as
  // a wrong type.
  if (tag.shape == Held::Shape::scalar && tag.scalar.is_u64()) {
    if (tag.scalar.as_u64() < std::size(content_part_types)) return tag.scalar.as_u64();
    return Failure(json::frame::invalid_value(describe(tag), "variant index 0 <= i < 4"));
  }
  return wrong_type(tag, "variant identifier");
}

template <typename Part>
std::expected<ContentPart, std::string> part_from(std::size_t index,
                                                  std::vector<HeldMember>* members,
                                                  std::span<Held> elements) {
  // Adapts the overload set for one Part type into the callable from_members and from_elements
  // expect.
  auto assign = [](Part& p, std::size_t i, Held&& h) {
    return assign_part_member(p, i, std::move(h));
  };
  // A non-null members pointer selects the object form; otherwise the elements span is read
  // positionally.
  auto part = members != nullptr ? from_members<Part>(*members, part_shapes[index], assign)
                                 : from_elements<Part>(elements, part_shapes[index], assign);
  if (!part) return Failure(std::move(part.error()));
  return ContentPart{std::move(*part)};
}

std::expected<ContentPart, std::string> part_variant(std::size_t index,
                                                     std::vector<HeldMember>* members,
                                                     std::span<Held> elements) {
  // part_tag already bounded the index below 4, so default can only be position 3, the File
  // variant.
  switch (index) {
    case 0:
      return part_from<ContentPart::Text>(index, members, elements);
    case 1:
      return part_from<ContentPart::ImageUrl>(index, members, elements);
    case 2:
      return part_from<ContentPart::InputAudio>(index, members, elements);
    default:
      return part_from<ContentPart::File>(index, members, elements);
  }
}

std::expected<ContentPart, std::string> held_part(Held&& held) {
  // "type" is pulled out and the other members are kept in order for from_members. The tag is
  // checked where it appears, so a bad tag fails before any member is converted, and a second
  // "type" fails even when the first one was valid.
  if (held.shape == Held::Shape::object) {
    std::optional<std::size_t> tag;
    std::vector<HeldMember> rest;
    for (HeldMember& m : held.members) {
      if (m.name != "type") {
        rest.push_back(std::move(m));
        continue;
      }
      if (tag) return Failure(json::frame::duplicate_field("type"));
      auto index = part_tag(m.value);
      if (!index) return Failure(std::move(index.error()));
      tag = *index;
    }
    if (!tag) return Failure(json::frame::missing_field("type"));
    return part_variant(*tag, &rest, {});
  }
  // Array form: the first element is the tag and the rest are the members by position, so
  // ["text","hi"] gives a Text part holding "hi". An empty array reports the missing "type".
  if (held.shape == Held::Shape::array) {
    if (held.items.empty()) return Failure(json::frame::missing_field("type"));
    auto index = part_tag(held.items.front());
    if (!index) return Failure(std::move(index.error()));
    return part_variant(*index, nullptr, std::span<Held>(held.items).subspan(1));
  }
  return wrong_type(held, "internally tagged enum ContentPart");
}

// A string becomes text content and an array becomes a list of parts, an empty array giving an
// empty list. Any other shape, or any failing part, gives nothing.
std::optional<MessageContent> held_content(Held&& held) {
  if (held.shape == Held::Shape::scalar && held.scalar.is_string()) {
    return MessageContent{std::move(held.scalar.as_string())};
  }
  if (held.shape != Held::Shape::array) return std::nullopt;
  std::vector<ContentPart> parts;
  parts.reserve(held.items.size());
  for (Held& item : held.items) {
    auto part = held_part(std::move(item));
    if (!part) return std::nullopt;
    parts.push_back(std::move(*part));
  }
  return MessageContent{std::move(parts)};
}

Assigned assign_content(MessageContent& slot, Held&& held) {
  auto content = held_content(std::move(held));
  // The caller sees only this one message, whichever part actually failed.
  if (!content) return Failure(json::frame::no_untagged_match("MessageContent"));
  slot = std::move(*content);
  return {};
}

// A null clears the slot; anything else must be valid content.
Assigned assign_optional_content(std::optional<MessageContent>& slot, Held&& held) {
  if (is_null(held)) {
    slot.reset();
    return {};
  }
  MessageContent content;
  if (auto ok = assign_content(content, std::move(held)); !ok) return ok;
  slot = std::move(content);
  return {};
}

// ---------------------------------------------------------------------------
// Messages.

constexpr std::string_view named_message_fields[] = {"content", "name"};
constexpr std::string_view assistant_fields[] = {"content", "name", "tool_calls", "refusal"};
constexpr std::string_view tool_message_fields[] = {"content", "tool_call_id"};

// Indexed by the Role's numeric value, so the order must follow role_names; the static_assert
// checks only the count. Developer, System and User require content alone, Assistant requires
// nothing, and Tool and Function require both members.
constexpr Shape message_shapes[] = {
    {named_message_fields, 0b01, "struct variant ChatMessageV1::Developer with 2 elements"},
    {named_message_fields, 0b01, "struct variant ChatMessageV1::System with 2 elements"},
    {named_message_fields, 0b01, "struct variant ChatMessageV1::User with 2 elements"},
    {assistant_fields, 0b0000, ""},
    {tool_message_fields, 0b11, "struct variant ChatMessageV1::Tool with 2 elements"},
    {named_message_fields, 0b11, "struct variant ChatMessageV1::Function with 2 elements"},
};
static_assert(std::size(message_shapes) == role_names.size());

template <typename Named>
Assigned assign_named(Named& m, std::size_t i, Held&& h) {
  return i == 0 ? assign_content(m.content, std::move(h))
                : assign_optional_text_member(m.name, std::move(h));
}

Assigned assign_message_member(ChatMessageV1::Developer& m, std::size_t i, Held&& h) {
  return assign_named(m, i, std::move(h));
}
Assigned assign_message_member(ChatMessageV1::System& m, std::size_t i, Held&& h) {
  return assign_named(m, i, std::move(h));
}
Assigned assign_message_member(ChatMessageV1::User& m, std::size_t i, Held&& h) {
  return assign_named(m, i, std::move(h));
}
// Content, name and refusal accept null. tool_calls must be an array, so a null there fails.
Assigned assign_message_member(ChatMessageV1::Assistant& m, std::size_t i, Held&& h) {
  switch (i) {
    case 0:
      return assign_optional_content(m.content, std::move(h));
    case 1:
      return assign_optional_text_member(m.name, std::move(h));
    case 2: {
      auto calls = held_tool_calls(std::move(h));
      if (!calls) return Failure(std::move(calls.error()));
      m.tool_calls = std::move(*calls);
      return {};
    }
    default:
      return assign_optional_text_member(m.refusal, std::move(h));
  }
}
// tool_call_id is a plain string, so a null fails.
Assigned assign_message_member(ChatMessageV1::Tool& m, std::size_t i, Held&& h) {
  return i == 0 ? assign_content(m.content, std::move(h))
                : assign_text_member(m.tool_call_id, std::move(h));
}
// Unlike the other named variants, Function's name must be a non-null string.
Assigned assign_message_member(ChatMessageV1::Function& m, std::size_t i, Held&& h) {
  return i == 0 ? assign_content(m.content, std::move(h))
                : assign_text_member(m.name, std::move(h));
}

template <typename Variant>
std::expected<ChatMessageV1, std::string> message_from(Role role, std::vector<HeldMember>* members,
                                                       std::span<Held> elements) {
  // The role selects both the variant type and its shape row.
  const Shape& shape = message_shapes[static_cast<std::size_t>(role)];
  auto assign = [](Variant& m, std::size_t i, Held&& h) {
    return assign_message_member(m, i, std::move(h));
  };
  auto message = members != nullptr ? from_members<Variant>(*members, shape, assign)
                                    : from_elements<Variant>(elements, shape, assign);
  if (!message) return Failure(std::move(message.error()));
  return ChatMessageV1{std::move(*message)};
}

std::expected<ChatMessageV1, std::string> message_variant(Role role,
                                                          std::vector<HeldMember>* members,
                                                          std::span<Held> elements) {
  // Function is handled after the switch so that every path returns a value.
  switch (role) {
    case Role::Developer:
      return message_from<ChatMessageV1::Developer>(role, members, elements);
    case Role::System:
      return message_from<ChatMessageV1::System>(role, members, elements);
    case Role::User:
      return message_from<ChatMessageV1::User>(role, members, elements);
    case Role::Assistant:
      return message_from<ChatMessageV1::Assistant>(role, members, elements);
    case Role::Tool:
      return message_from<ChatMessageV1::Tool>(role, members, elements);
    case Role::Function:
      break;
  }
  return message_from<ChatMessageV1::Function>(role, members, elements);
}

// Reads the role value where it stands, so that its failure points at it.
std::expected<Role, json::ReadError> read_role(json::Reader& r) {
  auto value = r.read_value();
  if (!value) return std::unexpected(std::move(value.error()));
  // Each failure goes through r.unexpected, which gives the message the reader's current position.
  if (!value->is_string()) {
    return r.unexpected(json::frame::invalid_type(json::describe(*value), "variant identifier"));
  }
  auto found = role_names.find(value->as_string());
  if (!found) {
    return r.unexpected(json::frame::unknown_variant(value->as_string(), role_names.names));
  }
  return *found;
}

// ---------------------------------------------------------------------------
// Tool choice.

std::optional<ToolChoiceV1> held_tool_choice(Held&& held) {
  // Accepted forms: a mode name string; an object whose single member is named by a mode and holds
  // null, such as {"auto":null}; or an object with one string "name", which becomes a Function
  // choice with any other members ignored. A repeated "name" or any other shape gives nothing.
  if (held.shape == Held::Shape::scalar) {
    if (!held.scalar.is_string()) return std::nullopt;
    auto mode = tool_choice_mode_names.find(held.scalar.as_string());
    if (!mode) return std::nullopt;
    return ToolChoiceV1{*mode};
  }
  if (held.shape != Held::Shape::object) return std::nullopt;
  if (held.members.size() == 1 && is_null(held.members.front().value)) {
    if (auto mode = tool_choice_mode_names.find(held.members.front().name)) {
      return ToolChoiceV1{*mode};
    }
  }
  const Held* name = nullptr;
  for (const HeldMember& m : held.members) {
    if (m.name != "name") continue;
    if (name != nullptr) return std::nullopt;
    name = &m.value;
  }
  if (name == nullptr || name->shape != Held::Shape::scalar || !name->scalar.is_string()) {
    return std::nullopt;
  }
  return ToolChoiceV1{ToolChoiceV1::Function{name->scalar.as_string()}};
}

// ---------------------------------------------------------------------------
// Writing.

void set_optional(json::Value& object, std::string_view key,
                  const std::optional<std::string>& value) {
  // An absent value adds no member rather than writing a null.
  if (value) object.set(std::string(key), json::Value(*value));
}

}  // namespace

// ---------------------------------------------------------------------------

std::expected<ChatMessageV1, json::ReadError> deserialize_message(json::Reader& r) {
  // In the object form the role is read straight off the reader wherever it appears. The other
  // members are held until the object ends, because the variant is unknown until the role has been
  // seen. Interpretation errors are then reported at the reader's position after the object.
  switch (r.peek()) {
    case json::Reader::Next::object: {
      if (auto ok = r.begin_object(); !ok) return std::unexpected(std::move(ok.error()));
      std::optional<Role> role;
      std::vector<HeldMember> members;
      while (true) {
        auto key = r.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        if (**key == "role") {
          // The repeat is reported at the second "role", before its value is read.
          if (role) return r.unexpected(json::frame::duplicate_field("role"));
          auto found = read_role(r);
          if (!found) return std::unexpected(std::move(found.error()));
          role = *found;
          continue;
        }
        auto value = read_held(r);
        if (!value) return std::unexpected(std::move(value.error()));
        members.push_back(HeldMember{std::move(**key), std::move(*value)});
      }
      if (!role) return r.unexpected(json::frame::missing_field("role"));
      auto message = message_variant(*role, &members, {});
      if (!message) return r.unexpected(std::move(message.error()));
      return std::move(*message);
    }
    case json::Reader::Next::array: {
      // The array form requires the role as the first element; an empty array reports the missing
      // role.
      if (auto ok = r.begin_array(); !ok) return std::unexpected(std::move(ok.error()));
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return r.unexpected(json::frame::missing_field("role"));
      auto role = read_role(r);
      if (!role) return std::unexpected(std::move(role.error()));
      std::vector<Held> elements;
      while (true) {
        auto next = r.next_element();
        if (!next) return std::unexpected(std::move(next.error()));
        if (!*next) break;
        auto value = read_held(r);
        if (!value) return std::unexpected(std::move(value.error()));
        elements.push_back(std::move(*value));
      }
      auto message = message_variant(*role, nullptr, elements);
      if (!message) return r.unexpected(std::move(message.error()));
      return std::move(*message);
    }
    default:
      break;
  }
  // Any non-container value is rejected here.
  return r.wrong_kind("internally tagged enum ChatMessageV1");
}

// The whole value is held before it is judged, so a failure is reported at the reader's position
// after the value.
std::expected<ToolChoiceV1, json::ReadError> deserialize_tool_choice(json::Reader& r) {
  auto held = read_held(r);
  if (!held) return std::unexpected(std::move(held.error()));
  auto choice = held_tool_choice(std::move(*held));
  if (!choice) return r.unexpected(json::frame::no_untagged_match("ToolChoiceV1"));
  return std::move(*choice);
}

// Keys are written in the map's iteration order; an empty map gives {}.
void serialize(const JsonMap& map, std::string& out) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ',';
    first = false;
    json::write_string(key, out);
    out += ':';
    json::write(value, out);
  }
  out += '}';
}

// Text content is written as a bare JSON string; a part list becomes an array, an empty list
// giving [].
void serialize(const MessageContent& content, std::string& out) {
  if (const auto* text = std::get_if<std::string>(&content.value)) {
    json::write_string(*text, out);
    return;
  }
  out += '[';
  bool first = true;
  for (const ContentPart& part : std::get<std::vector<ContentPart>>(content.value)) {
    if (!first) out += ',';
    first = false;
    serialize(part, out);
  }
  out += ']';
}

void serialize(const ContentPart& part, std::string& out) {
  json::RecordWriter w(out);
  // The type name comes from the variant's index into the same table the reader uses, so the
  // written part reads back as the same variant.
  w.string("type", content_part_types[part.value.index()]);
  std::visit(
      [&w](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ContentPart::Text>) {
          w.string("text", p.text);
        } else if constexpr (std::is_same_v<P, ContentPart::ImageUrl>) {
          w.string("image_url", p.image_url);
          w.optional_string("detail", p.detail);
        } else if constexpr (std::is_same_v<P, ContentPart::InputAudio>) {
          w.string("data", p.data);
          w.string("format", p.format);
        } else {
          // Each absent optional is left out.
          w.optional_string("file_id", p.file_id);
          w.optional_string("file_data", p.file_data);
          w.optional_string("filename", p.filename);
        }
      },
      part.value);
  w.finish();
}

void serialize(const ToolCallV1& call, std::string& out) {
  json::RecordWriter w(out);
  w.string("id", call.id);
  w.string("name", call.name);
  w.string("arguments", call.arguments);
  // The id, name and arguments strings are always written; extensions only when non-empty.
  if (!call.extensions.empty()) serialize(call.extensions, w.key("extensions"));
  w.finish();
}

json::Value serialize(const ContentPart& part) {
  json::Value object = json::Value::empty_object();
  // Builds the same members as the streaming writer, with absent optionals left out through
  // set_optional.
  object.set("type", json::Value(content_part_types[part.value.index()]));
  std::visit(
      [&object](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ContentPart::Text>) {
          object.set("text", json::Value(p.text));
        } else if constexpr (std::is_same_v<P, ContentPart::ImageUrl>) {
          object.set("image_url", json::Value(p.image_url));
          set_optional(object, "detail", p.detail);
        } else if constexpr (std::is_same_v<P, ContentPart::InputAudio>) {
          object.set("data", json::Value(p.data));
          object.set("format", json::Value(p.format));
        } else {
          set_optional(object, "file_id", p.file_id);
          set_optional(object, "file_data", p.file_data);
          set_optional(object, "filename", p.filename);
        }
      },
      part.value);
  return object;
}

}  // namespace velmar_core::chat

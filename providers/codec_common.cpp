/*
 * Implements the helpers shared by the family codecs: request bases drawn from a family's
 * extension object, fast readers over parsed JSON, count and tool-index conversion, finish-table
 * lookup, generated call ids, data-URL splitting, tool-argument text, and stream helpers for whole
 * tool calls and partial usage. Encoders start from validated_base and write their own fields over
 * its result, and decoders read fixed paths through at_pointer, string_at and count_at. Stream
 * handlers use sse_data_members and emit_whole_call, and keep one PartialUsageTracker per stream.
 * Returned pointers and views point into the caller's value or URL and stay valid only while that
 * value is unchanged.
 */
#include "providers/codec_common.hpp"

#include <algorithm>
#include <charconv>
#include <type_traits>
#include <utility>

#include "providers/sse.hpp"

namespace velmar_providers::typed {

namespace json = velmar_platform::json;
namespace chat = velmar_core::chat;

json::Value extension_base(const chat::ChatRequestV1& request, std::string_view key) {
  const auto it = request.extensions.find(key);
  // A present but non-object extension, such as an array, string or null, is ignored rather than
  // rejected, so the body always starts as a JSON object.
  if (it == request.extensions.end() || !it->second.is_object()) return json::Value::empty_object();
  return it->second;
}

std::expected<json::Value, ProviderError> validated_base(const chat::ChatRequestV1& request,
                                                         std::string_view key) {
  // Validation runs before the extension is read, so an invalid request fails even when its
  // extension is well formed.
  if (auto valid = chat::validate(request); !valid) {
    return std::unexpected(ProviderError::invalid_request(std::move(valid.error())));
  }
  return extension_base(request, key);
}

const json::Value* at_pointer(const json::Value& value, std::string_view pointer) {
  // A '~' anywhere may start an escape (~0, ~1), so such pointers go to the library's full reader;
  // the loop below treats every token as raw text.
  if (pointer.find('~') != std::string_view::npos) return value.pointer(pointer);
  // The empty pointer names the whole document, and any other pointer must start with '/'.
  if (pointer.empty()) return &value;
  if (pointer.front() != '/') return nullptr;
  const json::Value* current = &value;
  std::size_t at = 1;
  while (true) {
    // The last token has no following '/', so find gives npos and min clamps it to the size. For
    // example, "/a/0" reads token "a" (end 2), then token "0" (end 4, the size), and then stops.
    const std::size_t end = std::min(pointer.find('/', at), pointer.size());
    const std::string_view token = pointer.substr(at, end - at);
    if (current->is_object()) {
      // The raw token is used as the member name, so a trailing slash as in "/a/" looks up a
      // member named by the empty string.
      current = current->find(token);
    } else if (current->is_array()) {
      // An index is decimal digits without a leading zero, as the pointer rules say.
      if (token.empty() || (token.size() > 1 && token.front() == '0')) return nullptr;
      std::size_t index = 0;
      const auto [rest, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      // from_chars rejects a sign and reports overflow, and the end check rejects trailing text
      // such as "1x". As a result "-", "+1" and indexes past 64 bits all give nullptr.
      if (ec != std::errc{} || rest != token.data() + token.size()) return nullptr;
      const json::Array& items = current->as_array();
      // An index past the end gives nullptr rather than an error.
      current = index < items.size() ? &items[index] : nullptr;
    } else {
      // A scalar with tokens still to read cannot go deeper.
      return nullptr;
    }
    // The walk stops at the first missing step or after the last token.
    if (current == nullptr || end == pointer.size()) return current;
    at = end + 1;
  }
}

const std::string* string_at(const json::Value& value, std::string_view pointer) {
  const json::Value* v = at_pointer(value, pointer);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

const std::string* string_member(const json::Value& value, std::string_view key) {
  const json::Value* v = value.find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

std::optional<std::uint64_t> count_of(const json::Value* value) {
  // The reader keeps every whole number from 0 to 2^64-1 unsigned; fractions,
  // negatives and wider numbers are other kinds.
  if (value == nullptr || !value->is_u64()) return std::nullopt;
  return value->as_u64();
}

std::optional<std::uint64_t> count_at(const json::Value& value, std::string_view pointer) {
  return count_of(at_pointer(value, pointer));
}

std::uint32_t tool_index(const json::Value* value) {
  const auto count = count_of(value);
  // A negative, fractional or absent value shares index 0 with a real index 0.
  return count ? static_cast<std::uint32_t>(*count) : 0;  // the low 32 bits on purpose
}

chat::FinishReasonV1 finish_lookup(std::span<const FinishEntry> table, std::string_view value,
                                   chat::FinishReasonV1 fallback) {
  // A linear scan in table order, so with duplicate texts the first row wins.
  for (const FinishEntry& row : table) {
    if (row.wire == value) return row.reason;
  }
  return fallback;
}

std::string generated_call_id(std::string_view prefix, std::size_t position) {
  // Twenty digits cover a 64-bit size_t, so 24 bytes always suffice. to_chars writes no
  // terminator, so only [digits, end) is appended. For example, prefix "gemini_call_" and position
  // 3 give "gemini_call_3".
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, position).ptr;
  std::string id;
  id.reserve(prefix.size() + static_cast<std::size_t>(end - digits));
  id.append(prefix);
  id.append(digits, end);
  return id;
}

void drop_native_response(chat::ChatResponseV1& response, std::string_view key) {
  const auto it = response.extensions.find(key);
  // An absent key is a no-op, and other extensions are left untouched.
  if (it != response.extensions.end()) response.extensions.erase(it);
}

std::optional<json::Value> sse_data_members(std::string_view line,
                                            std::span<const std::string_view> keep) {
  const auto data = sse_data_text(line);
  // The marker is compared exactly against the extracted data text.
  if (!data || *data == "[DONE]") return std::nullopt;
  auto value = json::parse_members(*data, keep, json::Unicode::keep_edges);
  // A parse failure is treated the same as a line that carries no data.
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::string arguments_text(const json::Value* arguments) {
  // Absent arguments become the four-character JSON text "null", never an empty string.
  if (arguments == nullptr) return "null";
  std::string text = json::to_string(*arguments);
  // Only a value with kept pieces writes text that is not UTF-8.
  if (velmar_platform::text::is_valid_utf8(text)) return text;
  // The caller's value is left unchanged: only a copy is settled and written again.
  json::Value settled = *arguments;
  json::settle_kept(settled);
  return json::to_string(settled);
}

const chat::MessageContent* content_of(const chat::ChatMessageV1& message) {
  return std::visit(
      [](const auto& m) -> const chat::MessageContent* {
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, chat::ChatMessageV1::Assistant>) {
          // Only the assistant alternative holds optional content, and every other role holds it
          // directly. The pointer points into `message`.
          return m.content ? &*m.content : nullptr;
        } else {
          return &m.content;
        }
      },
      message.value);
}

json::Value optional_string(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

std::expected<json::Value, ProviderError> parse_tool_arguments(const chat::ToolCallV1& call) {
  // The whole arguments string must parse. For example, call id "call_1" with text "{" fails with
  // a message that begins "tool call call_1 arguments are not valid JSON: ".
  auto value = json::parse(call.arguments);
  if (value) return std::move(*value);
  std::string message = "tool call ";
  message += call.id;
  message += " arguments are not valid JSON: ";
  message += value.error().text();
  return std::unexpected(ProviderError::invalid_request(std::move(message)));
}

std::expected<std::optional<DataUrl>, ProviderError> split_data_url(std::string_view url) {
  constexpr std::string_view scheme = "data:";
  constexpr std::string_view marker = ";base64,";
  // Any other URL, including one starting with "DATA:", gives nothing, and the caller keeps it as
  // an ordinary URL.
  if (!url.starts_with(scheme)) return std::nullopt;
  const std::string_view rest = url.substr(scheme.size());
  const std::size_t at = rest.find(marker);
  if (at == std::string_view::npos) {
    return std::unexpected(ProviderError::invalid_request("invalid base64 image data URL"));
  }
  // "data:image/png;base64,AAAA" gives "image/png" and "AAAA". Parameters before the marker stay
  // in the media type, as in "image/png;charset=x", and either half may be empty.
  return DataUrl{rest.substr(0, at), rest.substr(at + marker.size())};
}

json::Value contract_parts(std::span<const chat::ContentPart> parts) {
  json::Array out;
  out.reserve(parts.size());
  // Parts keep their order, and each is serialized by the contract's own serializer.
  for (const chat::ContentPart& part : parts) out.push_back(chat::serialize(part));
  return json::Value(std::move(out));
}

std::optional<std::string> in_band_error_message(const std::optional<json::Value>& error) {
  if (!error || error->is_null()) return std::nullopt;
  if (const std::string* message = string_member(*error, "message")) return *message;
  if (error->is_string()) return error->as_string();
  // An error that is an object without a string "message", or a number or boolean, still gives a
  // text so the failure is not lost.
  return std::string("upstream reported an error in the stream");
}

void emit_whole_call(FrameContext& frame, std::uint32_t index, chat::ToolCallV1 call) {
  using Event = chat::ChatStreamEventV1;
  // The three events always go out in this order under one index. The call is taken by value so
  // its strings can be moved into them.
  frame.emit(Event{Event::ToolCallStart{
      .index = index, .id = std::move(call.id), .name = std::move(call.name)}});
  frame.emit(Event{Event::ToolCallArgumentsDelta{.index = index, .delta = std::move(call.arguments)}});
  frame.emit(Event{Event::ToolCallEnd{.index = index}});
}

void PartialUsageTracker::after_chunk(FrameContext& frame) {
  const ChunkFacts& facts = frame.chunk();
  // A chunk with final usage, or with no usage so far, emits nothing.
  if (facts.final_usage || !facts.usage_so_far) return;
  // The whole ParsedUsage is compared, so a change in any field gives a new event.
  if (last_ && *last_ == *facts.usage_so_far) return;
  // The remembered value is updated before the emit, and the event is built from it.
  last_ = facts.usage_so_far;
  frame.emit(chat::ChatStreamEventV1{chat::ChatStreamEventV1::Usage{
      usage_from_facts(*last_, chat::UsageCompleteness::Partial, facts.attempts)}});
}

}  // namespace velmar_providers::typed

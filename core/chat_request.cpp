/*
 * Reads a chat request from a JSON document, checks it against rules the reader does not enforce,
 * cleans affinity values and writes tool definitions and metadata back as JSON values. Each record
 * (request, tool definition, thinking, metadata) is described by a RecordShape and read by
 * read_record, which accepts either an object keyed by member name or an array in member order.
 * read_record hands each member index to a per-record reader, and those readers pull one value and
 * convert it through store. deserialize_chat_request reads the request record and then requires
 * the reader to finish; validate is a separate call made on the result.
 */
#include "core/chat_request.hpp"

#include <span>
#include <utility>

#include "core/contract.hpp"
#include "platform/text.hpp"

namespace velmar_core::chat {

namespace json = velmar_platform::json;
namespace text = velmar_platform::text;

namespace {

using Read = std::expected<void, json::ReadError>;

// A record's declared members in order, the required ones as a bit mask, its
// expectation text and the description used when its array form is too short.
struct RecordShape {
  // Index i in this span is the member index passed to the member reader, and also bit i of
  // `required`.
  std::span<const std::string_view> fields;
  // Bit i set means fields[i] is required. Being 64 bits wide, the mask covers at most 64 members.
  std::uint64_t required;
  // Passed to wrong_kind when the value is neither an object nor an array.
  std::string_view expectation;
  // Used only when an array stops before a required member, so a shape with no required members
  // may leave it empty.
  std::string_view positional;
};

// Reads a record as an object (by name) or as an array (by position), with
// `read_member(record, index)` reading the member at the reader's position.
template <typename Record, typename ReadMember>
std::expected<Record, json::ReadError> read_record(json::Reader& r, const RecordShape& shape,
                                                   ReadMember&& read_member) {
  // Value-initialized, so any member the input leaves out keeps its default.
  Record record{};
  switch (r.peek()) {
    case json::Reader::Next::object: {
      // The cursor resolves keys against shape.fields and yields the matching member index. An
      // empty result marks the end of the object.
      json::ObjectCursor cursor(r, shape.fields);
      while (true) {
        auto field = cursor.next();
        if (!field) return std::unexpected(std::move(field.error()));
        if (!*field) break;
        if (auto ok = read_member(record, **field); !ok)
          return std::unexpected(std::move(ok.error()));
      }
      // Required members are checked only once the whole object has been read, so a missing one is
      // reported at the end of the object.
      if (auto ok = cursor.check_required(shape.required); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
      return record;
    }
    case json::Reader::Next::array: {
      if (auto ok = r.begin_array(); !ok) return std::unexpected(std::move(ok.error()));
      // An array longer than the shape is not cut off here; the end_array_exact call below rejects
      // the extra elements.
      for (std::size_t index = 0; index < shape.fields.size(); ++index) {
        auto more = r.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) {
          // Members with defaults may be left off the end; the first required
          // one that is missing names its position.
          for (std::size_t i = index; i < shape.fields.size(); ++i) {
            // Example: the tool definition array ["f"] ends at index 1. Bit 1 ("description") is
            // clear but bit 2 ("parameters") is set, so the error is invalid_length(2, "struct
            // ToolDefinitionV1 with 4 elements").
            if ((shape.required >> i) & 1U) {
              return r.unexpected(json::frame::invalid_length(i, shape.positional));
            }
          }
          return record;
        }
        if (auto ok = read_member(record, index); !ok)
          return std::unexpected(std::move(ok.error()));
      }
      // Fails when elements remain after the last declared member.
      if (auto ok = r.end_array_exact(); !ok) return std::unexpected(std::move(ok.error()));
      return record;
    }
    default:
      break;
  }
  // Null, strings, numbers and booleans all end up here.
  return r.wrong_kind(shape.expectation);
}

// ---------------------------------------------------------------------------
// Member readers: each reads the value at the reader's position into `slot`.

template <typename T>
Read store(json::Reader& r, std::expected<T, std::string>&& converted, T& slot) {
  // The converter's plain-text error becomes a ReadError through the reader, after the value has
  // already been consumed.
  if (!converted) return r.unexpected(std::move(converted.error()));
  slot = std::move(*converted);
  return {};
}

// Overload for optional slots: the converter yields a T, and assigning it engages the optional.
template <typename T>
Read store(json::Reader& r, std::expected<T, std::string>&& converted, std::optional<T>& slot) {
  if (!converted) return r.unexpected(std::move(converted.error()));
  slot = std::move(*converted);
  return {};
}

// Null gets no special handling here and goes to take_string like any other value.
Read read_text(json::Reader& r, std::string& slot) {
  auto value = r.read_value();
  if (!value) return std::unexpected(std::move(value.error()));
  return store(r, json::take_string(std::move(*value)), slot);
}

// Null leaves the slot exactly as it was, which is unset for a fresh record. The same holds for
// the other optional readers below.
Read read_optional_text(json::Reader& r, std::optional<std::string>& slot) {
  auto value = r.read_value();
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->is_null()) return {};
  return store(r, json::take_string(std::move(*value)), slot);
}

Read read_bool(json::Reader& r, bool& slot) {
  auto value = r.read_value();
  if (!value) return std::unexpected(std::move(value.error()));
  return store(r, json::to_bool(*value), slot);
}

Read read_optional_bool(json::Reader& r, std::optional<bool>& slot) {
  auto value = r.read_value();
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->is_null()) return {};
  return store(r, json::to_bool(*value), slot);
}

Read read_optional_u64(json::Reader& r, std::optional<std::uint64_t>& slot) {
  auto value = r.read_value();
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->is_null()) return {};
  return store(r, json::to_u64(*value), slot);
}

Read read_optional_i64(json::Reader& r, std::optional<std::int64_t>& slot) {
  auto value = r.read_value();
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->is_null()) return {};
  return store(r, json::to_i64(*value), slot);
}

Read read_optional_f64(json::Reader& r, std::optional<double>& slot) {
  auto value = r.read_value();
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->is_null()) return {};
  return store(r, json::to_f64(*value), slot);
}

// Any value is kept as is, null included, so "parameters" may hold a JSON null.
Read read_json(json::Reader& r, json::Value& slot) {
  auto value = r.read_value();
  if (!value) return std::unexpected(std::move(value.error()));
  slot = std::move(*value);
  return {};
}

// Null leaves the slot unset; any other value, of any kind, is stored unchanged.
Read read_optional_json(json::Reader& r, std::optional<json::Value>& slot) {
  auto value = r.read_value();
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_null()) slot = std::move(*value);
  return {};
}

// A map of any JSON values; a repeated key keeps its last value.
Read read_map(json::Reader& r, JsonMap& slot) {
  auto value = r.read_value();
  if (!value) return std::unexpected(std::move(value.error()));
  // The whole value has already been read, so the error can describe the kind that was actually
  // found.
  if (!value->is_object()) {
    return r.unexpected(json::frame::invalid_type(json::describe(*value), json::expect::map));
  }
  // Cleared before filling, so the slot holds only this object's members.
  slot.clear();
  for (const json::Member& m : value->as_object()) slot.emplace(m.first, m.second);
  return {};
}

// A list read element by element with `read_element`, so a failing element is
// reported where it stands.
template <typename T, typename ReadElement>
Read read_list(json::Reader& r, std::vector<T>& slot, ReadElement&& read_element) {
  // A non-array is read whole first, so the error names its kind.
  if (r.peek() != json::Reader::Next::array) {
    auto value = r.read_value();
    if (!value) return std::unexpected(std::move(value.error()));
    return r.unexpected(json::frame::invalid_type(json::describe(*value), json::expect::sequence));
  }
  if (auto ok = r.begin_array(); !ok) return std::unexpected(std::move(ok.error()));
  // Cleared first, so the slot holds only this array's elements.
  slot.clear();
  while (true) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    // The end of the array is a success; an empty array gives an empty vector.
    if (!*more) return {};
    auto element = read_element(r);
    if (!element) return std::unexpected(std::move(element.error()));
    slot.push_back(std::move(*element));
  }
}

// Adapts read_text to the element-reader form that read_list expects.
std::expected<std::string, json::ReadError> read_string_element(json::Reader& r) {
  std::string text;
  if (auto ok = read_text(r, text); !ok) return std::unexpected(std::move(ok.error()));
  return text;
}

// ---------------------------------------------------------------------------
// Component records.

constexpr std::string_view tool_definition_fields[] = {"name", "description", "parameters",
                                                       "strict"};
// 0b0101 requires "name" (bit 0) and "parameters" (bit 2); "description" and "strict" are
// optional.
constexpr RecordShape tool_definition_shape{tool_definition_fields, 0b0101,
                                            "struct ToolDefinitionV1",
                                            "struct ToolDefinitionV1 with 4 elements"};

std::expected<ToolDefinitionV1, json::ReadError> read_tool_definition(json::Reader& r) {
  return read_record<ToolDefinitionV1>(r, tool_definition_shape,
                                       [&r](ToolDefinitionV1& tool, std::size_t index) -> Read {
                                         // The shape has four members, so the default case is
                                         // index 3, "strict".
                                         switch (index) {
                                           case 0:
                                             return read_text(r, tool.name);
                                           case 1:
                                             return read_optional_text(r, tool.description);
                                           case 2:
                                             return read_json(r, tool.parameters);
                                           default:
                                             return read_optional_bool(r, tool.strict);
                                         }
                                       });
}

constexpr std::string_view thinking_fields[] = {"enabled", "budget_tokens"};
// 0b01 requires only "enabled"; "budget_tokens" may be left out.
constexpr RecordShape thinking_shape{thinking_fields, 0b01, "struct ThinkingV1",
                                     "struct ThinkingV1 with 2 elements"};

std::expected<ThinkingV1, json::ReadError> read_thinking(json::Reader& r) {
  return read_record<ThinkingV1>(r, thinking_shape, [&r](ThinkingV1& t, std::size_t index) {
    // Index 1 is "budget_tokens"; no other index reaches this reader.
    return index == 0 ? read_bool(r, t.enabled) : read_optional_u64(r, t.budget_tokens);
  });
}

constexpr std::string_view metadata_fields[] = {
    "session_id",      "virtual_key_id", "subject_id", "group_id",  "route",
    "idempotency_key", "run_id",         "step_id",    "parent_id", "trace_context"};
// A mask of 0 makes every member optional, so the empty positional text is never used.
constexpr RecordShape metadata_shape{metadata_fields, 0, "struct RequestMetadataV1", ""};

// Works for both constness of the record.
template <typename Metadata>
auto& metadata_member(Metadata& m, std::size_t index) {
  // The cases must follow the order of metadata_fields, because serialize pairs each key with its
  // member by index. For auto& to deduce, every member must share one type, which
  // read_optional_text takes as std::optional<std::string>.
  switch (index) {
    case 0:
      return m.session_id;
    case 1:
      return m.virtual_key_id;
    case 2:
      return m.subject_id;
    case 3:
      return m.group_id;
    case 4:
      return m.route;
    case 5:
      return m.idempotency_key;
    case 6:
      return m.run_id;
    case 7:
      return m.step_id;
    case 8:
      return m.parent_id;
    default:
      return m.trace_context;
  }
}

std::expected<RequestMetadataV1, json::ReadError> read_metadata(json::Reader& r) {
  return read_record<RequestMetadataV1>(r, metadata_shape,
                                        [&r](RequestMetadataV1& m, std::size_t index) {
                                          return read_optional_text(r, metadata_member(m, index));
                                        });
}

// ---------------------------------------------------------------------------
// The request.

constexpr std::string_view request_fields[] = {"schema_version",    "model",
                                               "messages",          "tools",
                                               "tool_choice",       "temperature",
                                               "max_output_tokens", "stop",
                                               "response_format",   "seed",
                                               "metadata",          "reasoning_effort",
                                               "thinking",          "include_native_response",
                                               "extensions"};
// 0b110 requires "model" (bit 1) and "messages" (bit 2). "schema_version" may be left out here,
// but validate accepts only "1".
constexpr RecordShape request_shape{request_fields, 0b110, "struct ChatRequestV1",
                                    "struct ChatRequestV1 with 15 elements"};

template <typename T, typename ReadRecord>
Read read_optional_record(json::Reader& r, std::optional<T>& slot, ReadRecord&& read) {
  // take_null consumes a null and leaves the slot unset. Because of this, deserialize_tool_choice
  // only ever sees non-null values.
  if (r.take_null()) return {};
  auto record = read(r);
  if (!record) return std::unexpected(std::move(record.error()));
  slot = std::move(*record);
  return {};
}

Read read_request_member(json::Reader& r, ChatRequestV1& q, std::size_t index) {
  switch (index) {
    case 0:
      return read_text(r, q.schema_version);
    case 1:
      return read_text(r, q.model);
    case 2:
      // Each element goes through deserialize_message, so a bad message is reported at that
      // element.
      return read_list(r, q.messages, deserialize_message);
    case 3:
      return read_list(r, q.tools, read_tool_definition);
    case 4:
      return read_optional_record(r, q.tool_choice, deserialize_tool_choice);
    case 5:
      return read_optional_f64(r, q.temperature);
    case 6:
      return read_optional_u64(r, q.max_output_tokens);
    // The list is built in a local and assigned only on success, so a failing element leaves
    // q.stop untouched. A null leaves it unset.
    case 7: {
      if (r.take_null()) return {};
      std::vector<std::string> stop;
      if (auto ok = read_list(r, stop, read_string_element); !ok) return ok;
      q.stop = std::move(stop);
      return {};
    }
    case 8:
      return read_optional_json(r, q.response_format);
    case 9:
      return read_optional_i64(r, q.seed);
    // Null is not taken here: read_record treats it as the wrong kind, so metadata may be omitted
    // but not given as null.
    case 10: {
      auto metadata = read_metadata(r);
      if (!metadata) return std::unexpected(std::move(metadata.error()));
      q.metadata = std::move(*metadata);
      return {};
    }
    case 11:
      return read_optional_text(r, q.reasoning_effort);
    case 12:
      return read_optional_record(r, q.thinking, read_thinking);
    case 13:
      // Unlike the optional members, null is handed to to_bool rather than being skipped.
      return read_bool(r, q.include_native_response);
    default:
      // Only index 14, "extensions", reaches the default case.
      return read_map(r, q.extensions);
  }
}

// A value that is empty after trimming counts as blank, so a model of only whitespace is rejected.
bool is_blank(std::string_view value) {
  return text::trim(value).empty();
}

// Covers the C0 controls, DEL and the C1 controls.
bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

std::string schema_v1() {
  return std::string(contract::chat_contract_version);
}

std::expected<ChatRequestV1, json::ReadError> deserialize_chat_request(std::string_view document) {
  json::Reader r(document);
  // The whole document must be one request record, in either object or array form.
  auto request = read_record<ChatRequestV1>(
      r, request_shape,
      [&r](ChatRequestV1& q, std::size_t index) { return read_request_member(r, q, index); });
  if (!request) return std::unexpected(std::move(request.error()));
  // After the record, finish must also succeed; whatever it reports after the record fails the
  // whole read.
  if (auto ok = r.finish(); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(*request);
}

std::expected<void, std::string> validate(const ChatRequestV1& request) {
  // This is an exact text match, so "1.0" or " 1" is rejected.
  if (request.schema_version != "1") {
    return std::unexpected("unsupported chat schema version: " + request.schema_version);
  }
  if (is_blank(request.model)) return std::unexpected("model must not be empty");
  // Only tool and function messages have rules here; messages with any other role pass as they
  // are.
  for (const ChatMessageV1& message : request.messages) {
    if (const auto* tool = std::get_if<ChatMessageV1::Tool>(&message.value)) {
      if (is_blank(tool->tool_call_id)) {
        return std::unexpected("tool message requires a non-empty tool_call_id");
      }
    } else if (const auto* function = std::get_if<ChatMessageV1::Function>(&message.value)) {
      if (is_blank(function->name)) {
        return std::unexpected("function message requires a non-empty name");
      }
    }
  }
  return {};
}

// Works one decoded code point at a time. A control becomes '-', U+FFFD is re-encoded, and any
// other code point is copied as its original bytes. For example, "a\tb" becomes "a-b". An
// ill-formed sequence becomes the three-byte U+FFFD, so the output can be longer than the input;
// the reserve is only a starting size.
std::string sanitize_affinity_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  std::size_t pos = 0;
  while (pos < value.size()) {
    const std::size_t start = pos;
    const char32_t c = text::decode_one(value, pos);
    if (is_control(c)) {
      out += '-';
    } else if (c == text::replacement_character) {
      // Either a real U+FFFD or an ill-formed sequence; both come out as U+FFFD.
      text::append_utf8(out, c);
    } else {
      out.append(value.substr(start, pos - start));
    }
  }
  return out;
}

// Optional members appear only when set; "parameters" is always written, even when it is null.
json::Value serialize(const ToolDefinitionV1& tool) {
  json::Value object = json::Value::empty_object();
  object.set("name", json::Value(tool.name));
  if (tool.description) object.set("description", json::Value(*tool.description));
  object.set("parameters", tool.parameters);
  if (tool.strict) object.set("strict", json::Value(*tool.strict));
  return object;
}

json::Value serialize(const RequestMetadataV1& metadata) {
  json::Value object = json::Value::empty_object();
  // Walks metadata_fields together with metadata_member so each key stays paired with its member.
  // Unset members are left out, and fully empty metadata gives {}.
  for (std::size_t i = 0; i < std::size(metadata_fields); ++i) {
    if (const auto& member = metadata_member(metadata, i)) {
      object.set(std::string(metadata_fields[i]), json::Value(*member));
    }
  }
  return object;
}

}  // namespace velmar_core::chat

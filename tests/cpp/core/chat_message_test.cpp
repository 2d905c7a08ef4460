/*
 * Tests reading single chat messages, tool_choice and the writers for parts, tool calls and
 * content. Each message is read by wrapping it in a minimal request and running
 * deserialize_chat_request, so message errors carry that request's " at line L column C" suffix. A
 * message is either an object tagged by role, with role anywhere among its members, or an array
 * whose first element is the role and whose later elements are the fields in order. Reading stops
 * at a depth limit that admits 127 open containers and rejects 128.
 */
#include "core/chat_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/chat_request.hpp"

namespace {

namespace chat = velmar_core::chat;
namespace json = velmar_platform::json;
using Message = chat::ChatMessageV1;

// Messages are only ever read as elements of a request's "messages".
constexpr std::string_view prefix = R"({"model":"m","messages":[)";

// The error is the full text, position included. A successful read of anything but exactly one
// message becomes "not one message".
std::expected<Message, std::string> read_message(std::string_view message) {
  const std::string text = std::string(prefix) + std::string(message) + "]}";
  auto request = chat::deserialize_chat_request(text);
  if (!request) return std::unexpected(request.error().text());
  if (request->messages.size() != 1) return std::unexpected("not one message");
  return request->messages.front();
}

// Column just past the message inside the request built by read_message.
std::string after(std::string_view message) {
  // The prefix is 25 characters, so for {"role":"user"}, which is 15 characters, the suffix names
  // column 40, the message's closing brace.
  return " at line 1 column " + std::to_string(prefix.size() + message.size());
}

// text and parts build the two MessageContent alternatives: a plain string or a list of parts.
chat::MessageContent text(std::string t) {
  return chat::MessageContent{std::move(t)};
}

chat::MessageContent parts(std::vector<chat::ContentPart> p) {
  return chat::MessageContent{std::move(p)};
}

// ---------------------------------------------------------------------------

struct ReadsCase {
  const char* name;
  std::string_view input;
  Message expected;
};

class MessageReads : public testing::TestWithParam<ReadsCase> {};

TEST_P(MessageReads, ToTheExpectedValue) {
  auto message = read_message(GetParam().input);
  // ASSERT stops the case before a failed result is dereferenced, printing its error.
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(*message, GetParam().expected);
}

// A null optional member reads as missing, as with the developer name and the assistant content
// and refusal. An assistant needs no content, and an empty tool_call_id still reads. Undeclared
// members are skipped unchecked, even a repeated extra or tool_calls on a user. A part's type tag
// is a name or an index from 0 to 3 (text, image_url, input_audio, file), may come last, and extra
// members are dropped.
const ReadsCase reads_cases[] = {
    {"user_text", R"({"role":"user","content":"hi"})", {Message::User{text("hi"), {}}}},
    {"role_last", R"({"content":"hi","role":"user"})", {Message::User{text("hi"), {}}}},
    {"role_between",
     R"({"name":"n","role":"system","content":"x"})",
     {Message::System{text("x"), "n"}}},
    {"developer_null_name",
     R"({"role":"developer","content":"x","name":null})",
     {Message::Developer{text("x"), {}}}},
    {"assistant_alone", R"({"role":"assistant"})", {Message::Assistant{}}},
    {"assistant_null_content",
     R"({"role":"assistant","content":null,"refusal":null})",
     {Message::Assistant{}}},
    {"assistant_full",
     R"({"role":"assistant","content":"c","name":"a","refusal":"no",)"
     R"("tool_calls":[{"id":"c1","name":"f","arguments":"{\"x\":1}"},["c2","g","x",{"k":2}]]})",
     {Message::Assistant{
         text("c"),
         "a",
         {{"c1", "f", R"({"x":1})", {}}, {"c2", "g", "x", {{"k", json::Value::from_u64(2)}}}},
         "no"}}},
    {"tool_empty_id_passes_reader",
     R"({"role":"tool","content":"42","tool_call_id":""})",
     {Message::Tool{text("42"), ""}}},
    {"function",
     R"({"role":"function","content":"42","name":"f"})",
     {Message::Function{text("42"), "f"}}},
    {"undeclared_members_ignored_unexamined",
     R"({"role":"user","content":"hi","tool_calls":5,"extra":{"deep":[1,2]},"extra":1})",
     {Message::User{text("hi"), {}}}},
    {"empty_parts", R"({"role":"user","content":[]})", {Message::User{parts({}), {}}}},
    {"empty_text", R"({"role":"user","content":""})", {Message::User{text(""), {}}}},
    {"two_parts",
     R"({"role":"user","content":[{"type":"text","text":"hi"},)"
     R"({"type":"image_url","image_url":"u","detail":"low"}]})",
     {Message::User{
         parts({{chat::ContentPart::Text{"hi"}}, {chat::ContentPart::ImageUrl{"u", "low"}}}), {}}}},
    {"part_tags_by_index",
     R"({"role":"user","content":[{"type":0,"text":"hi"},{"type":1,"image_url":"u"},)"
     R"({"type":2,"data":"d","format":"wav"},{"type":3}]})",
     {Message::User{parts({{chat::ContentPart::Text{"hi"}},
                           {chat::ContentPart::ImageUrl{"u", {}}},
                           {chat::ContentPart::InputAudio{"d", "wav"}},
                           {chat::ContentPart::File{}}}),
                    {}}}},
    {"part_tag_last_and_extra_dropped",
     R"({"role":"user","content":[{"text":"hi","extra":{"x":1},"type":"text"}]})",
     {Message::User{parts({{chat::ContentPart::Text{"hi"}}}), {}}}},
    {"file_part_members",
     R"({"role":"user","content":[{"type":"file","file_id":"f1","filename":null}]})",
     {Message::User{parts({{chat::ContentPart::File{"f1", {}, {}}}}), {}}}},
    {"positional_parts",
     R"({"role":"user","content":[["text","hi"],["image_url","u"],["file",null,"d"]]})",
     {Message::User{parts({{chat::ContentPart::Text{"hi"}},
                           {chat::ContentPart::ImageUrl{"u", {}}},
                           {chat::ContentPart::File{{}, "d", {}}}}),
                    {}}}},
    {"positional_tool", R"(["tool","42","c1"])", {Message::Tool{text("42"), "c1"}}},
    {"positional_user_without_name", R"(["user","hi"])", {Message::User{text("hi"), {}}}},
    {"positional_assistant_alone", R"(["assistant"])", {Message::Assistant{}}},
    {"tool_call_arguments_not_checked",
     R"({"role":"assistant","tool_calls":[{"id":"c","name":"f","arguments":"x"}]})",
     {Message::Assistant{{}, {}, {{"c", "f", "x", {}}}, {}}}},
    {"tool_call_extensions_last_wins",
     R"({"role":"assistant","tool_calls":[{"id":"c","name":"f","arguments":"",)"
     R"("extensions":{"b":1,"a":2,"b":3}}]})",
     {Message::Assistant{
         {},
         {},
         {{"c", "f", "", {{"a", json::Value::from_u64(2)}, {"b", json::Value::from_u64(3)}}}},
         {}}}},
};

// Case names become test-name suffixes, so each must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Chat, MessageReads, testing::ValuesIn(reads_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Failures. A failure inside the message is reported just after the message;
// a bad role where the role value ends.

struct FailsCase {
  const char* name;
  std::string_view input;
  std::string message;  // without the position
  bool at_end = true;   // position just after the message
};

class MessageFails : public testing::TestWithParam<FailsCase> {};

// With at_end the whole text must match the message followed by the position after the message.
// Otherwise only the message and " at " (4 characters) are checked, because the position is at the
// role value instead.
TEST_P(MessageFails, WithTheMessage) {
  const FailsCase& c = GetParam();
  auto message = read_message(c.input);
  ASSERT_FALSE(message);
  if (c.at_end) {
    EXPECT_EQ(message.error(), c.message + after(c.input));
  } else {
    EXPECT_EQ(message.error().substr(0, c.message.size() + 4), c.message + " at ");
  }
}

// The single error for any content failure, whether it lies in the content itself or deep inside
// one of its parts.
const std::string untagged_content =
    "data did not match any variant of untagged enum MessageContent";

// A non-object, non-array message fails as a whole, and an empty array counts as a missing role.
// Null content fails, unlike a null name, and duplicates are rejected even after a null. A bad
// first content is reported before a later duplicate is seen, and a missing content is reported
// before a missing tool_call_id. Short positional arrays report the count of fields after the
// role, so ["tool","42"] gives 1 against 2. Long ones report the same count against the expected
// element count.
const FailsCase fails_cases[] = {
    {"not_object_or_array", R"("hi")",
     "invalid type: string \"hi\", expected internally tagged enum ChatMessageV1"},
    {"null", "null", "invalid type: null, expected internally tagged enum ChatMessageV1"},
    {"no_role", R"({"content":"hi"})", "missing field `role`"},
    {"empty_array", "[]", "missing field `role`"},
    {"role_twice", R"({"role":"user","role":"user","content":"hi"})", "duplicate field `role`",
     false},
    {"role_not_string", R"({"role":1,"content":"hi"})",
     "invalid type: integer `1`, expected variant identifier", false},
    {"role_null", R"({"content":"hi","role":null})",
     "invalid type: null, expected variant identifier", false},
    {"role_unknown_lists_six", R"({"role":"User","content":"hi"})",
     "unknown variant `User`, expected one of `developer`, `system`, `user`, `assistant`, "
     "`tool`, `function`",
     false},
    {"content_missing", R"({"role":"user"})", "missing field `content`"},
    {"content_null", R"({"role":"user","content":null})", untagged_content},
    {"content_number", R"({"role":"system","content":5})", untagged_content},
    {"content_twice", R"({"role":"user","content":"a","content":"b"})",
     "duplicate field `content`"},
    {"name_twice_after_null", R"({"role":"user","content":"a","name":null,"name":"b"})",
     "duplicate field `name`"},
    {"conversion_before_later_duplicate", R"({"role":"user","content":5,"content":"b"})",
     untagged_content},
    {"tool_call_id_missing", R"({"role":"tool","content":"42"})", "missing field `tool_call_id`"},
    {"content_reported_before_tool_call_id", R"({"role":"tool"})", "missing field `content`"},
    {"function_name_missing", R"({"role":"function","content":"42"})", "missing field `name`"},
    {"name_not_string", R"({"role":"user","content":"a","name":1})",
     "invalid type: integer `1`, expected a string"},
    {"tool_call_id_null", R"({"role":"tool","content":"a","tool_call_id":null})",
     "invalid type: null, expected a string"},
    {"refusal_not_string", R"({"role":"assistant","refusal":true})",
     "invalid type: boolean `true`, expected a string"},
    {"tool_calls_null", R"({"role":"assistant","tool_calls":null})",
     "invalid type: null, expected a sequence"},
    {"tool_call_not_record", R"({"role":"assistant","tool_calls":["c"]})",
     "invalid type: string \"c\", expected struct ToolCallV1"},
    {"tool_call_missing_in_order", R"({"role":"assistant","tool_calls":[{"arguments":"{}"}]})",
     "missing field `id`"},
    {"tool_call_missing_arguments", R"({"role":"assistant","tool_calls":[{"name":"f","id":"c"}]})",
     "missing field `arguments`"},
    {"tool_call_arguments_object",
     R"({"role":"assistant","tool_calls":[{"id":"c","name":"f","arguments":{"x":1}}]})",
     "invalid type: map, expected a string"},
    {"tool_call_extensions_null",
     R"({"role":"assistant","tool_calls":[{"id":"c","name":"f","arguments":"","extensions":null}]})",
     "invalid type: null, expected a map"},
    {"tool_call_duplicate", R"({"role":"assistant","tool_calls":[{"id":"c","id":"d"}]})",
     "duplicate field `id`"},
    {"tool_call_positional_short", R"({"role":"assistant","tool_calls":[["c","f"]]})",
     "invalid length 2, expected struct ToolCallV1 with 4 elements"},
    {"tool_call_positional_long", R"({"role":"assistant","tool_calls":[["c","f","",{},1]]})",
     "invalid length 5, expected 4 elements in sequence"},
    {"positional_tool_short", R"(["tool","42"])",
     "invalid length 1, expected struct variant ChatMessageV1::Tool with 2 elements"},
    {"positional_user_empty", R"(["user"])",
     "invalid length 0, expected struct variant ChatMessageV1::User with 2 elements"},
    {"positional_user_long", R"(["user","hi",null,1])",
     "invalid length 3, expected 2 elements in sequence"},
    {"positional_assistant_long", R"(["assistant",null,null,[],null,1])",
     "invalid length 5, expected 4 elements in sequence"},
    {"positional_role_not_string", R"([1,"hi"])",
     "invalid type: integer `1`, expected variant identifier", false},
    // Every part failure is hidden behind the content message.
    {"image_url_object",
     R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"x"}}]})",
     untagged_content},
    {"unknown_part_type", R"({"role":"user","content":[{"type":"image","image_url":"u"}]})",
     untagged_content},
    {"part_index_out_of_range", R"({"role":"user","content":[{"type":4,"text":"hi"}]})",
     untagged_content},
    {"part_tag_twice", R"({"role":"user","content":[{"type":"text","type":"text","text":"a"}]})",
     untagged_content},
    {"part_member_twice", R"({"role":"user","content":[{"type":"text","text":"a","text":"b"}]})",
     untagged_content},
    {"part_without_type", R"({"role":"user","content":[{"text":"a"}]})", untagged_content},
    {"part_missing_member", R"({"role":"user","content":[{"type":"input_audio","data":"d"}]})",
     untagged_content},
    {"positional_text_part_long", R"({"role":"user","content":[["text","a","b"]]})",
     untagged_content},
    {"part_scalar", R"({"role":"user","content":["hi"]})", untagged_content},
};

INSTANTIATE_TEST_SUITE_P(Chat, MessageFails, testing::ValuesIn(fails_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The unknown role is reported at the closing quote of its value, 14 characters into the message.
// The duplicate is reported at the colon after the second role key, 22 characters in.
TEST(ChatMessage, BadRoleIsReportedAtTheRoleValue) {
  EXPECT_EQ(read_message(R"({"role":"User","content":"hi"})").error(),
            "unknown variant `User`, expected one of `developer`, `system`, `user`, `assistant`, "
            "`tool`, `function` at line 1 column " +
                std::to_string(prefix.size() + 14));
  EXPECT_EQ(read_message(R"({"role":"user","role":"user","content":"hi"})").error(),
            "duplicate field `role` at line 1 column " + std::to_string(prefix.size() + 22));
}

TEST(ChatMessage, MultiLineFailureReportsTheClosingBraceLine) {
  const std::string request =
      "{\n"
      "  \"model\": \"m\",\n"
      "  \"messages\": [\n"
      "    {\n"
      "      \"role\": \"tool\",\n"
      "      \"content\": \"42\"\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(chat::deserialize_chat_request(request).error().text(),
            "missing field `tool_call_id` at line 7 column 5");
}

// ---------------------------------------------------------------------------
// Depth: the request, "messages" and the message are three open containers;
// every member of a message counts, declared or not.

std::string nested(std::size_t n) {
  // n opening brackets then n closing ones, so nested(2) is "[[]]".
  return std::string(n, '[') + std::string(n, ']');
}

TEST(ChatMessage, EveryMemberCountsTowardTheDepthLimit) {
  // 3 open + 124 = 127 open at the deepest point.
  auto ok = read_message(R"({"role":"user","content":"x","extra":)" + nested(124) + "}");
  EXPECT_TRUE(ok) << ok.error();
  // One more level makes 128 open containers; the 24 characters compared are exactly "recursion
  // limit exceeded".
  auto deep = read_message(R"({"role":"user","content":"x","extra":)" + nested(125) + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().substr(0, 24), "recursion limit exceeded");
  // Positional elements count too.
  EXPECT_TRUE(read_message(R"(["user","x",null,)" + nested(124) + "]")
                  .error()
                  .starts_with("invalid length 3"));
  // At 124 levels the extra element is read through and only then does the three-field length
  // error appear; at 125 the depth error comes first.
  EXPECT_TRUE(read_message(R"(["user","x",null,)" + nested(125) + "]")
                  .error()
                  .starts_with("recursion limit exceeded"));
}

TEST(ChatMessage, HostileDepthFailsCleanly) {
  // Both a balanced and an unclosed million-deep nesting stop at the depth limit, so the limit is
  // hit long before the input runs out.
  const std::string hostile = R"({"role":"user","content":"x","extra":)" + nested(1'000'000) + "}";
  EXPECT_TRUE(read_message(hostile).error().starts_with("recursion limit exceeded"));
  const std::string unbalanced = R"({"role":"user","content":)" + std::string(1'000'000, '[');
  EXPECT_TRUE(read_message(unbalanced).error().starts_with("recursion limit exceeded"));
}

// ---------------------------------------------------------------------------
// Tool choice, read whole and tried as a mode, then as a function.

struct ChoiceCase {
  const char* name;
  std::string_view input;
  std::optional<chat::ToolChoiceV1> expected;  // nothing: the untagged failure
};

class ToolChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(ToolChoice, Alternatives) {
  const ChoiceCase& c = GetParam();
  // The failure position is text.size() - 1, the last character of the choice value just before
  // the request's closing brace.
  const std::string text =
      R"({"model":"m","messages":[],"tool_choice":)" + std::string(c.input) + "}";
  auto request = chat::deserialize_chat_request(text);
  if (c.expected) {
    ASSERT_TRUE(request) << request.error().text();
    EXPECT_EQ(request->tool_choice, c.expected);
  } else {
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().text(),
              "data did not match any variant of untagged enum ToolChoiceV1 at line 1 column " +
                  std::to_string(text.size() - 1));
  }
}

// A mode is a lowercase string or a one-member object whose value is null. A function is a flat
// object with name and an optional "type":"function". {"auto":1,"name":"g"} is not a mode, because
// the value is not null, so it reads as a function with auto ignored. The nested function form,
// duplicate or non-string names, two-member and unknown mode objects all fail.
const ChoiceCase choice_cases[] = {
    {"none", R"("none")", chat::ToolChoiceV1{chat::ToolChoiceMode::None}},
    {"required", R"("required")", chat::ToolChoiceV1{chat::ToolChoiceMode::Required}},
    {"mode_as_object", R"({"auto":null})", chat::ToolChoiceV1{chat::ToolChoiceMode::Auto}},
    {"function", R"({"name":"f"})", chat::ToolChoiceV1{chat::ToolChoiceV1::Function{"f"}}},
    {"function_with_type", R"({"name":"f","type":"function"})",
     chat::ToolChoiceV1{chat::ToolChoiceV1::Function{"f"}}},
    {"mode_name_with_value_is_not_mode", R"({"auto":1,"name":"g"})",
     chat::ToolChoiceV1{chat::ToolChoiceV1::Function{"g"}}},
    {"wrong_case", R"("Auto")", std::nullopt},
    {"number", "1", std::nullopt},
    {"array", "[]", std::nullopt},
    {"function_array_form", R"(["f"])", std::nullopt},
    {"nested_function", R"({"type":"function","function":{"name":"f"}})", std::nullopt},
    {"name_twice", R"({"name":"f","name":"g"})", std::nullopt},
    {"name_not_string", R"({"name":1})", std::nullopt},
    {"mode_object_with_two_members", R"({"auto":null,"none":null})", std::nullopt},
    {"unknown_mode_object", R"({"always":null})", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Chat, ToolChoice, testing::ValuesIn(choice_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ToolChoiceDepth, CountsLikeAMessage) {
  // The request and the choice object are two open containers.
  auto ok = chat::deserialize_chat_request(
      R"({"model":"m","messages":[],"tool_choice":{"name":"f","x":)" + nested(125) + "}}");
  EXPECT_TRUE(ok) << ok.error().text();
  auto deep = chat::deserialize_chat_request(
      R"({"model":"m","messages":[],"tool_choice":{"name":"f","x":)" + nested(126) + "}}");
  // The limit is one level deeper than for a message: the request and the choice object are two
  // containers, so 125 nested arrays make 127 and 126 make 128. message holds the bare text
  // without the position that text() adds.
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

// ---------------------------------------------------------------------------
// Writers.

TEST(ChatMessageWrite, PartsToolCallsAndContent) {
  struct Case {
    const char* name;
    std::string written;
    std::string_view expected;
  };
  auto part = [](chat::ContentPart p) {
    std::string out;
    chat::serialize(p, out);
    return out;
  };
  auto call = [](chat::ToolCallV1 c) {
    std::string out;
    chat::serialize(c, out);
    return out;
  };
  auto content = [](chat::MessageContent c) {
    std::string out;
    chat::serialize(c, out);
    return out;
  };
  const Case cases[] = {
      {"text_part", part({chat::ContentPart::Text{"a\"b"}}), R"({"type":"text","text":"a\"b"})"},
      {"image_without_detail", part({chat::ContentPart::ImageUrl{"u", {}}}),
       R"({"type":"image_url","image_url":"u"})"},
      {"image_with_detail", part({chat::ContentPart::ImageUrl{"u", "low"}}),
       R"({"type":"image_url","image_url":"u","detail":"low"})"},
      {"audio", part({chat::ContentPart::InputAudio{"d", "wav"}}),
       R"({"type":"input_audio","data":"d","format":"wav"})"},
      {"file_id_only", part({chat::ContentPart::File{"f1", {}, {}}}),
       R"({"type":"file","file_id":"f1"})"},
      {"file_all", part({chat::ContentPart::File{"f1", "d", "n"}}),
       R"({"type":"file","file_id":"f1","file_data":"d","filename":"n"})"},
      {"file_empty", part({chat::ContentPart::File{}}), R"({"type":"file"})"},
      {"tool_call_without_extensions", call({"c1", "f", "{}", {}}),
       R"({"id":"c1","name":"f","arguments":"{}"})"},
      {"tool_call_extensions_sorted_last",
       call({"c1",
             "f",
             R"({"a": 1})",
             {{"b", json::Value::from_u64(1)}, {"a", json::Value::from_u64(2)}}}),
       R"({"id":"c1","name":"f","arguments":"{\"a\": 1}","extensions":{"a":2,"b":1}})"},
      {"text_content", content(text("line\nbreak\x01")), R"("line\nbreak\u0001")"},
      {"empty_parts", content(parts({})), "[]"},
      {"parts", content(parts({{chat::ContentPart::Text{"a"}}, {chat::ContentPart::File{}}})),
       R"([{"type":"text","text":"a"},{"type":"file"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.written, c.expected);
  }
}

TEST(ChatMessageWrite, PartAsValueSortsItsMembers) {
  const json::Value value =
      chat::serialize(chat::ContentPart{chat::ContentPart::ImageUrl{"u", "low"}});
  // The Value form sorts keys, so type moves from first to last.
  EXPECT_EQ(json::to_string(value), R"({"detail":"low","image_url":"u","type":"image_url"})");
}

TEST(ChatMessageWrite, ToolCallReadBackUnchanged) {
  // Arguments stay the text given, byte for byte, and big numbers in
  // extensions keep their digits.
  auto message = read_message(
      R"({"role":"assistant","tool_calls":[{"id":"c","name":"f","arguments":"{ \"n\" : 1.50 }",)"
      R"("extensions":{"big":123456789012345678901234567890,"neg":-9223372036854775809}}]})");
  ASSERT_TRUE(message) << message.error();
  std::string out;
  // The std::get assumes the Assistant alternative, which the message read just above is. Only the
  // first tool call is written.
  chat::serialize(std::get<Message::Assistant>(message->value).tool_calls.front(), out);
  EXPECT_EQ(out, R"({"id":"c","name":"f","arguments":"{ \"n\" : 1.50 }","extensions":)"
                 R"({"big":123456789012345678901234567890,"neg":-9223372036854775809}})");
}

}  // namespace

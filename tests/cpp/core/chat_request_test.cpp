/*
 * Tests for reading a chat request from JSON text with deserialize_chat_request, then checking it
 * with validate, plus sanitize_affinity_value and serialize for tool definitions and metadata. The
 * reader tests cover values read, the positional array form, error text with line and column, how
 * each numeric member accepts each class of number, and nesting depth. Most cases are tables, and
 * error_of and at turn each case into one expected string. Reading and validation are separate
 * steps: the reader accepts requests that validate rejects, such as a wrong schema version or a
 * blank tool_call_id.
 */
#include "core/chat_request.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>

namespace {

namespace chat = velmar_core::chat;
namespace json = velmar_platform::json;

// Returns "read" on success and the full error text, position included, otherwise, so one table
// column can hold both outcomes.
std::string error_of(std::string_view text) {
  auto request = chat::deserialize_chat_request(text);
  if (request) return "read";
  return request.error().text();
}

std::string at(std::size_t column) {
  return " at line 1 column " + std::to_string(column);
}

// The text of a generic value (json::to_string of a temporary would pick the
// string conversion instead).
std::string written(const json::Value& value) {
  return json::to_string(value);
}

// Gives n arrays nested inside each other, for the depth tests: nested(2) is "[[]]", which opens
// two containers.
std::string nested(std::size_t n) {
  return std::string(n, '[') + std::string(n, ']');
}

// ---------------------------------------------------------------------------
// Values read.

TEST(ChatRequestRead, MinimalTakesEveryDefault) {
  // Undeclared members are skipped, repeats included.
  auto request =
      chat::deserialize_chat_request(R"({"x":1,"model":"m","x":[{"y":2}],"messages":[]})");
  ASSERT_TRUE(request) << request.error().text();
  // Comparing with a value that sets only model shows every other member took its default.
  EXPECT_EQ(*request, chat::ChatRequestV1{.model = "m"});
  // The reader fills in "1" when schema_version is absent, and validate accepts that value.
  EXPECT_EQ(request->schema_version, "1");
  EXPECT_TRUE(request->include_native_response);
  EXPECT_TRUE(chat::validate(*request));
}

// Members come in reverse declared order, so order does not matter. Extensions keep the last of
// two repeated keys ("x" ends as 2), whereas a repeated declared member fails. Unknown metadata
// members like "other" are skipped, and a null route stays absent. The second tool uses the
// three-element array form, which leaves description and strict absent and sets parameters to a
// null value.
TEST(ChatRequestRead, EveryMember) {
  const std::string_view text = R"({
    "extensions": {"openai": {"b": 1, "a": [true]}, "x": null, "x": 2},
    "include_native_response": false,
    "thinking": {"budget_tokens": 1024, "enabled": true},
    "reasoning_effort": "high",
    "metadata": {"session_id": "s", "trace_context": "t", "route": null, "other": 1},
    "seed": -9223372036854775808,
    "response_format": {"type": "json_object"},
    "stop": ["a", "b"],
    "max_output_tokens": 18446744073709551615,
    "temperature": 7,
    "tool_choice": "auto",
    "tools": [{"name": "f", "description": "d", "parameters": {"type": "object"}, "strict": true},
              ["g", null, null]],
    "messages": [{"role": "user", "content": "hi"}],
    "model": "m",
    "schema_version": "2",
    "unknown": {"deep": [[[]]]}
  })";
  auto request = chat::deserialize_chat_request(text);
  ASSERT_TRUE(request) << request.error().text();
  // The seed is the i64 minimum and max_output_tokens is the u64 maximum, so each member holds its
  // full range.
  chat::ChatRequestV1 expected{
      .schema_version = "2",
      .model = "m",
      .messages = {{chat::ChatMessageV1::User{{"hi"}, {}}}},
      .tools = {{"f", "d", *json::parse(R"({"type":"object"})"), true},
                {"g", {}, json::Value(), {}}},
      .tool_choice = chat::ToolChoiceV1{chat::ToolChoiceMode::Auto},
      .temperature = 7.0,
      .max_output_tokens = 18446744073709551615ULL,
      .stop = std::vector<std::string>{"a", "b"},
      .response_format = *json::parse(R"({"type":"json_object"})"),
      .seed = std::numeric_limits<std::int64_t>::min(),
      .metadata = {.session_id = "s", .trace_context = "t"},
      .reasoning_effort = "high",
      .thinking = chat::ThinkingV1{true, 1024},
      .include_native_response = false,
      .extensions = {{"openai", *json::parse(R"({"a":[true],"b":1})")},
                     {"x", json::Value::from_u64(2)}},
  };
  EXPECT_EQ(*request, expected);
  // "1" is the only version validation accepts.
  EXPECT_EQ(chat::validate(*request).error(), "unsupported chat schema version: 2");
}

// Each optional member treats null as absent. The fail cases show that null for version, model,
// messages, tools, metadata, include_native_response or extensions is a type error.
TEST(ChatRequestRead, NullMeansAbsentForOptionalMembers) {
  auto request = chat::deserialize_chat_request(
      R"({"model":"m","messages":[],"tool_choice":null,"temperature":null,)"
      R"("max_output_tokens":null,"stop":null,"response_format":null,"seed":null,)"
      R"("reasoning_effort":null,"thinking":null})");
  ASSERT_TRUE(request) << request.error().text();
  EXPECT_EQ(*request, chat::ChatRequestV1{.model = "m"});
}

// An empty array gives a present but empty stop list, which is different from leaving the member
// out.
TEST(ChatRequestRead, EmptyStopStaysPresent) {
  auto request = chat::deserialize_chat_request(R"({"model":"m","messages":[],"stop":[]})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->stop, std::vector<std::string>{});
}

// Generic values (response_format, extensions, tool parameters) keep integers wider than 64 bits
// as written. A float that overflows a double, such as 1e400, still fails the whole read.
TEST(ChatRequestRead, GenericValuesKeepNumbersExactly) {
  // Whole numbers beyond 64 bits keep their digits through read and write.
  auto request = chat::deserialize_chat_request(
      R"({"model":"m","messages":[],"response_format":{"n":[18446744073709551616,-0,1e400]}})");
  EXPECT_EQ(request.error().message, "number out of range");
  request = chat::deserialize_chat_request(
      R"({"model":"m","messages":[],"response_format":{"n":[18446744073709551616,-0,0.1]},)"
      R"("extensions":{"e":-123456789012345678901234567890},)"
      R"("tools":[{"name":"f","parameters":{"max":99999999999999999999999}}]})");
  ASSERT_TRUE(request) << request.error().text();
  // The number -0 is written back as -0.0, while 2^64 keeps its integer digits.
  EXPECT_EQ(json::to_string(*request->response_format), R"({"n":[18446744073709551616,-0.0,0.1]})");
  EXPECT_EQ(json::to_string(request->extensions.at("e")), "-123456789012345678901234567890");
  // Tool parameters keep the wide integer through serialize as well.
  EXPECT_EQ(written(chat::serialize(request->tools.front())),
            R"({"name":"f","parameters":{"max":99999999999999999999999}})");
}

// ---------------------------------------------------------------------------
// Array forms.

TEST(ChatRequestRead, ArrayForms) {
  struct Case {
    const char* name;
    std::string_view input;
    std::string expected;  // "read" or the full error text
  };
  // The expected-type wording in the length errors, shared by the request cases below.
  const std::string request15 = "struct ChatRequestV1 with 15 elements";
  const std::string tool4 = "struct ToolDefinitionV1 with 4 elements";
  // The request needs at least version, model and messages. A tool needs name, description and
  // parameters. Thinking needs only enabled. Metadata may be empty but takes at most ten elements,
  // so its eleventh element is trailing.
  const Case cases[] = {
      {"three_elements", R"(["1","m",[]])", "read"},
      {"all_fifteen", R"(["1","m",[],[],null,null,null,null,null,null,[],null,[true],true,{}])",
       "read"},
      {"empty", "[]", "invalid length 1, expected " + request15 + at(2)},
      {"only_version", R"(["1"])", "invalid length 1, expected " + request15 + at(5)},
      {"no_messages", R"(["1","m"])", "invalid length 2, expected " + request15 + at(9)},
      {"sixteenth_element",
       R"(["1","m",[],[],null,null,null,null,null,null,{},null,null,true,{},1])",
       "trailing characters" + at(67)},
      {"trailing_comma", R"(["1","m",[],[],null,null,null,null,null,null,{},null,null,true,{},])",
       "trailing comma" + at(67)},
      {"tool_empty", R"({"model":"m","messages":[],"tools":[[]]})",
       "invalid length 0, expected " + tool4 + at(38)},
      {"tool_one", R"({"model":"m","messages":[],"tools":[["f"]]})",
       "invalid length 2, expected " + tool4 + at(41)},
      {"tool_two", R"({"model":"m","messages":[],"tools":[["f",null]]})",
       "invalid length 2, expected " + tool4 + at(46)},
      {"tool_three", R"({"model":"m","messages":[],"tools":[["f",null,{}]]})", "read"},
      {"tool_five", R"({"model":"m","messages":[],"tools":[["f",null,{},null,1]]})",
       "trailing characters" + at(55)},
      {"thinking_empty", R"({"model":"m","messages":[],"thinking":[]})",
       "invalid length 0, expected struct ThinkingV1 with 2 elements" + at(40)},
      {"thinking_one", R"({"model":"m","messages":[],"thinking":[false]})", "read"},
      {"metadata_empty", R"({"model":"m","messages":[],"metadata":[]})", "read"},
      {"metadata_ten", R"({"model":"m","messages":[],"metadata":["a",1,2,3,4,5,6,7,8,9]})",
       "invalid type: integer `1`, expected a string" + at(44)},
      {"metadata_eleven",
       R"({"model":"m","messages":[],"metadata":[null,null,null,null,null,null,null,null,null,null,null]})",
       "trailing characters" + at(90)},
  };
  for (const Case& c : cases) {
    // Labels any failing expectation with the case name, since all cases share one loop.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.input), c.expected);
  }
  auto metadata =
      chat::deserialize_chat_request(R"({"model":"m","messages":[],"metadata":["s",null,"sub"]})");
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->metadata, (chat::RequestMetadataV1{.session_id = "s", .subject_id = "sub"}));
}

// ---------------------------------------------------------------------------
// Reader failures, with their positions.

struct FailCase {
  const char* name;
  std::string_view input;
  // The full error text, including its " at line L column C" suffix.
  std::string expected;
};

class ChatRequestFails : public testing::TestWithParam<FailCase> {};

TEST_P(ChatRequestFails, WithMessageAndPosition) {
  EXPECT_EQ(error_of(GetParam().input), GetParam().expected);
}

// Column numbers count from 1 and point at the last character consumed when the error is found, so
// an empty input gives column 0. Errors come in input order: a duplicate fails even with an equal
// value or after a null, and an invalid first value fails before its repeat is seen. Among missing
// members, model is reported before messages. Unknown members are skipped but must still be
// well-formed JSON.
const FailCase fail_cases[] = {
    {"empty", "", "EOF while parsing a value" + at(0)},
    {"only_white_space", " \t\r\n ", "EOF while parsing a value at line 2 column 1"},
    {"not_a_record", "true", "invalid type: boolean `true`, expected struct ChatRequestV1" + at(4)},
    {"string", R"("m")", "invalid type: string \"m\", expected struct ChatRequestV1" + at(3)},
    {"syntax", "{model}", "key must be a string" + at(2)},
    // What the host writes stays strict, unlike what a provider sends.
    {"lone_surrogate_escape", R"({"model":"\ud83d","messages":[]})",
     "lone surrogate in hex escape" + at(16)},
    {"invalid_utf8", "{\"model\":\"\xFF\",\"messages\":[]}", "invalid unicode code point" + at(11)},
    {"trailing_text", R"({"model":"m","messages":[]} x)", "trailing characters" + at(29)},
    {"model_reported_before_messages", "{}", "missing field `model`" + at(2)},
    {"missing_messages", R"({"model":"m"})", "missing field `messages`" + at(13)},
    {"duplicate_equal_values", R"({"model":"m","model":"m","messages":[]})",
     "duplicate field `model`" + at(21)},
    {"duplicate_after_null", R"({"model":"m","messages":[],"seed":null,"seed":1})",
     "duplicate field `seed`" + at(46)},
    {"duplicate_metadata_member",
     R"({"model":"m","messages":[],"metadata":{"route":null,"route":"r"}})",
     "duplicate field `route`" + at(60)},
    {"duplicate_tool_member", R"({"model":"m","messages":[],"tools":[{"name":"a","name":"b"}]})",
     "duplicate field `name`" + at(55)},
    {"null_enabled_fails_before_its_repeat",
     R"({"model":"m","messages":[],"thinking":{"enabled":null,"enabled":true}})",
     "invalid type: null, expected a boolean" + at(53)},
    {"version_number", R"({"schema_version":1,"model":"m","messages":[]})",
     "invalid type: integer `1`, expected a string" + at(19)},
    {"null_version", R"({"schema_version":null,"model":"m","messages":[]})",
     "invalid type: null, expected a string" + at(22)},
    {"null_model", R"({"model":null,"messages":[]})",
     "invalid type: null, expected a string" + at(13)},
    {"null_messages", R"({"model":"m","messages":null})",
     "invalid type: null, expected a sequence" + at(28)},
    {"null_tools", R"({"model":"m","messages":[],"tools":null})",
     "invalid type: null, expected a sequence" + at(39)},
    {"null_metadata", R"({"model":"m","messages":[],"metadata":null})",
     "invalid type: null, expected struct RequestMetadataV1" + at(42)},
    {"null_include_native_response",
     R"({"model":"m","messages":[],"include_native_response":null})",
     "invalid type: null, expected a boolean" + at(57)},
    {"null_extensions", R"({"model":"m","messages":[],"extensions":null})",
     "invalid type: null, expected a map" + at(44)},
    {"null_tool", R"({"model":"m","messages":[],"tools":[null]})",
     "invalid type: null, expected struct ToolDefinitionV1" + at(40)},
    {"tool_missing_name_first", R"({"model":"m","messages":[],"tools":[{}]})",
     "missing field `name`" + at(38)},
    {"tool_missing_parameters", R"({"model":"m","messages":[],"tools":[{"name":"f"}]})",
     "missing field `parameters`" + at(48)},
    {"thinking_missing_enabled", R"({"model":"m","messages":[],"thinking":{"budget_tokens":1}})",
     "missing field `enabled`" + at(57)},
    {"thinking_budget_negative",
     R"({"model":"m","messages":[],"thinking":{"enabled":true,"budget_tokens":-1}})",
     "invalid value: integer `-1`, expected u64" + at(72)},
    {"metadata_member_number", R"({"model":"m","messages":[],"metadata":{"run_id":5}})",
     "invalid type: integer `5`, expected a string" + at(49)},
    {"stop_element", R"({"model":"m","messages":[],"stop":["a",1]})",
     "invalid type: integer `1`, expected a string" + at(40)},
    {"stop_string", R"({"model":"m","messages":[],"stop":"a"})",
     "invalid type: string \"a\", expected a sequence" + at(37)},
    {"extensions_array", R"({"model":"m","messages":[],"extensions":[]})",
     "invalid type: sequence, expected a map" + at(42)},
    {"messages_object", R"({"model":"m","messages":{}})",
     "invalid type: map, expected a sequence" + at(26)},
    {"unknown_member_still_well_formed", R"({"model":"m","messages":[],"x":[1,]})",
     "trailing comma" + at(35)},
};

// The name generator uses each case's name, so names must be unique valid test identifiers.
INSTANTIATE_TEST_SUITE_P(Chat, ChatRequestFails, testing::ValuesIn(fail_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Number classes against the unsigned, signed and floating-point members. Each
// expectation is "=" and the value read, or the error without its position.

struct NumberCase {
  const char* name;
  std::string_view input;
  std::string u64;  // max_output_tokens (budget_tokens reads the same way)
  std::string i64;  // seed
  std::string f64;  // temperature
};

class ChatRequestNumbers : public testing::TestWithParam<NumberCase> {};

// Sets exactly one numeric member, so on success only that member adds digits after "=". The
// number is the last thing before the final brace, which is why its error column is text.size() -
// 1.
std::string read_number(std::string_view member, std::string_view input) {
  const std::string text =
      R"({"model":"m","messages":[],")" + std::string(member) + "\":" + std::string(input) + "}";
  auto request = chat::deserialize_chat_request(text);
  if (!request) {
    // Every number error points just past the number.
    EXPECT_EQ(request.error().column, text.size() - 1);
    return request.error().message;
  }
  std::string out = "=";
  if (request->max_output_tokens) out += std::to_string(*request->max_output_tokens);
  if (request->seed) out += std::to_string(*request->seed);
  // write_double appends to out and writes whole values with ".0", as in "=1000.0".
  if (request->temperature) json::write_double(*request->temperature, out);
  return out;
}

TEST_P(ChatRequestNumbers, ClassAndRange) {
  const NumberCase& c = GetParam();
  EXPECT_EQ(read_number("max_output_tokens", c.input), c.u64);
  EXPECT_EQ(read_number("seed", c.input), c.i64);
  EXPECT_EQ(read_number("temperature", c.input), c.f64);
  // The thinking budget is the other unsigned member.
  auto budget = chat::deserialize_chat_request(
      R"({"model":"m","messages":[],"thinking":{"enabled":true,"budget_tokens":)" +
      std::string(c.input) + "}}");
  // budget_tokens is expected to accept and reject exactly as max_output_tokens does, so the u64
  // column serves for both.
  if (c.u64.starts_with("=")) {
    ASSERT_TRUE(budget);
    EXPECT_EQ("=" + std::to_string(*budget->thinking->budget_tokens), c.u64);
  } else {
    EXPECT_EQ(budget.error().message, c.u64);
  }
}

// A literal with a fraction or exponent, or -0, counts as floating point. An integer literal
// outside the range from the i64 minimum to the u64 maximum also becomes floating point:
// "-9223372036854775809" is read as -9223372036854775808.0, so both integer members report a
// float, not an out-of-range integer. The f64 member takes every number, rounding where needed:
// 18446744073709551615 becomes 18446744073709551616.0. Strings and booleans fail for every member.
const NumberCase number_cases[] = {
    {"zero", "0", "=0", "=0", "=0.0"},
    {"minus_one", "-1", "invalid value: integer `-1`, expected u64", "=-1", "=-1.0"},
    {"fraction", "1.5", "invalid type: floating point `1.5`, expected u64",
     "invalid type: floating point `1.5`, expected i64", "=1.5"},
    {"exponent", "1e3", "invalid type: floating point `1000.0`, expected u64",
     "invalid type: floating point `1000.0`, expected i64", "=1000.0"},
    {"minus_zero", "-0", "invalid type: floating point `-0.0`, expected u64",
     "invalid type: floating point `-0.0`, expected i64", "=-0.0"},
    {"u64_max", "18446744073709551615", "=18446744073709551615",
     "invalid value: integer `18446744073709551615`, expected i64", "=18446744073709551616.0"},
    {"two_to_64", "18446744073709551616",
     "invalid type: floating point `18446744073709551616.0`, expected u64",
     "invalid type: floating point `18446744073709551616.0`, expected i64",
     "=18446744073709551616.0"},
    {"two_to_63", "9223372036854775808", "=9223372036854775808",
     "invalid value: integer `9223372036854775808`, expected i64", "=9223372036854775808.0"},
    {"i64_max", "9223372036854775807", "=9223372036854775807", "=9223372036854775807",
     "=9223372036854775808.0"},
    {"minus_two_to_63", "-9223372036854775808",
     "invalid value: integer `-9223372036854775808`, expected u64", "=-9223372036854775808",
     "=-9223372036854775808.0"},
    {"below_i64", "-9223372036854775809",
     "invalid type: floating point `-9223372036854775808.0`, expected u64",
     "invalid type: floating point `-9223372036854775808.0`, expected i64",
     "=-9223372036854775808.0"},
    {"string", R"("1")", "invalid type: string \"1\", expected u64",
     "invalid type: string \"1\", expected i64", "invalid type: string \"1\", expected f64"},
    {"boolean", "true", "invalid type: boolean `true`, expected u64",
     "invalid type: boolean `true`, expected i64", "invalid type: boolean `true`, expected f64"},
};

// Case names become test names, so they must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(Chat, ChatRequestNumbers, testing::ValuesIn(number_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Depth: the request is the first open container.

TEST(ChatRequestDepth, DeclaredMembersCountUnknownOnesAreSkipped) {
  // The request object itself is the first open container in every case.
  const std::string head = R"({"model":"m","messages":[],)";
  struct Case {
    const char* name;
    std::string member;
    std::string expected;  // "read" or the message without position
  };
  // The limit is 127 open containers. response_format: 1 for the request plus nested(126) reads,
  // and nested(127) fails. extensions: the request and the map add 2, so 125 is the most. tool
  // parameters: the request, the tools array and the tool object add 3, so 124 is the most.
  // Unknown members are skipped without counting depth, even at a million levels, but they must
  // still be balanced. A million unclosed brackets fail as expected value there and as recursion
  // limit under response_format.
  const Case cases[] = {
      {"response_format_127_open", R"("response_format":)" + nested(126), "read"},
      {"response_format_128_open", R"("response_format":)" + nested(127),
       "recursion limit exceeded"},
      {"extensions_127_open", R"("extensions":{"e":)" + nested(125) + "}", "read"},
      {"extensions_128_open", R"("extensions":{"e":)" + nested(126) + "}",
       "recursion limit exceeded"},
      {"tool_parameters_127_open", R"("tools":[{"name":"f","parameters":)" + nested(124) + "}]",
       "read"},
      {"tool_parameters_128_open", R"("tools":[{"name":"f","parameters":)" + nested(125) + "}]",
       "recursion limit exceeded"},
      {"unknown_200", R"("x":)" + nested(200), "read"},
      {"unknown_million", R"("x":)" + nested(1'000'000), "read"},
      {"unknown_in_tool_definition",
       R"("tools":[{"name":"f","parameters":1,"x":)" + nested(10'000) + "}]", "read"},
      {"unknown_unbalanced", R"("x":)" + std::string(1'000'000, '['), "expected value"},
      {"response_format_hostile", R"("response_format":)" + std::string(1'000'000, '['),
       "recursion limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = chat::deserialize_chat_request(head + c.member + "}");
    EXPECT_EQ(request ? std::string("read") : request.error().message, c.expected);
  }
  // Arrays open at the top count the same way.
  EXPECT_TRUE(
      chat::deserialize_chat_request(R"(["1","m",[],[],null,null,null,null,)" + nested(126) + "]"));
  EXPECT_EQ(
      chat::deserialize_chat_request(R"(["1","m",[],[],null,null,null,null,)" + nested(127) + "]")
          .error()
          .message,
      "recursion limit exceeded");
}

// ---------------------------------------------------------------------------
// Validation.

chat::ChatRequestV1 with_messages(std::vector<chat::ChatMessageV1> messages) {
  return chat::ChatRequestV1{.model = "m", .messages = std::move(messages)};
}

// Checks run in a fixed order: schema version, then model, then each message in turn, and the
// first failure is the result. The version must be exactly "1", with no trimming. A model made
// only of white space, Unicode spaces included, counts as empty, but the zero-width space U+200B
// is not white space and passes. Only tool_call_id on tool messages and name on function messages
// are checked among message fields.
TEST(ChatRequestValidate, FirstFailureInOrder) {
  using M = chat::ChatMessageV1;
  const chat::MessageContent c{"x"};
  const M bad_tool{M::Tool{c, "\t"}};
  const M bad_function{M::Function{c, " "}};
  struct Case {
    const char* name;
    chat::ChatRequestV1 request;
    std::string expected;  // empty: passes
  };
  // Sets schema_version after construction, so the given model is kept alongside the chosen
  // version.
  auto version = [](std::string v, std::string model) {
    chat::ChatRequestV1 r{.model = std::move(model)};
    r.schema_version = std::move(v);
    return r;
  };
  // Defaults to no messages, so only the model is under test unless messages are passed.
  auto model = [&](std::string m, std::vector<M> messages = {}) {
    chat::ChatRequestV1 r = with_messages(std::move(messages));
    r.model = std::move(m);
    return r;
  };
  const Case cases[] = {
      {"minimal", model("m"), ""},
      {"version_with_fraction", version("1.0", "m"), "unsupported chat schema version: 1.0"},
      {"version_not_trimmed", version(" 1", "m"), "unsupported chat schema version:  1"},
      {"version_empty", version("", "m"), "unsupported chat schema version: "},
      {"version_before_model", version("2", " "), "unsupported chat schema version: 2"},
      {"model_empty", model(""), "model must not be empty"},
      {"model_ideographic_space", model("\u3000"), "model must not be empty"},
      {"model_mixed_white_space", model("\t\u00a0\u2028 \u205f"), "model must not be empty"},
      {"model_zero_width_space_passes", model("\u200b"), ""},
      {"model_before_messages", model(" ", {bad_tool}), "model must not be empty"},
      {"tool_call_id_tab", model("m", {bad_tool}),
       "tool message requires a non-empty tool_call_id"},
      {"tool_call_id_ideographic", model("m", {M{M::Tool{c, "\u3000"}}}),
       "tool message requires a non-empty tool_call_id"},
      {"function_name_blank", model("m", {bad_function}),
       "function message requires a non-empty name"},
      {"first_bad_message_wins", model("m", {M{M::User{c, {}}}, bad_function, bad_tool}),
       "function message requires a non-empty name"},
      {"other_roles_not_examined",
       model("m", {M{M::User{c, "  "}}, M{M::Assistant{{}, " ", {}, {}}}, M{M::Tool{c, "id"}}}),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy lets the loop confirm that validate leaves the request unchanged.
    const chat::ChatRequestV1 before = c.request;
    auto result = chat::validate(c.request);
    EXPECT_EQ(result ? std::string() : result.error(), c.expected);
    EXPECT_EQ(c.request, before);
  }
}

TEST(ChatRequestValidate, ReadThenValidate) {
  // A blank tool_call_id passes the reader and fails validation.
  auto request = chat::deserialize_chat_request(
      R"({"model":"m","messages":[{"role":"tool","content":"1","tool_call_id":" "}]})");
  ASSERT_TRUE(request);
  EXPECT_EQ(chat::validate(*request).error(), "tool message requires a non-empty tool_call_id");
}

// ---------------------------------------------------------------------------

TEST(SanitizeAffinityValue, ReplacesControlCharactersOnly) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", ""},
      {"a\tb", "a-b"},
      {std::string_view("a\0b", 3), "a-b"},
      {"\x1f\x7f", "--"},
      {"\u0085\u009f", "--"},  // C1 controls are two bytes each, one "-" each
      {"\u00a0\u00e9", "\u00a0\u00e9"},
      {"sess\u2028\U0001F600 id", "sess\u2028\U0001F600 id"},
      {"\xff"
       "a\xc3",
       "\uFFFD"
       "a\uFFFD"},
  };
  for (const Case& c : cases) {
    // PrintToString shows embedded NULs and raw bytes readably in the trace.
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(chat::sanitize_affinity_value(c.input), c.expected);
  }
}

TEST(ComponentValues, ToolDefinitionAndMetadata) {
  // Absent description and strict are left out, but parameters is always written, as null when it
  // holds a null value.
  EXPECT_EQ(written(chat::serialize(chat::ToolDefinitionV1{"f", {}, json::Value(), {}})),
            R"({"name":"f","parameters":null})");
  // Member names come out in sorted order, nested objects included, whatever order they were given
  // in.
  EXPECT_EQ(written(chat::serialize(
                chat::ToolDefinitionV1{"f", "d", *json::parse(R"({"b":1,"a":2})"), false})),
            R"({"description":"d","name":"f","parameters":{"a":2,"b":1},"strict":false})");
  // Metadata with nothing set writes an empty object rather than listing null members.
  EXPECT_EQ(written(chat::serialize(chat::RequestMetadataV1{})), "{}");
  EXPECT_EQ(
      written(chat::serialize(chat::RequestMetadataV1{.session_id = "s", .trace_context = "t"})),
      R"({"session_id":"s","trace_context":"t"})");
}

}  // namespace

/*
 * Tests for writing chat responses, usage, stream events and provider errors as JSON text. Each
 * test compares exact strings, which pins member order, which members are left out and how strings
 * are escaped. Usage always writes seven members and adds optional ones only when set.
 * cache_read_observation appears only for coherent status and source pairs. Responses always carry
 * output and usage, and extension and detail maps are written in sorted key order.
 */
#include "core/chat_response.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

namespace chat = velmar_core::chat;
namespace json = velmar_platform::json;
using velmar_core::cache_read::CacheReadObservation;
using velmar_core::cache_read::CacheReadSource;
using velmar_core::cache_read::CacheReadStatus;

// serialize appends to out, which starts empty here, so the result is the usage object alone.
std::string written(const chat::UsageV2& usage) {
  std::string out;
  chat::serialize(usage, out);
  return out;
}

// The seven members are always written. With defaults they hold zero counts, "unavailable"
// completeness, "provider_reported" basis and one attempt.
constexpr std::string_view minimal_usage =
    R"({"tokens_in":0,"tokens_out":0,"cache_creation_tokens":0,"cache_read_tokens":0,)"
    R"("completeness":"unavailable","basis":"provider_reported","attempts":1})";

TEST(UsageWrite, MinimalHasSevenMembers) {
  EXPECT_EQ(written(chat::UsageV2{}), minimal_usage);
}

// Every optional member set shows the fixed write order. It also shows that the u64 and u32 maxima
// are written exactly and that the quote in upstream_request_id is escaped.
TEST(UsageWrite, FullInMemberOrder) {
  constexpr auto max64 = std::numeric_limits<std::uint64_t>::max();
  const chat::UsageV2 usage{
      .tokens_in = max64,
      .tokens_out = 2,
      .cache_creation_tokens = 3,
      .cache_read_tokens = 4,
      .cache_read_observation =
          CacheReadObservation{CacheReadStatus::Reported, CacheReadSource::OriginUsage},
      .audio_input_tokens = 5,
      .audio_output_tokens = 6,
      .reasoning_tokens = 7,
      .reasoning_included = false,
      .accepted_prediction_tokens = 8,
      .rejected_prediction_tokens = 9,
      .completeness = chat::UsageCompleteness::Final,
      .basis = chat::UsageBasis::Estimated,
      .attempts = std::numeric_limits<std::uint32_t>::max(),
      .outcome = "success",
      .upstream_request_id = "req\"1",
      .duration_ms = 10,
      .duration_source = chat::LatencySource::Origin,
      .time_to_first_token_ms = 11,
      .time_to_first_token_source = chat::LatencySource::Boundary,
  };
  EXPECT_EQ(
      written(usage),
      R"({"tokens_in":18446744073709551615,"tokens_out":2,"cache_creation_tokens":3,)"
      R"("cache_read_tokens":4,"cache_read_observation":{"status":"reported","source":"origin_usage"},)"
      R"("audio_input_tokens":5,"audio_output_tokens":6,"reasoning_tokens":7,)"
      R"("reasoning_included":false,"accepted_prediction_tokens":8,"rejected_prediction_tokens":9,)"
      R"("completeness":"final","basis":"estimated","attempts":4294967295,"outcome":"success",)"
      R"("upstream_request_id":"req\"1","duration_ms":10,"duration_source":"origin",)"
      R"("time_to_first_token_ms":11,"time_to_first_token_source":"boundary"})");
}

// A pair is coherent when OriginUsage comes with any status but Unsupported, CallerSupplied only
// with Reported, or ExplicitCapability only with Unsupported. An incoherent pair is dropped,
// leaving the minimal usage text.
TEST(UsageWrite, OnlyCoherentObservationsAreWritten) {
  struct Case {
    CacheReadSource source;
    CacheReadStatus status;
    bool written;
  };
  const Case cases[] = {
      {CacheReadSource::OriginUsage, CacheReadStatus::Reported, true},
      {CacheReadSource::OriginUsage, CacheReadStatus::Absent, true},
      {CacheReadSource::OriginUsage, CacheReadStatus::Malformed, true},
      {CacheReadSource::OriginUsage, CacheReadStatus::Unsupported, false},
      {CacheReadSource::CallerSupplied, CacheReadStatus::Reported, true},
      {CacheReadSource::CallerSupplied, CacheReadStatus::Absent, false},
      {CacheReadSource::ExplicitCapability, CacheReadStatus::Unsupported, true},
      {CacheReadSource::ExplicitCapability, CacheReadStatus::Reported, false},
  };
  for (const Case& c : cases) {
    const chat::UsageV2 usage{.cache_read_observation = CacheReadObservation{c.status, c.source}};
    // A written observation sits between cache_read_tokens and completeness, with name giving the
    // wire spelling of each enum.
    const std::string expected =
        c.written
            ? R"({"tokens_in":0,"tokens_out":0,"cache_creation_tokens":0,"cache_read_tokens":0,)"
              R"("cache_read_observation":{"status":")" +
                  std::string(name(c.status)) + R"(","source":")" + std::string(name(c.source)) +
                  R"("},"completeness":"unavailable","basis":"provider_reported","attempts":1})"
            : std::string(minimal_usage);
    SCOPED_TRACE(expected);
    EXPECT_EQ(written(usage), expected);
  }
}

// ---------------------------------------------------------------------------

TEST(ResponseWrite, EmptyOutputAlwaysWritesUsage) {
  // Even with no output members set, output is written as {} and usage in full. Absent id and
  // finish_reason are left out.
  EXPECT_EQ(chat::to_json(chat::ChatResponseV1{.model = "m"}),
            R"({"schema_version":"1","model":"m","output":{},"usage":)" +
                std::string(minimal_usage) + "}");
}

// Non-ASCII text is written as raw UTF-8 while the newline is escaped. Tool call arguments are a
// string and come out escaped. Extensions sort by byte order, so "B" precedes lowercase keys, and
// a null extension is kept.
TEST(ResponseWrite, FullResponse) {
  chat::ChatResponseV1 response{
      .id = "r1",
      .model = "m",
      .output = {.content = chat::MessageContent{"hi \u00e9\n"},
                 .tool_calls = {{"c1", "f", R"({"x":1})", {}}},
                 .refusal = "no"},
      .finish_reason = chat::FinishReasonV1::ToolCalls,
      .usage = {.tokens_in = 1},
  };
  response.extensions.emplace("openai_chat_completions", *json::parse(R"({"z":1,"a":[2]})"));
  response.extensions.emplace("B", json::Value("upper first"));
  response.extensions.emplace("reasoning", json::Value());
  EXPECT_EQ(chat::to_json(response),
            R"({"schema_version":"1","id":"r1","model":"m","output":{"content":"hi )"
            "\u00e9"
            R"(\n","tool_calls":[{"id":"c1","name":"f","arguments":"{\"x\":1}"}],"refusal":"no"},)"
            R"("finish_reason":"tool_calls","usage":{"tokens_in":1,"tokens_out":0,)"
            R"("cache_creation_tokens":0,"cache_read_tokens":0,"completeness":"unavailable",)"
            R"("basis":"provider_reported","attempts":1},"extensions":{"B":"upper first",)"
            R"("openai_chat_completions":{"a":[2],"z":1},"reasoning":null}})");
}

// Content made of parts is written as an array of typed objects, each with its type first.
TEST(ResponseWrite, OutputWithParts) {
  const chat::AssistantOutputV1 output{
      .content =
          chat::MessageContent{std::vector<chat::ContentPart>{{chat::ContentPart::Text{"a"}}}}};
  std::string out;
  chat::serialize(output, out);
  EXPECT_EQ(out, R"({"content":[{"type":"text","text":"a"}]})");
}

// ---------------------------------------------------------------------------

TEST(StreamEventWrite, EveryVariantTagFirst) {
  using E = chat::ChatStreamEventV1;
  // Shared by the error event case, which nests this value under "error".
  chat::ProviderErrorV1 error{.code = "timeout",
                              .message = "timed out after 30s",
                              .retryable = true,
                              .http_status = 504,
                              .provider = "openai"};
  struct Case {
    const char* name;
    E event;
    std::string_view expected;
  };
  const Case cases[] = {
      {"response_start_without_id",
       {E::ResponseStart{{}, "m"}},
       R"({"event":"response_start","id":null,"model":"m"})"},
      {"response_start",
       {E::ResponseStart{"r1", "m"}},
       R"({"event":"response_start","id":"r1","model":"m"})"},
      {"text_delta",
       {E::TextDelta{std::string("a\0\x1f\"\\", 5)}},
       R"({"event":"text_delta","delta":"a\u0000\u001f\"\\"})"},
      {"reasoning_delta",
       {E::ReasoningDelta{"think"}},
       R"({"event":"reasoning_delta","delta":"think"})"},
      {"refusal_delta", {E::RefusalDelta{"no"}}, R"({"event":"refusal_delta","delta":"no"})"},
      {"tool_call_start",
       {E::ToolCallStart{4294967295U, "c1", "f"}},
       R"({"event":"tool_call_start","index":4294967295,"id":"c1","name":"f"})"},
      {"tool_call_arguments_delta",
       {E::ToolCallArgumentsDelta{0, R"({"x":)"}},
       R"({"event":"tool_call_arguments_delta","index":0,"delta":"{\"x\":"})"},
      {"tool_call_end", {E::ToolCallEnd{2}}, R"({"event":"tool_call_end","index":2})"},
      {"usage",
       {E::Usage{{.tokens_out = 3, .completeness = chat::UsageCompleteness::Partial}}},
       R"({"event":"usage","usage":{"tokens_in":0,"tokens_out":3,"cache_creation_tokens":0,)"
       R"("cache_read_tokens":0,"completeness":"partial","basis":"provider_reported","attempts":1}})"},
      {"finish",
       {E::Finish{chat::FinishReasonV1::Length}},
       R"({"event":"finish","reason":"length"})"},
      {"error",
       {E::Error{error}},
       R"({"event":"error","error":{"code":"timeout","message":"timed out after 30s",)"
       R"("retryable":true,"http_status":504,"provider":"openai"}})"},
  };
  for (const Case& c : cases) {
    // Names the failing event variant in the output.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chat::to_json(c.event), c.expected);
  }
}

TEST(ProviderErrorWrite, AbsentAndEmptyMembersLeftOut) {
  // Absent http_status, provider and request_id and empty details are left out, while retryable is
  // always written.
  EXPECT_EQ(chat::to_json(
                chat::ProviderErrorV1{.code = "transport_error", .message = "transport error: x"}),
            R"({"code":"transport_error","message":"transport error: x","retryable":false})");
  // Details sort by key ("a" before "upstream_body"). The tab is escaped, é stays raw, and the
  // nested JSON string is escaped as plain text.
  chat::ProviderErrorV1 full{.code = "upstream_error",
                             .message = "upstream status 500: \u00e9\t",
                             .retryable = true,
                             .http_status = 65535,
                             .provider = "p",
                             .request_id = "rid"};
  full.details.emplace("upstream_body", json::Value("{\"e\":1}"));
  full.details.emplace("a", json::Value::from_i64(-1));
  EXPECT_EQ(chat::to_json(full),
            R"({"code":"upstream_error","message":"upstream status 500: )"
            "\u00e9"
            R"(\t","retryable":true,"http_status":65535,"provider":"p","request_id":"rid",)"
            R"("details":{"a":-1,"upstream_body":"{\"e\":1}"}})");
}

}  // namespace

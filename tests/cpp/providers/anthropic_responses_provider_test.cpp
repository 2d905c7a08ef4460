/*
 * Tests the typed Anthropic and OpenAI Responses chat codecs. Most tests script a reply on a fake
 * transport, call the codec, and then check two things: the decoded response and the request body
 * the transport recorded. The Codex profile answers a buffered `complete` by opening one streaming
 * request and folding its server-sent events into a single response. The last two tests go through
 * a runtime handle and the real transports, against a loopback server that sends each SSE frame as
 * its own chunk. Together they show which requests are refused before anything is sent and how
 * usage, attempts and outcome reach the response.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cache_read.hpp"
#include "core/chat_request.hpp"
#include "core/chat_response.hpp"
#include "core/usage.hpp"
#include "platform/json.hpp"
#include "providers/anthropic_typed.hpp"
#include "providers/openai_responses_typed.hpp"
#include "providers/runtime.hpp"
#include "tests/cpp/support/block_on.hpp"
#include "tests/cpp/support/codec_text.hpp"
#include "tests/cpp/support/http_server.hpp"
#include "tests/cpp/support/json_text.hpp"
#include "tests/cpp/support/scripted_provider.hpp"

namespace {

namespace chat = velmar_core::chat;
namespace cache_read = velmar_core::cache_read;
namespace json = velmar_platform::json;
namespace typed = velmar_providers::typed;
using velmar_core::usage::ParsedUsage;
using velmar_providers::ChunkItem;
using velmar_providers::ProviderError;
using velmar_providers::anthropic_typed::TypedAnthropic;
using velmar_providers::openai_responses_typed::ResponsesProfile;
using velmar_providers::openai_responses_typed::TypedOpenAiResponses;
using velmar_test::block_on;
using velmar_test::closing_chunk;
using velmar_test::data_chunk;
using velmar_test::parsed;
using velmar_test::request_from;
using velmar_test::ScriptedProvider;

// Pairs a scripted transport with a typed codec built on it. Each Stack gets its own fresh
// transport from the member initializer, so `transport->requests()` holds only what this codec
// sent.
struct Stack {
  std::shared_ptr<ScriptedProvider> transport = std::make_shared<ScriptedProvider>();
  std::shared_ptr<const typed::ChatProvider> chat;
};

Stack anthropic_stack() {
  Stack s;
  // The codec shares the stack's transport, so replies pushed on `s.transport` are what this codec
  // receives.
  s.chat = std::make_shared<const TypedAnthropic>(s.transport);
  return s;
}

Stack responses_stack(ResponsesProfile profile) {
  Stack s;
  // Both Responses profiles use the slug "openai"; only `profile` differs between the standard and
  // Codex stacks.
  s.chat = std::make_shared<const TypedOpenAiResponses>("openai", s.transport, profile);
  return s;
}

// The body test below shows `max_output_tokens` encoded as Anthropic's `max_tokens`.
const std::string anthropic_request =
    R"({"model":"claude","max_output_tokens":16,"messages":[{"role":"user","content":"hi"}]})";
// The system message matters: the Codex tests check that it becomes `instructions`, and the Codex
// profile refuses a request without one.
const std::string responses_request =
    R"({"model":"gpt","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hi"}]})";

// Every codec in the table rejects `complete_qualified` with the same invalid_request error. The
// transport records no request, which shows the refusal happens before encoding or sending.
TEST(AnthropicResponsesProviders, QualifiedCompletionIsRefusedBeforeSending) {
  struct Row {
    std::string name;
    Stack stack;
    std::string request;
  };
  std::vector<Row> rows;
  rows.push_back({"anthropic", anthropic_stack(), anthropic_request});
  rows.push_back({"responses", responses_stack(ResponsesProfile::Standard), responses_request});
  rows.push_back({"codex", responses_stack(ResponsesProfile::ChatGptCodex), responses_request});
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = block_on(row.stack.chat->complete_qualified(request_from(row.request), {}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              ProviderError::invalid_request(
                  "qualified buffered usage is unsupported by this typed provider"));
    EXPECT_TRUE(row.stack.transport->requests().empty());
  }
}

TEST(AnthropicResponsesProviders, AnthropicCompletionKeepsReasoningWhenTheNativeAnswerIsDropped) {
  Stack s = anthropic_stack();
  // The third argument of `push_body` becomes `usage.attempts` in the response (2 here).
  s.transport->push_body(
      parsed(R"({"id":"msg","model":"claude-x","stop_reason":"end_turn","content":[
                 {"type":"thinking","thinking":"why"},{"type":"text","text":"ok"}]})"),
      ParsedUsage{.tokens_in = 3, .tokens_out = 1}, 2);
  chat::ChatRequestV1 request = request_from(anthropic_request);
  // With the native response off, the "anthropic" extension is absent, yet the thinking block
  // still surfaces as the "reasoning" extension.
  request.include_native_response = false;
  // An extension for another provider family; the exact body checked below shows it is not
  // forwarded.
  request.extensions.emplace("openai", json::Value("other family"));
  auto response = block_on(s.chat->complete(std::move(request), {}));
  ASSERT_TRUE(response.has_value()) << response.error().display();
  EXPECT_EQ(response->extensions.count("anthropic"), 0U);
  EXPECT_EQ(response->extensions.at("reasoning"), json::Value("why"));
  EXPECT_EQ(response->usage.attempts, 2U);
  EXPECT_EQ(response->usage.outcome, "success");
  ASSERT_EQ(s.transport->requests().size(), 1U);
  // `to_string` emits keys in sorted order. The plain string content "hi" is expanded into a
  // one-element text-block array.
  EXPECT_EQ(
      json::to_string(s.transport->requests()[0].body),
      R"({"max_tokens":16,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude"})");
}

// A status of "incomplete" becomes `usage.outcome` even though the call succeeds. The body names
// no model, so the response falls back to the requested "gpt". The top-level native extension is
// dropped with the native response, while each tool call keeps its own "openai_responses"
// extension.
TEST(AnthropicResponsesProviders, ResponsesCompletionKeepsItsOutcome) {
  Stack s = responses_stack(ResponsesProfile::Standard);
  s.transport->push_body(
      parsed(R"({"id":"r","status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},
                 "output":[{"type":"function_call","call_id":"c","name":"f","arguments":"{}"}]})"),
      ParsedUsage{}, 2);
  chat::ChatRequestV1 request = request_from(responses_request);
  request.include_native_response = false;
  auto response = block_on(s.chat->complete(std::move(request), {}));
  ASSERT_TRUE(response.has_value()) << response.error().display();
  EXPECT_EQ(response->usage.outcome, "incomplete");
  EXPECT_EQ(response->usage.attempts, 2U);
  EXPECT_EQ(response->model, "gpt");
  EXPECT_EQ(response->extensions.count("openai_responses"), 0U);
  ASSERT_EQ(response->output.tool_calls.size(), 1U);
  EXPECT_EQ(response->output.tool_calls[0].extensions.count("openai_responses"), 1U);
}

TEST(AnthropicResponsesProviders, ResponsesEncoderIsTheOnlyValidation) {
  Stack s = responses_stack(ResponsesProfile::Standard);
  // A model of a single space counts as empty. The encoder rejects it and nothing reaches the
  // transport.
  auto response =
      block_on(s.chat->complete(request_from(R"({"model":" ","messages":[],"stop":[]})"), {}));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error(), ProviderError::invalid_request("model must not be empty"));
  EXPECT_TRUE(s.transport->requests().empty());
}

// A scripted SSE chunk marked with an origin-reported cache-read status; the aggregate tests check
// that this status carries into the response usage.
ChunkItem frame(std::string bytes, std::uint32_t attempts = 2) {
  velmar_providers::StreamChunk chunk = data_chunk(std::move(bytes), attempts);
  chunk.cache_read = cache_read::origin(cache_read::CacheReadStatus::Reported);
  return chunk;
}

// The events are split across two frames: the second holds delta "b", the tool call at
// output_index 1 and its two argument deltas "{" and "}". Folding gives content "ab" and arguments
// "{}". The finish reason is tool_calls even though the stream ends with status "completed",
// because a call was made. Token counts come from the closing chunk's facts (4 in, 2 out).
TEST(AnthropicResponsesProviders, CodexCompletionFoldsAStream) {
  Stack s = responses_stack(ResponsesProfile::ChatGptCodex);
  const ParsedUsage facts{.tokens_in = 4, .tokens_out = 2};
  s.transport->push_stream(std::vector<ChunkItem>{
      frame(R"(data: {"type":"response.created","response":{"id":"r","model":"m"}})"
            "\n\n"
            R"(data: {"type":"response.output_text.delta","delta":"a"})"
            "\n\n"),
      frame(
          R"(data: {"type":"response.output_text.delta","delta":"b"})"
          "\n\n"
          R"(data: {"type":"response.output_item.added","output_index":1,)"
          R"("item":{"type":"function_call","call_id":"c1","name":"f"}})"
          "\n\n"
          R"(data: {"type":"response.function_call_arguments.delta","output_index":1,"delta":"{"})"
          "\n\n"
          R"(data: {"type":"response.function_call_arguments.delta","output_index":1,"delta":"}"})"
          "\n\n"
          R"(data: {"type":"response.completed","response":{"status":"completed"}})"
          "\n\n"),
      closing_chunk(facts, 2),
  });
  chat::ChatRequestV1 request = request_from(responses_request);
  request.include_native_response = false;
  auto response = block_on(s.chat->complete(std::move(request), {}));
  ASSERT_TRUE(response.has_value()) << response.error().display();
  // One stream request and no buffered one: a buffered call would have found
  // nothing scripted and failed.
  ASSERT_EQ(s.transport->requests().size(), 1U);
  // The Codex request is sent with `stream: true`, and the system message is moved into
  // `instructions`.
  EXPECT_EQ(*s.transport->requests()[0].body.find("stream"), json::Value(true));
  EXPECT_EQ(*s.transport->requests()[0].body.find("instructions"), json::Value("Be brief."));
  // Both sides go through `parsed` before being printed, so key order and spacing in the expected
  // literal do not matter.
  EXPECT_EQ(json::to_string(parsed(chat::to_json(*response))),
            json::to_string(parsed(R"({"schema_version":"1","id":"r","model":"m",
              "output":{"content":"ab","tool_calls":[{"id":"c1","name":"f","arguments":"{}"}]},
              "finish_reason":"tool_calls",
              "usage":{"tokens_in":4,"tokens_out":2,"cache_creation_tokens":0,"cache_read_tokens":0,
                "cache_read_observation":{"status":"reported","source":"origin_usage"},
                "completeness":"final","basis":"provider_reported","attempts":2,"outcome":"success"},
              "extensions":{"openai_responses":{"transport":"chatgpt_codex_stream_aggregate"}}})")));
}

// A Codex stream that names no model and reports no usage still says which
// model was asked for and that one attempt (here two) was made.
TEST(AnthropicResponsesProviders, CodexAggregateWithoutStartOrUsage) {
  Stack s = responses_stack(ResponsesProfile::ChatGptCodex);
  s.transport->push_stream(std::vector<ChunkItem>{
      frame(R"(data: {"type":"response.reasoning_summary_text.delta","delta":"x"})"
            "\n\n"),
      closing_chunk(std::nullopt, 2)});
  // The stream holds only a reasoning-summary delta, so there is no start event, no finish and no
  // usage. The result is model "gpt" from the request, completeness Unavailable and finish reason
  // Unknown.
  auto response = block_on(s.chat->complete(request_from(responses_request), {}));
  ASSERT_TRUE(response.has_value()) << response.error().display();
  EXPECT_EQ(response->model, "gpt");
  EXPECT_EQ(response->usage.completeness, chat::UsageCompleteness::Unavailable);
  EXPECT_EQ(response->usage.attempts, 2U);
  EXPECT_EQ(response->usage.cache_read_observation,
            cache_read::origin(cache_read::CacheReadStatus::Reported));
  EXPECT_EQ(response->finish_reason, chat::FinishReasonV1::Unknown);
}

// Three ways a Codex completion fails. The first is a transport error after partial text, which
// replaces the whole answer. The second is a refused stream open. The third is a request with no
// system message, rejected before sending.
TEST(AnthropicResponsesProviders, CodexCompletionFailsWithTheStreamsError) {
  Stack s = responses_stack(ResponsesProfile::ChatGptCodex);
  s.transport->push_stream(std::vector<ChunkItem>{
      frame(R"(data: {"type":"response.output_text.delta","delta":"partial"})"
            "\n\n"),
      std::unexpected(ProviderError::transport_failure("connection reset"))});
  auto response = block_on(s.chat->complete(request_from(responses_request), {}));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error(), ProviderError::transport_failure("connection reset"));

  // Pushing an error instead of chunks scripts a stream whose opening fails.
  s.transport->push_stream(ProviderError::rate_limited());
  auto refused = block_on(s.chat->complete(request_from(responses_request), {}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ProviderError::rate_limited());

  auto invalid = block_on(s.chat->complete(request_from(R"({"model":"gpt","messages":[]})"), {}));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(),
            ProviderError::invalid_request(
                "ChatGPT Codex Responses requires a non-empty developer or system instruction"));
  // Only the first two calls reached the transport; the instruction check stopped the third.
  EXPECT_EQ(s.transport->requests().size(), 2U);
}

TEST(AnthropicResponsesProviders, RuntimeConstructorsBuildTheirCodecs) {
  // Port 1 on loopback is never contacted; building a handle makes no request.
  auto anthropic = typed::ProviderRuntime::anthropic("http://127.0.0.1:1", "k", true, {});
  ASSERT_TRUE(anthropic.has_value());
  EXPECT_EQ(anthropic->slug(), "anthropic");
  EXPECT_NE(dynamic_cast<const TypedAnthropic*>(anthropic->chat_provider().get()), nullptr);

  struct Row {
    typed::HandleResult handle;
    ResponsesProfile profile;
  };
  Row rows[] = {
      {typed::ProviderRuntime::openai_responses("My-Slug", "http://127.0.0.1:1", "t", {}),
       ResponsesProfile::Standard},
      {typed::ProviderRuntime::chatgpt_responses("My-Slug", "http://127.0.0.1:1", "t", {}),
       ResponsesProfile::ChatGptCodex},
  };
  for (Row& row : rows) {
    ASSERT_TRUE(row.handle.has_value());
    // Unlike the fixed "anthropic" slug, the Responses constructors keep the slug exactly as
    // given, letter case included.
    EXPECT_EQ(row.handle->slug(), "My-Slug");
    const auto* codec =
        dynamic_cast<const TypedOpenAiResponses*>(row.handle->chat_provider().get());
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->profile(), row.profile);
  }
}

// ---------------------------------------------------------------------------
// Through a handle and the real transports, against a loopback server.

velmar_platform::rt::Task<std::vector<typed::EventItem>> drain(typed::EventStreamPtr stream) {
  // Collects every item until `next()` yields an empty optional. Error items are stored like any
  // other item rather than ending the loop.
  std::vector<typed::EventItem> items;
  while (true) {
    auto item = co_await stream->next();
    if (!item) break;
    items.push_back(std::move(*item));
  }
  co_return items;
}

// Sends each frame as its own chunk, 10 ms apart, so the decoder sees the bytes in several pieces.
velmar_test::Reply event_stream(std::vector<std::string> frames) {
  velmar_test::Reply reply;
  reply.headers = {{"content-type", "text/event-stream"}};
  reply.framing = velmar_test::Framing::chunked;
  for (std::string& bytes : frames) {
    reply.frames.push_back({std::move(bytes), std::chrono::milliseconds(10)});
  }
  return reply;
}

// message_start carries 10 input and 1 output tokens, and message_delta later reports 15 output
// tokens. The final usage must combine 10 from the first event with 15 from the second.
TEST(AnthropicResponsesEndToEnd, AnthropicStreamWithSniffedUsage) {
  velmar_test::ScriptedServer server;
  server.on_request([](const velmar_test::RecordedRequest&) {
    return event_stream({
        "event: message_start\n"
        R"(data: {"type":"message_start","message":{"id":"msg_1","model":"claude-x","usage":{"input_tokens":10,"output_tokens":1}}})"
        "\n\n",
        R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})"
        "\n\n",
        R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":15}})"
        "\n\n"
        R"(data: {"type":"message_stop"})"
        "\n\n",
    });
  });
  auto handle = typed::ProviderRuntime::anthropic(server.url("/base/"), "key", false, {});
  ASSERT_TRUE(handle.has_value());
  auto opened = block_on(handle->stream_with(request_from(anthropic_request), {}));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  const std::vector<typed::EventItem> items = block_on(drain(std::move(*opened)));

  ASSERT_EQ(server.requests().size(), 1U);
  // The base "/base/" ends in a slash and the target comes out as "/base/v1/messages" with no
  // doubled slash.
  EXPECT_EQ(server.requests()[0].target, "/base/v1/messages");
  EXPECT_EQ(*parsed(server.requests()[0].body).find("stream"), json::Value(true));

  std::vector<std::string> texts;
  std::vector<chat::UsageV2> usages;
  // Usage events are kept as structs for field checks. All other events are rendered to JSON text
  // and compared with the `event_text` helpers.
  for (const typed::EventItem& item : items) {
    ASSERT_TRUE(item.has_value()) << item.error().display();
    if (const auto* u = std::get_if<chat::ChatStreamEventV1::Usage>(&item->value)) {
      usages.push_back(u->usage);
    } else {
      texts.push_back(chat::to_json(*item));
    }
  }
  using namespace velmar_test::event_text;
  EXPECT_EQ(texts, (std::vector<std::string>{start("msg_1", "claude-x"), text("Hi"),
                                             finish(chat::FinishReasonV1::Stop)}));
  // However the frames were cut, the usage ends in one final event with both halves.
  ASSERT_GE(usages.size(), 2U);
  EXPECT_EQ(usages.front().completeness, chat::UsageCompleteness::Partial);
  const chat::UsageV2& last = usages.back();
  EXPECT_EQ(last.completeness, chat::UsageCompleteness::Final);
  EXPECT_EQ(last.tokens_in, 10U);
  EXPECT_EQ(last.tokens_out, 15U);
  EXPECT_EQ(last.outcome, "success");
  EXPECT_EQ(last.duration_source, chat::LatencySource::Boundary);
  // Every usage event before the last must be Partial, so only one Final is ever sent.
  for (std::size_t i = 0; i + 1 < usages.size(); ++i) {
    EXPECT_EQ(usages[i].completeness, chat::UsageCompleteness::Partial);
  }
}

// The buffered `complete_with` of a ChatGPT handle is served by one streaming request. Here the
// usage comes from the `response.completed` event (7 in, 2 out), not from closing facts, and one
// attempt is counted.
TEST(AnthropicResponsesEndToEnd, CodexCompletionIsServedByAStream) {
  velmar_test::ScriptedServer server;
  server.on_request([](const velmar_test::RecordedRequest&) {
    return event_stream({
        R"(data: {"type":"response.created","response":{"id":"resp_1","model":"gpt-x"}})"
        "\n\n"
        R"(data: {"type":"response.output_text.delta","delta":"a"})"
        "\n\n",
        R"(data: {"type":"response.output_text.delta","delta":"b"})"
        "\n\n",
        R"(data: {"type":"response.completed","response":{"status":"completed",)"
        R"("usage":{"input_tokens":7,"output_tokens":2,"input_tokens_details":{"cached_tokens":0}}}})"
        "\n\n",
    });
  });
  auto handle =
      typed::ProviderRuntime::chatgpt_responses("chatgpt", server.url("/base"), "tok", {});
  ASSERT_TRUE(handle.has_value());
  auto response = block_on(handle->complete_with(request_from(responses_request), {}));
  ASSERT_TRUE(response.has_value()) << response.error().display();
  ASSERT_EQ(server.requests().size(), 1U);
  // A base of "/base" with no trailing slash still yields "/base/responses".
  EXPECT_EQ(server.requests()[0].target, "/base/responses");
  const json::Value body = parsed(server.requests()[0].body);
  EXPECT_EQ(*body.find("stream"), json::Value(true));
  EXPECT_EQ(*body.find("instructions"), json::Value("Be brief."));
  EXPECT_EQ(response->id, "resp_1");
  EXPECT_EQ(response->model, "gpt-x");
  EXPECT_EQ(response->output.content, chat::MessageContent{"ab"});
  EXPECT_EQ(response->finish_reason, chat::FinishReasonV1::Stop);
  EXPECT_EQ(response->usage.tokens_in, 7U);
  EXPECT_EQ(response->usage.tokens_out, 2U);
  EXPECT_EQ(response->usage.attempts, 1U);
  EXPECT_EQ(response->usage.outcome, "success");
  EXPECT_EQ(response->usage.duration_source, chat::LatencySource::Boundary);
}

}  // namespace

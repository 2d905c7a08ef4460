// The OpenAI Responses codec as a chat provider, in its standard profile and
// in the ChatGPT Codex one that serves a completion by a stream: over a
// scripted transport, and through a handle and the real transport against a
// loopback server.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/cache_read.hpp"
#include "core/chat_request.hpp"
#include "core/chat_response.hpp"
#include "core/usage.hpp"
#include "platform/json.hpp"
#include "providers/openai_responses_typed.hpp"
#include "providers/runtime.hpp"
#include "tests/cpp/support/block_on.hpp"
#include "tests/cpp/support/codec_stack.hpp"
#include "tests/cpp/support/http_server.hpp"
#include "tests/cpp/support/json_text.hpp"
#include "tests/cpp/support/scripted_provider.hpp"
#include "tests/cpp/support/typed_calls.hpp"

namespace {

namespace chat = velmar_core::chat;
namespace cache_read = velmar_core::cache_read;
namespace json = velmar_platform::json;
namespace typed = velmar_providers::typed;
using velmar_core::usage::ParsedUsage;
using velmar_providers::ChunkItem;
using velmar_providers::ProviderError;
using velmar_providers::openai_responses_typed::ResponsesProfile;
using namespace velmar_test;
using Stack = CodecStack;

// Shared request for most tests. Its system message is expected to become the Codex instructions
// "Be brief.", while the user message stays in input.
const std::string responses_request =
    R"({"model":"gpt","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hi"}]})";

// A buffered response with status incomplete must still parse, and report that status as the usage
// outcome.
TEST(AnthropicResponsesProviders, ResponsesCompletionKeepsItsOutcome) {
  Stack s = responses_stack(ResponsesProfile::Standard);
  // The last argument, 2, is the attempt count that the test later expects to find in
  // usage.attempts.
  s.transport->push_body(
      parsed(R"({"id":"r","status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},
                 "output":[{"type":"function_call","call_id":"c","name":"f","arguments":"{}"}]})"),
      ParsedUsage{}, 2);
  chat::ChatRequestV1 request = request_of(responses_request);
  // With the native response turned off, the response itself carries no openai_responses
  // extension, yet each tool call keeps its own.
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

// The model " " is blank and stop is set. Only the model error is expected, which shows that
// validation runs before the stop check. The empty request list shows that no transport call is
// made.
TEST(AnthropicResponsesProviders, ResponsesEncoderIsTheOnlyValidation) {
  Stack s = responses_stack(ResponsesProfile::Standard);
  auto response =
      block_on(s.chat->complete(request_of(R"({"model":" ","messages":[],"stop":[]})"), {}));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error(), ProviderError::invalid_request("model must not be empty"));
  EXPECT_TRUE(s.transport->requests().empty());
}

// Builds a data chunk whose cache-read status is marked Reported, so that the aggregated
// response's observation can be checked. attempts defaults to 2.
ChunkItem frame(std::string bytes, std::uint32_t attempts = 2) {
  velmar_providers::StreamChunk chunk = data_chunk(std::move(bytes), attempts);
  chunk.cache_read = cache_read::origin(cache_read::CacheReadStatus::Reported);
  return chunk;
}

TEST(AnthropicResponsesProviders, CodexCompletionFoldsAStream) {
  Stack s = responses_stack(ResponsesProfile::ChatGptCodex);
  // Usage arrives only with the closing chunk, after all the data frames.
  const ParsedUsage facts{.tokens_in = 4, .tokens_out = 2};
  // Events are split across two frames at arbitrary boundaries. The call at output_index 1 gets
  // its arguments from the deltas "{" and "}", giving "{}".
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
  chat::ChatRequestV1 request = request_of(responses_request);
  request.include_native_response = false;
  auto response = block_on(s.chat->complete(std::move(request), {}));
  ASSERT_TRUE(response.has_value()) << response.error().display();
  // One stream request and no buffered one: a buffered call would have found
  // nothing scripted and failed.
  ASSERT_EQ(s.transport->requests().size(), 1U);
  EXPECT_EQ(*s.transport->requests()[0].body.find("stream"), json::Value(true));
  EXPECT_EQ(*s.transport->requests()[0].body.find("instructions"), json::Value("Be brief."));
  // Both sides go through parse and to_string so that the comparison does not depend on key order
  // or spacing. finish_reason is tool_calls even though the stream's status was completed, because
  // the output holds a function call.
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
  // The only event is a reasoning summary delta, and the closing chunk carries no usage. So model
  // falls back to the request's, completeness is Unavailable and finish_reason is Unknown.
  Stack s = responses_stack(ResponsesProfile::ChatGptCodex);
  s.transport->push_stream(std::vector<ChunkItem>{
      frame(R"(data: {"type":"response.reasoning_summary_text.delta","delta":"x"})"
            "\n\n"),
      closing_chunk(std::nullopt, 2)});
  auto response = block_on(s.chat->complete(request_of(responses_request), {}));
  ASSERT_TRUE(response.has_value()) << response.error().display();
  EXPECT_EQ(response->model, "gpt");
  EXPECT_EQ(response->usage.completeness, chat::UsageCompleteness::Unavailable);
  EXPECT_EQ(response->usage.attempts, 2U);
  EXPECT_EQ(response->usage.cache_read_observation,
            cache_read::origin(cache_read::CacheReadStatus::Reported));
  EXPECT_EQ(response->finish_reason, chat::FinishReasonV1::Unknown);
}

// An error in the middle of the stream discards the partial text "partial" and is returned
// unchanged.
TEST(AnthropicResponsesProviders, CodexCompletionFailsWithTheStreamsError) {
  Stack s = responses_stack(ResponsesProfile::ChatGptCodex);
  s.transport->push_stream(std::vector<ChunkItem>{
      frame(R"(data: {"type":"response.output_text.delta","delta":"partial"})"
            "\n\n"),
      std::unexpected(ProviderError::transport_failure("connection reset"))});
  auto response = block_on(s.chat->complete(request_of(responses_request), {}));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error(), ProviderError::transport_failure("connection reset"));

  // This time the stream is refused before any frame is sent, and that error is returned as well.
  s.transport->push_stream(ProviderError::rate_limited());
  auto refused = block_on(s.chat->complete(request_of(responses_request), {}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ProviderError::rate_limited());

  // Having no system or developer message fails the encoder before the transport. That is why only
  // the two earlier calls appear in requests().
  auto invalid = block_on(s.chat->complete(request_of(R"({"model":"gpt","messages":[]})"), {}));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(),
            ProviderError::invalid_request(
                "ChatGPT Codex Responses requires a non-empty developer or system instruction"));
  EXPECT_EQ(s.transport->requests().size(), 2U);
}

// ---------------------------------------------------------------------------
// Through a handle and the real transport, against a loopback server.

TEST(AnthropicResponsesEndToEnd, CodexCompletionIsServedByAStream) {
  // A local server that answers each request with the event stream below, split into three writes.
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
  // The base URL ends in "/base", and the request is expected to go to "/base/responses".
  auto handle =
      typed::ProviderRuntime::chatgpt_responses("chatgpt", server.url("/base"), "tok", {});
  ASSERT_TRUE(handle.has_value());
  auto response = block_on(handle->complete_with(request_of(responses_request), {}));
  ASSERT_TRUE(response.has_value()) << response.error().display();
  ASSERT_EQ(server.requests().size(), 1U);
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
  // Through the real transport a single attempt is expected here, compared with 2 from the
  // scripted chunks.
  EXPECT_EQ(response->usage.attempts, 1U);
  EXPECT_EQ(response->usage.outcome, "success");
  // Latency is expected to be measured at the boundary, not taken from the provider.
  EXPECT_EQ(response->usage.duration_source, chat::LatencySource::Boundary);
}

}  // namespace

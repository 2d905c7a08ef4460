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
using velmar_test::ScriptedProvider;

chat::ChatRequestV1 request_from(const std::string& text) {
  auto request = chat::deserialize_chat_request(text);
  EXPECT_TRUE(request.has_value()) << (request ? "" : request.error().text());
  return request ? std::move(*request) : chat::ChatRequestV1{};
}

struct Stack {
  std::shared_ptr<ScriptedProvider> transport = std::make_shared<ScriptedProvider>();
  std::shared_ptr<const typed::ChatProvider> chat;
};

Stack anthropic_stack() {
  Stack s;
  s.chat = std::make_shared<const TypedAnthropic>(s.transport);
  return s;
}

Stack responses_stack(ResponsesProfile profile) {
  Stack s;
  s.chat = std::make_shared<const TypedOpenAiResponses>("openai", s.transport, profile);
  return s;
}

const std::string anthropic_request =
    R"({"model":"claude","max_output_tokens":16,"messages":[{"role":"user","content":"hi"}]})";
const std::string responses_request =
    R"({"model":"gpt","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hi"}]})";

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
    EXPECT_EQ(result.error(), ProviderError::invalid_request(
                                  "qualified buffered usage is unsupported by this typed provider"));
    EXPECT_TRUE(row.stack.transport->requests().empty());
  }
}

TEST(AnthropicResponsesProviders, AnthropicCompletionKeepsReasoningWhenTheNativeAnswerIsDropped) {
  Stack s = anthropic_stack();
  s.transport->push_body(
      parsed(R"({"id":"msg","model":"claude-x","stop_reason":"end_turn","content":[
                 {"type":"thinking","thinking":"why"},{"type":"text","text":"ok"}]})"),
      ParsedUsage{.tokens_in = 3, .tokens_out = 1}, 2);
  chat::ChatRequestV1 request = request_from(anthropic_request);
  request.include_native_response = false;
  request.extensions.emplace("openai", json::Value("other family"));
  auto response = block_on(s.chat->complete(std::move(request), {}));
  ASSERT_TRUE(response.has_value()) << response.error().display();
  EXPECT_EQ(response->extensions.count("anthropic"), 0U);
  EXPECT_EQ(response->extensions.at("reasoning"), json::Value("why"));
  EXPECT_EQ(response->usage.attempts, 2U);
  EXPECT_EQ(response->usage.outcome, "success");
  ASSERT_EQ(s.transport->requests().size(), 1U);
  EXPECT_EQ(json::to_string(s.transport->requests()[0].body),
            R"({"max_tokens":16,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude"})");
}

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
  auto response = block_on(
      s.chat->complete(request_from(R"({"model":" ","messages":[],"stop":[]})"), {}));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error(), ProviderError::invalid_request("model must not be empty"));
  EXPECT_TRUE(s.transport->requests().empty());
}

ChunkItem frame(std::string bytes, std::uint32_t attempts = 2) {
  velmar_providers::StreamChunk chunk = data_chunk(std::move(bytes), attempts);
  chunk.cache_read = cache_read::origin(cache_read::CacheReadStatus::Reported);
  return chunk;
}

TEST(AnthropicResponsesProviders, CodexCompletionFoldsAStream) {
  Stack s = responses_stack(ResponsesProfile::ChatGptCodex);
  const ParsedUsage facts{.tokens_in = 4, .tokens_out = 2};
  s.transport->push_stream(std::vector<ChunkItem>{
      frame(R"(data: {"type":"response.created","response":{"id":"r","model":"m"}})" "\n\n"
            R"(data: {"type":"response.output_text.delta","delta":"a"})" "\n\n"),
      frame(R"(data: {"type":"response.output_text.delta","delta":"b"})" "\n\n"
            R"(data: {"type":"response.output_item.added","output_index":1,)"
            R"("item":{"type":"function_call","call_id":"c1","name":"f"}})" "\n\n"
            R"(data: {"type":"response.function_call_arguments.delta","output_index":1,"delta":"{"})" "\n\n"
            R"(data: {"type":"response.function_call_arguments.delta","output_index":1,"delta":"}"})" "\n\n"
            R"(data: {"type":"response.completed","response":{"status":"completed"}})" "\n\n"),
      closing_chunk(facts, 2),
  });
  chat::ChatRequestV1 request = request_from(responses_request);
  request.include_native_response = false;
  auto response = block_on(s.chat->complete(std::move(request), {}));
  ASSERT_TRUE(response.has_value()) << response.error().display();
  // One stream request and no buffered one: a buffered call would have found
  // nothing scripted and failed.
  ASSERT_EQ(s.transport->requests().size(), 1U);
  EXPECT_EQ(*s.transport->requests()[0].body.find("stream"), json::Value(true));
  EXPECT_EQ(*s.transport->requests()[0].body.find("instructions"), json::Value("Be brief."));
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
      frame(R"(data: {"type":"response.reasoning_summary_text.delta","delta":"x"})" "\n\n"),
      closing_chunk(std::nullopt, 2)});
  auto response = block_on(s.chat->complete(request_from(responses_request), {}));
  ASSERT_TRUE(response.has_value()) << response.error().display();
  EXPECT_EQ(response->model, "gpt");
  EXPECT_EQ(response->usage.completeness, chat::UsageCompleteness::Unavailable);
  EXPECT_EQ(response->usage.attempts, 2U);
  EXPECT_EQ(response->usage.cache_read_observation,
            cache_read::origin(cache_read::CacheReadStatus::Reported));
  EXPECT_EQ(response->finish_reason, chat::FinishReasonV1::Unknown);
}

TEST(AnthropicResponsesProviders, CodexCompletionFailsWithTheStreamsError) {
  Stack s = responses_stack(ResponsesProfile::ChatGptCodex);
  s.transport->push_stream(std::vector<ChunkItem>{
      frame(R"(data: {"type":"response.output_text.delta","delta":"partial"})" "\n\n"),
      std::unexpected(ProviderError::transport_failure("connection reset"))});
  auto response = block_on(s.chat->complete(request_from(responses_request), {}));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error(), ProviderError::transport_failure("connection reset"));

  s.transport->push_stream(ProviderError::rate_limited());
  auto refused = block_on(s.chat->complete(request_from(responses_request), {}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ProviderError::rate_limited());

  auto invalid = block_on(s.chat->complete(request_from(R"({"model":"gpt","messages":[]})"), {}));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(),
            ProviderError::invalid_request(
                "ChatGPT Codex Responses requires a non-empty developer or system instruction"));
  EXPECT_EQ(s.transport->requests().size(), 2U);
}

TEST(AnthropicResponsesProviders, RuntimeConstructorsBuildTheirCodecs) {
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
    EXPECT_EQ(row.handle->slug(), "My-Slug");
    const auto* codec = dynamic_cast<const TypedOpenAiResponses*>(row.handle->chat_provider().get());
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->profile(), row.profile);
  }
}

}  // namespace

// The Anthropic Messages codec as a chat provider: over a scripted transport,
// and through a handle and the real transport against a loopback server.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/chat_request.hpp"
#include "core/chat_response.hpp"
#include "core/usage.hpp"
#include "platform/json.hpp"
#include "providers/runtime.hpp"
#include "tests/cpp/support/block_on.hpp"
#include "tests/cpp/support/codec_stack.hpp"
#include "tests/cpp/support/codec_text.hpp"
#include "tests/cpp/support/http_server.hpp"
#include "tests/cpp/support/json_text.hpp"
#include "tests/cpp/support/typed_calls.hpp"

namespace {

namespace chat = velmar_core::chat;
namespace json = velmar_platform::json;
namespace typed = velmar_providers::typed;
using velmar_core::usage::ParsedUsage;
using namespace velmar_test;
using Stack = CodecStack;

// Its max_output_tokens of 16 must reach the body as max_tokens 16, as the exact body check below
// confirms.
const std::string anthropic_request =
    R"({"model":"claude","max_output_tokens":16,"messages":[{"role":"user","content":"hi"}]})";

TEST(AnthropicResponsesProviders, AnthropicCompletionKeepsReasoningWhenTheNativeAnswerIsDropped) {
  Stack s = anthropic_stack();
  // One scripted reply: a body, transport usage, and a final 2 that the usage.attempts check below
  // expects.
  s.transport->push_body(
      parsed(R"({"id":"msg","model":"claude-x","stop_reason":"end_turn","content":[
                 {"type":"thinking","thinking":"why"},{"type":"text","text":"ok"}]})"),
      ParsedUsage{.tokens_in = 3, .tokens_out = 1}, 2);
  chat::ChatRequestV1 request = request_of(anthropic_request);
  // With the native response turned off, extensions["anthropic"] must be absent, but the reasoning
  // from the thinking block still appears.
  request.include_native_response = false;
  // An extension for another family must not reach the sent body, which the exact body comparison
  // confirms.
  request.extensions.emplace("openai", json::Value("other family"));
  auto response = block_on(s.chat->complete(std::move(request), {}));
  ASSERT_TRUE(response.has_value()) << response.error().display();
  EXPECT_EQ(response->extensions.count("anthropic"), 0U);
  EXPECT_EQ(response->extensions.at("reasoning"), json::Value("why"));
  EXPECT_EQ(response->usage.attempts, 2U);
  EXPECT_EQ(response->usage.outcome, "success");
  ASSERT_EQ(s.transport->requests().size(), 1U);
  // Compared as canonical text with sorted members. The user's string content is sent as one text
  // block.
  EXPECT_EQ(
      json::to_string(s.transport->requests()[0].body),
      R"({"max_tokens":16,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude"})");
}

// ---------------------------------------------------------------------------
// Through a handle and the real transport, against a loopback server.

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
  // The base URL carries a path, and the request must go to /base/v1/messages, so the endpoint is
  // appended to that path. The false argument selects the non-bearer key header.
  auto handle = typed::ProviderRuntime::anthropic(server.url("/base/"), "key", false, {});
  ASSERT_TRUE(handle.has_value());
  auto opened = block_on(handle->stream_with(request_of(anthropic_request), {}));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  const std::vector<typed::EventItem> items = velmar_test::collect(std::move(*opened));

  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(server.requests()[0].target, "/base/v1/messages");
  // stream_with must set stream to true in the body it sends.
  EXPECT_EQ(*parsed(server.requests()[0].body).find("stream"), json::Value(true));

  std::vector<std::string> texts;
  std::vector<chat::UsageV2> usages;
  for (const typed::EventItem& item : items) {
    ASSERT_TRUE(item.has_value()) << item.error().display();
    // Usage events are kept apart so the other events can be compared as exact JSON, while usage
    // is checked field by field.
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
  // The last usage event joins the input count from message_start with the output count from
  // message_delta: 15, which replaces the earlier 1. Every earlier event is Partial, and streamed
  // timing is marked Boundary.
  EXPECT_EQ(usages.front().completeness, chat::UsageCompleteness::Partial);
  const chat::UsageV2& last = usages.back();
  EXPECT_EQ(last.completeness, chat::UsageCompleteness::Final);
  EXPECT_EQ(last.tokens_in, 10U);
  EXPECT_EQ(last.tokens_out, 15U);
  EXPECT_EQ(last.outcome, "success");
  EXPECT_EQ(last.duration_source, chat::LatencySource::Boundary);
  for (std::size_t i = 0; i + 1 < usages.size(); ++i) {
    EXPECT_EQ(usages[i].completeness, chat::UsageCompleteness::Partial);
  }
}

TEST(AnthropicResponsesEndToEnd, AnthropicBearerFlagReachesTheTransport) {
  velmar_test::ScriptedServer server;
  server.on_request([](const velmar_test::RecordedRequest&) {
    return velmar_test::Reply::json(200, R"({"content":[{"type":"text","text":"ok"}]})");
  });
  // The same key either way. Bearer mode sends it as an Authorization: Bearer header with no
  // x-api-key; the other mode sends only x-api-key.
  for (const bool bearer : {false, true}) {
    SCOPED_TRACE(bearer);
    auto handle = typed::ProviderRuntime::anthropic(server.url("/"), "sk-1", bearer, {});
    ASSERT_TRUE(handle.has_value());
    auto response = block_on(handle->complete_with(request_of(anthropic_request), {}));
    ASSERT_TRUE(response.has_value()) << response.error().display();
    // The server records every request across both passes, so back() is the one just made.
    const velmar_test::RecordedRequest sent = server.requests().back();
    EXPECT_EQ(sent.header("authorization"),
              bearer ? std::optional<std::string>("Bearer sk-1") : std::nullopt);
    EXPECT_EQ(sent.header("x-api-key"), bearer ? std::nullopt : std::optional<std::string>("sk-1"));
  }
}

}  // namespace

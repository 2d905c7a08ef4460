// Every family's codec as a chat provider: the call frame over each codec on a
// scripted transport, the runtime's constructors, and each family through a
// handle and its real transport against a loopback server.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/chat_response.hpp"
#include "core/usage.hpp"
#include "platform/json.hpp"
#include "providers/anthropic_typed.hpp"
#include "providers/cohere_typed.hpp"
#include "providers/gemini_typed.hpp"
#include "providers/ollama_typed.hpp"
#include "providers/openai_responses_typed.hpp"
#include "providers/runtime.hpp"
#include "tests/cpp/support/block_on.hpp"
#include "tests/cpp/support/codec_stack.hpp"
#include "tests/cpp/support/codec_text.hpp"
#include "tests/cpp/support/framing.hpp"
#include "tests/cpp/support/http_server.hpp"
#include "tests/cpp/support/json_text.hpp"
#include "tests/cpp/support/scripted_provider.hpp"
#include "tests/cpp/support/stream_events.hpp"
#include "tests/cpp/support/typed_calls.hpp"

namespace {

namespace chat = velmar_core::chat;
namespace json = velmar_platform::json;
namespace typed = velmar_providers::typed;
using velmar_core::usage::ParsedUsage;
using velmar_providers::ProviderError;
using velmar_providers::ProviderResponse;
using velmar_providers::anthropic_typed::TypedAnthropic;
using velmar_providers::openai_responses_typed::ResponsesProfile;
using velmar_providers::openai_responses_typed::TypedOpenAiResponses;
using namespace velmar_test;
using Stack = CodecStack;

// name is the expected slug, and make wraps a scripted transport in that family's codec.
// native_key is the response extension that holds the raw body.
struct Family {
  std::string name;
  std::function<std::shared_ptr<const typed::ChatProvider>(std::shared_ptr<ScriptedProvider>)> make;
  std::string native_key;
  std::string body;  // a buffered answer of the family
};

// Gemini's body has a part marked "thought", so its text "plan" must become reasoning rather than
// content, leaving "Hi" as the answer.
std::vector<Family> families() {
  using namespace velmar_providers;
  return {
      {"gemini",
       [](auto t) { return std::make_shared<const gemini_typed::TypedGemini>(std::move(t)); },
       "gemini",
       R"({"candidates":[{"content":{"parts":[{"text":"plan","thought":true},{"text":"Hi"}]},"finishReason":"STOP"}]})"},
      {"cohere",
       [](auto t) { return std::make_shared<const cohere_typed::TypedCohere>(std::move(t)); },
       "cohere",
       R"({"message":{"content":[{"type":"text","text":"Hi"}]},"finish_reason":"COMPLETE"})"},
      {"ollama",
       [](auto t) { return std::make_shared<const ollama_typed::TypedOllama>(std::move(t)); },
       "ollama", R"({"message":{"content":"Hi"},"done":true,"done_reason":"stop"})"},
  };
}

// The call frame over each codec: the usage from the transport's facts with its
// attempt count and outcome, only the family's own native entry dropped, and
// the qualified completion refused before anything is sent.
TEST(GeminiCohereOllamaProviders, CallFrame) {
  // These usage facts, 4 tokens in and 2 out, are what the transport reports; the codec must carry
  // them into the response usage unchanged.
  ParsedUsage facts;
  facts.tokens_in = 4;
  facts.tokens_out = 2;
  for (const Family& f : families()) {
    SCOPED_TRACE(f.name);
    auto transport = std::make_shared<ScriptedProvider>();
    auto provider = f.make(transport);
    EXPECT_EQ(provider->slug(), f.name);
    // include_native_response toggles whether the raw body is kept under native_key. Each pass
    // pushes one scripted reply, which the following complete call consumes.
    for (const bool keep : {true, false}) {
      transport->push_complete(
          ProviderResponse{.usage = facts, .body = parsed(f.body), .attempts = 2});
      const std::string request =
          std::string(R"({"model":"m","messages":[{"role":"user","content":"q"}],)") +
          R"("include_native_response":)" + (keep ? "true" : "false") + "}";
      auto response = block_on(provider->complete(request_of(request), {}));
      ASSERT_TRUE(response.has_value()) << response.error().display();
      EXPECT_EQ(response->output.content, chat::MessageContent{"Hi"});
      EXPECT_EQ(response->finish_reason, chat::FinishReasonV1::Stop);
      // The expected usage is built with the same function, using Final completeness and the
      // transport's 2 attempts, plus the "success" outcome the call frame adds.
      typed::UsageV2 usage = typed::usage_from_facts(facts, chat::UsageCompleteness::Final, 2);
      usage.outcome = "success";
      EXPECT_EQ(response->usage, usage);
      EXPECT_EQ(response->extensions.contains(f.native_key), keep);
      // Gemini's thinking stays with the answer, whatever happens to the native entry.
      EXPECT_EQ(response->extensions.contains("reasoning"), f.name == "gemini");
    }
    // The qualified call must fail before it reaches the transport.
    auto refused =
        block_on(provider->complete_qualified(request_of(R"({"model":"m","messages":[]})"), {}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              ProviderError::invalid_request(std::string(typed::qualified_unsupported_message)));
    // Exactly the two buffered calls reached the transport, which shows the refused qualified call
    // sent nothing.
    EXPECT_EQ(transport->requests().size(), 2U);
  }
}

// The Anthropic body sets max_output_tokens, while the Responses body starts with a system
// message. Both are well formed, so a refusal cannot come from a malformed request.
const std::string anthropic_request =
    R"({"model":"claude","max_output_tokens":16,"messages":[{"role":"user","content":"hi"}]})";
const std::string responses_request =
    R"({"model":"gpt","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hi"}]})";

// The same refusal holds for Anthropic and for both Responses profiles: the exact message, and an
// empty transport log.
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
    auto result = block_on(row.stack.chat->complete_qualified(request_of(row.request), {}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              ProviderError::invalid_request(
                  "qualified buffered usage is unsupported by this typed provider"));
    EXPECT_TRUE(row.stack.transport->requests().empty());
  }
}

// dynamic_cast checks the concrete codec behind each handle.
TEST(AnthropicResponsesProviders, RuntimeConstructorsBuildTheirCodecs) {
  auto anthropic = typed::ProviderRuntime::anthropic("http://127.0.0.1:1", "k", true, {});
  ASSERT_TRUE(anthropic.has_value());
  EXPECT_EQ(anthropic->slug(), "anthropic");
  EXPECT_NE(dynamic_cast<const TypedAnthropic*>(anthropic->chat_provider().get()), nullptr);

  struct Row {
    typed::HandleResult handle;
    ResponsesProfile profile;
  };
  // The two Responses constructors take the same arguments and differ only in the profile they
  // give the codec. The slug "My-Slug" is kept as given, not case-folded.
  Row rows[] = {
      {typed::ProviderRuntime::openai_responses("My-Slug", "http://127.0.0.1:1", "t", {}),
       ResponsesProfile::Standard},
      {typed::ProviderRuntime::chatgpt_responses("My-Slug", "http://127.0.0.1:1", "t", {}),
       ResponsesProfile::ChatGptCodex},
  };
  for (Row& row : rows) {
    ASSERT_TRUE(row.handle.has_value());
    EXPECT_EQ(row.handle->slug(), "My-Slug");
    const auto* codec =
        dynamic_cast<const TypedOpenAiResponses*>(row.handle->chat_provider().get());
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->profile(), row.profile);
  }
}

// ---------------------------------------------------------------------------
// Through a handle and the real transports, against a loopback server.

struct EndToEnd {
  std::string name;
  // make builds a handle from the loopback server's root URL.
  std::function<typed::HandleResult(std::string base_url)> make;
  std::string content_type;
  // frames are the raw body chunks, served in order. target is the request path and query the
  // server must record.
  std::vector<std::string> frames;
  std::string target;
  // Header name and the value expected (nothing: the header must be absent).
  std::vector<std::pair<std::string, std::optional<std::string>>> headers;
  std::vector<std::string> events;  // every item but usage events
  // tokens_in and tokens_out are the counts expected in the last usage event.
  std::uint64_t tokens_in;
  std::uint64_t tokens_out;
};

std::vector<EndToEnd> end_to_end_cases() {
  using namespace velmar_test::event_text;
  using R = chat::FinishReasonV1;
  return {
      {"gemini",
       [](std::string url) {
         // The root is given with a trailing "/v1beta/", yet the expected target has no doubled
         // slash. The key is sent as x-goog-api-key and no authorization header is sent. The
         // function call gets the synthesized id "gemini_call_1" at index 1.
         return typed::ProviderRuntime::gemini(url + "/v1beta/", "gk", false, {});
       },
       "text/event-stream",
       {R"(data: {"candidates":[{"content":{"parts":[{"text":"He"}]}}],"usageMetadata":{"promptTokenCount":5},"modelVersion":"gemini-x","responseId":"r1"})"
        "\r\n\r\n",
        R"(data: {"candidates":[{"content":{"parts":[{"text":"llo"},{"functionCall":{"name":"f","args":{"a":1}}}]},"finishReason":"STOP"}],)"
        R"("usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":3}})"
        "\r\n\r\n"},
       "/v1beta/models/m:streamGenerateContent?alt=sse",
       {{"x-goog-api-key", "gk"}, {"authorization", std::nullopt}},
       {start("r1", "gemini-x"), text("He"), text("llo"), call_start(1, "gemini_call_1", "f"),
        args(1, R"({"a":1})"), call_end(1), finish(R::Stop)},
       5,
       3},
      {"cohere",
       [](std::string url) { return typed::ProviderRuntime::cohere(url, "ck", {}); },
       "text/event-stream",
       {"event: message-start\n"
        R"(data: {"id":"c1","type":"message-start"})"
        "\n\n"
        "event: content-delta\n"
        R"(data: {"type":"content-delta","index":0,"delta":{"message":{"content":{"text":"Hi"}}}})"
        "\n\n",
        "event: message-end\n"
        R"(data: {"type":"message-end","delta":{"finish_reason":"MAX_TOKENS","usage":{"tokens":{"input_tokens":7,"output_tokens":9}}}})"
        "\n\n"},
       "/v2/chat",
       {{"authorization", "Bearer ck"}},
       {start("c1", "m"), text("Hi"), finish(R::Length)},
       7,
       9},
      {"ollama",
       [](std::string url) { return typed::ProviderRuntime::ollama(url, "", {}); },
       "application/x-ndjson",
       {R"({"model":"llama","created_at":"t0","message":{"role":"assistant","content":"Hi"},"done":false})"
        "\n",
        R"({"model":"llama","created_at":"t1","message":{"role":"assistant","content":""},"done":true,"done_reason":"stop","prompt_eval_count":6,"eval_count":2})"
        "\n"},
       "/api/chat",
       {{"authorization", std::nullopt}},
       {start("t0", "llama"), text("Hi"), finish(R::Stop)},
       6,
       2},
  };
}

// Streams the case's first `frames` frames (all when not given) to a handle
// of the case's family and collects every item.
std::vector<typed::EventItem> stream_end_to_end(velmar_test::ScriptedServer& server,
                                                const EndToEnd& c, velmar_test::Framing framing,
                                                std::size_t frames) {
  // Each frame is sent with a 10 ms delay. frames caps how many are sent, so passing size minus
  // one drops the final frame.
  server.on_request([&c, framing, frames](const velmar_test::RecordedRequest&) {
    velmar_test::Reply reply;
    reply.headers = {{"content-type", c.content_type}};
    reply.framing = framing;
    for (std::size_t i = 0; i < frames && i < c.frames.size(); ++i) {
      reply.frames.push_back({c.frames[i], std::chrono::milliseconds(10)});
    }
    return reply;
  });
  auto handle = c.make(server.url(""));
  EXPECT_TRUE(handle.has_value()) << handle.error().display();
  // EXPECT rather than ASSERT is used here, because an ASSERT cannot be used in a function that
  // returns a value; on failure the function returns no items instead.
  if (!handle) return {};
  EXPECT_EQ(handle->slug(), c.name);
  auto opened = block_on(handle->stream_with(
      request_of(R"({"model":"m","messages":[{"role":"user","content":"q"}]})"), {}));
  EXPECT_TRUE(opened.has_value()) << opened.error().display();
  if (!opened) return {};
  // collect drains the opened stream, keeping error items in arrival order.
  return velmar_test::collect(std::move(*opened));
}

// With chunked framing, all frames are sent. Cohere must map MAX_TOKENS to Length. An empty ollama
// key means no authorization header is sent, and ollama's start event takes created_at and the
// body's model.
TEST(GeminiCohereOllamaEndToEnd, StreamThroughTheHandle) {
  for (const EndToEnd& c : end_to_end_cases()) {
    SCOPED_TRACE(c.name);
    velmar_test::ScriptedServer server;
    const std::vector<typed::EventItem> items =
        stream_end_to_end(server, c, velmar_test::Framing::chunked, c.frames.size());

    const std::vector<velmar_test::RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    const velmar_test::RecordedRequest& sent = requests[0];
    EXPECT_EQ(sent.target, c.target);
    // A nullopt expected value checks that the header is absent.
    for (const auto& [name, value] : c.headers) EXPECT_EQ(sent.header(name), value) << name;

    std::vector<std::string> events;
    std::optional<chat::UsageV2> last_usage;
    for (const typed::EventItem& item : items) {
      ASSERT_TRUE(item.has_value()) << item.error().display();
      // Usage events are set aside, and the last one wins; every other item is serialized and
      // compared in order with the case's events.
      if (const auto* u = std::get_if<chat::ChatStreamEventV1::Usage>(&item->value)) {
        last_usage = u->usage;
      } else {
        events.push_back(chat::to_json(*item));
      }
    }
    EXPECT_EQ(events, c.events);
    ASSERT_TRUE(last_usage.has_value());
    EXPECT_EQ(last_usage->completeness, chat::UsageCompleteness::Final);
    EXPECT_EQ(last_usage->tokens_in, c.tokens_in);
    EXPECT_EQ(last_usage->tokens_out, c.tokens_out);
    EXPECT_EQ(last_usage->outcome, "success");
    EXPECT_EQ(last_usage->duration_source, chat::LatencySource::Boundary);
  }
}

// A body that ends by the connection closing, without a length or chunked
// framing: whole, it reads as the framed one does; cut before the last frame
// (which holds the family's end of message), it is no success but the error
// of a cut body, after the events that did arrive.
TEST(GeminiCohereOllamaEndToEnd, CloseDelimitedStreamCutBeforeItsEndFails) {
  // Every item but usage events, and whether a final successful usage came.
  struct Seen {
    std::vector<std::string> items;
    bool success = false;
  };
  // A failed item becomes failure text so that it can be compared with events. success becomes
  // true if any usage event reports the "success" outcome.
  const auto see = [](const std::vector<typed::EventItem>& items) {
    Seen seen;
    for (const typed::EventItem& item : items) {
      if (!item) {
        seen.items.push_back(velmar_test::event_text::failure(item.error().message));
      } else if (const auto* u = std::get_if<chat::ChatStreamEventV1::Usage>(&item->value)) {
        seen.success = seen.success || u->usage.outcome == "success";
      } else {
        seen.items.push_back(chat::to_json(*item));
      }
    }
    return seen;
  };
  for (const EndToEnd& c : end_to_end_cases()) {
    SCOPED_TRACE(c.name);
    velmar_test::ScriptedServer server;
    // The same server is reused; on_request replaces the handler before each stream.
    const Seen whole =
        see(stream_end_to_end(server, c, velmar_test::Framing::close_delimited, c.frames.size()));
    EXPECT_EQ(whole.items, c.events);
    EXPECT_TRUE(whole.success);

    // Dropping the last frame removes the family's end-of-message marker, so the stream must end
    // with the cut-body error instead of a success.
    const Seen cut = see(
        stream_end_to_end(server, c, velmar_test::Framing::close_delimited, c.frames.size() - 1));
    EXPECT_FALSE(cut.success);
    ASSERT_FALSE(cut.items.empty());
    EXPECT_EQ(cut.items.back(), velmar_test::event_text::failure("error decoding response body"));
    ASSERT_LE(cut.items.size(), c.events.size());
    // Every item before the failure must match the start of the full event list, in order.
    EXPECT_TRUE(std::equal(cut.items.begin(), cut.items.end() - 1, c.events.begin()));
  }
}

}  // namespace

/*
 * Tests the typed provider frame, which wraps a family's encode, decode and stream handler around
 * a transport. Each test queues canned bodies, errors or chunk streams in a ScriptedProvider,
 * which hands them out in order. It then calls either the OpenAI-compatible typed provider or the
 * EchoCodec family below over that transport, and checks both what the transport recorded and what
 * came back. Cases cover native-response dropping, attempt and outcome accounting, refusals that
 * send nothing, label forwarding, error pass-through, qualified buffered usage and stream
 * decoding. The last test checks the JSON readers codecs use, including that the fast pointer
 * lookup agrees with the general one.
 */
#include "providers/typed.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cache_read.hpp"
#include "core/chat_request.hpp"
#include "core/chat_response.hpp"
#include "core/usage.hpp"
#include "platform/json.hpp"
#include "providers/attempt.hpp"
#include "providers/codec_common.hpp"
#include "providers/openai_typed.hpp"
#include "tests/cpp/support/block_on.hpp"
#include "tests/cpp/support/framing.hpp"
#include "tests/cpp/support/json_text.hpp"
#include "tests/cpp/support/scripted_provider.hpp"
#include "tests/cpp/support/typed_calls.hpp"

namespace {

using velmar_test::collect;
using velmar_test::request_of;
namespace chat = velmar_core::chat;
namespace cache_read = velmar_core::cache_read;
namespace json = velmar_platform::json;
namespace rt = velmar_platform::rt;
namespace typed = velmar_providers::typed;
using velmar_core::usage::OpenAiUsageCheck;
using velmar_core::usage::ParsedUsage;
using velmar_providers::ProviderError;
using velmar_test::block_on;
using velmar_test::parsed;
using velmar_test::ScriptedProvider;
using Event = chat::ChatStreamEventV1;

// A family whose pieces are trivial, to show what the frames do around them:
// its body is {"model": …}, its decoder answers with two extensions (its own
// native key and another) and an outcome of its own.
class EchoCodec final : public typed::CodecProvider {
 public:
  // Registers the family under the slug "echo" over the shared transport, with traits chosen per
  // test.
  EchoCodec(typed::CodecTraits traits, std::shared_ptr<const velmar_providers::Provider> transport)
      : CodecProvider(traits, "echo", std::move(transport)) {}

  std::expected<json::Value, ProviderError> encode(
      const chat::ChatRequestV1& request) const override {
    // The body holds only the model, so whatever request reaches the transport is exactly
    // {"model": …}, even for an empty model.
    return json::Value(json::Object{{"model", request.model}});
  }
  typed::CompletionResult decode(json::Value body, const ParsedUsage& usage,
                                 std::string_view model) const override {
    chat::ChatResponseV1 response;
    response.model = std::string(model);
    // Attempts start at 0 here; the attempts test shows the frame replaces them with the
    // transport's count, 2.
    response.usage = typed::usage_from_facts(usage, chat::UsageCompleteness::Final, 0);
    // A non-success outcome lets tests tell whether the frame overwrites it with "success" (the
    // default) or keeps it (keeps_outcome).
    response.usage.outcome = "incomplete";
    // Stored under the native key, so this entry is the one removed when a request sets
    // include_native_response to false.
    response.extensions.emplace("echo", std::move(body));
    // Not under the native key, so it survives in every case of the native-response test.
    response.extensions.emplace("reasoning", json::Value("kept"));
    return response;
  }
  std::unique_ptr<typed::StreamHandler> stream_handler(std::string_view model) const override {
    // Borrows the OpenAI stream handler so the family has a working stream path without a parser
    // of its own.
    return typed::make_openai_stream_handler(model);
  }
};

// The native key must match the extension name the decoder writes for the frame to treat it as the
// native response.
constexpr typed::CodecTraits echo_traits{.native_key = "echo"};

// Lists extension keys in the container's iteration order, which the expected lists in the tests
// follow.
std::vector<std::string> keys(const chat::ChatResponseV1& response) {
  std::vector<std::string> out;
  for (const auto& [key, value] : response.extensions) out.push_back(key);
  return out;
}

// Internally consistent usage, since prompt 9 plus completion 2 equals total 11; the qualified
// test contrasts it with a body lacking prompt_tokens.
constexpr std::string_view consistent_body =
    R"({"id":"c1","choices":[{"message":{"content":"hi"},"finish_reason":"stop"}],
        "usage":{"prompt_tokens":9,"completion_tokens":2,"total_tokens":11}})";

TEST(CallFrame, NativeResponseDroppedOnlyWhenDeclined) {
  struct Case {
    std::string name;
    std::string flag;  // the request's include_native_response member, if any
    std::vector<std::string> openai_keys;
    std::vector<std::string> echo_keys;
  };
  // Only an explicit false drops anything, and then only each family's native key, "openai" or
  // "echo"; "reasoning" stays.
  const std::vector<Case> cases{
      {"absent", "", {"openai"}, {"echo", "reasoning"}},
      {"true", R"(,"include_native_response":true)", {"openai"}, {"echo", "reasoning"}},
      {"false", R"(,"include_native_response":false)", {}, {"reasoning"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the "false" case this yields
    // {"model":"m","messages":[],"include_native_response":false}.
    const std::string text = R"({"model":"m","messages":[])" + c.flag + "}";
    auto transport = std::make_shared<ScriptedProvider>();
    // Bodies are consumed in order: the OpenAI call takes the consistent body, and the echo call
    // takes "{}", which its decoder accepts as is.
    transport->push_body(parsed(consistent_body));
    transport->push_body(parsed("{}"));
    typed::TypedOpenAiCompat openai("openai", transport);
    EchoCodec echo(echo_traits, transport);
    auto first = block_on(openai.complete(request_of(text), {}));
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(keys(*first), c.openai_keys);
    auto second = block_on(echo.complete(request_of(text), {}));
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(keys(*second), c.echo_keys);
  }
}

TEST(CallFrame, AttemptsComeFromTheTransportAndTheOutcomeIsSuccess) {
  auto transport = std::make_shared<ScriptedProvider>();
  // Each queued body reports 2 attempts, the value every call below reads back as usage.attempts.
  for (int i = 0; i < 3; ++i) transport->push_body(parsed(consistent_body), {}, 2);
  typed::TypedOpenAiCompat openai("openai", transport);
  EchoCodec replaced(echo_traits, transport);
  // With keeps_outcome the frame leaves the decoder's "incomplete" in place instead of writing
  // "success".
  EchoCodec kept(typed::CodecTraits{.native_key = "echo", .keeps_outcome = true}, transport);
  const auto request = request_of(R"({"model":"m","messages":[]})");

  auto response = block_on(openai.complete(request, {}));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->usage.attempts, 2u);
  EXPECT_EQ(response->usage.outcome, "success");
  response = block_on(replaced.complete(request, {}));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->usage.attempts, 2u);
  EXPECT_EQ(response->usage.outcome, "success");
  response = block_on(kept.complete(request, {}));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->usage.outcome, "incomplete");
}

TEST(CallFrame, FailuresBeforeSendingSendNothing) {
  struct Case {
    std::string name;
    std::string slug;
    std::string request;
    ProviderError error;
  };
  // The last case adds schema_version "2" but still gets the constraint error, showing the family
  // constraint is checked before the frame's validation.
  const std::vector<Case> cases{
      {"empty model", "openai", R"({"model":"","messages":[]})",
       ProviderError::invalid_request("model must not be empty")},
      {"tool message without an id", "openai",
       R"({"model":"m","messages":[{"role":"tool","content":"x","tool_call_id":" "}]})",
       ProviderError::invalid_request("tool message requires a non-empty tool_call_id")},
      {"constraint", "moonshot",
       R"({"model":"kimi-k3","messages":[],"extensions":{"openai":{"reasoning_effort":"xhigh"}}})",
       ProviderError::invalid_request(
           "Kimi K3 reasoning_effort must be low, high, or max; got xhigh")},
      {"constraint before validation", "moonshot",
       R"({"model":"kimi-k3","schema_version":"2","messages":[],
           "extensions":{"openai":{"reasoning_effort":"xhigh"}}})",
       ProviderError::invalid_request(
           "Kimi K3 reasoning_effort must be low, high, or max; got xhigh")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<ScriptedProvider>();
    typed::TypedOpenAiCompat openai(c.slug, transport);
    auto response = block_on(openai.complete(request_of(c.request), {}));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), c.error);
    // The stream path must refuse with the very same error as complete.
    auto stream = block_on(openai.stream(request_of(c.request), {}));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), c.error);
    // Nothing was queued on the transport, so any send would show up here as a recorded request.
    EXPECT_TRUE(transport->requests().empty());
  }
}

TEST(CallFrame, AFamilyThatValidatesItselfIsNotValidatedTwice) {
  auto transport = std::make_shared<ScriptedProvider>();
  transport->push_body(parsed("{}"));
  // With frame_validates false the frame skips its own checks, so the empty model that the first
  // refusal case rejects goes through.
  EchoCodec lenient(typed::CodecTraits{.native_key = "echo", .frame_validates = false}, transport);
  EXPECT_TRUE(block_on(lenient.complete(request_of(R"({"model":"","messages":[]})"), {})));
  EXPECT_EQ(transport->requests().size(), 1u);
}

TEST(CallFrame, TheTransportRequestCarriesTheCallsLabelsOnly) {
  auto transport = std::make_shared<ScriptedProvider>();
  transport->push_body(parsed(consistent_body));
  transport->push_body(parsed(consistent_body));
  typed::TypedOpenAiCompat openai("openai", transport);
  const velmar_platform::http::Headers headers{{"X-Trace", "1"}, {"x-other", "2"}};

  // Of the metadata, only virtual_key_id and route become attribution; run_id and trace_context
  // are not expected on the transport request.
  auto response = block_on(openai.complete(
      request_of(R"({"model":"m","messages":[],"metadata":{"run_id":"r","trace_context":"t",
                     "virtual_key_id":"vk","route":"/x"}})"),
      headers));
  ASSERT_TRUE(response);
  // Only the pointer's identity matters: the observed call must hand this same context to the
  // transport.
  auto attempt =
      std::make_shared<const velmar_providers::attempt::AttemptContext>(nullptr, nullptr);
  response = block_on(openai.complete_observed(
      request_of(R"({"model":"m","messages":[],"metadata":{"session_id":"s","subject_id":"u",
                     "group_id":"g"}})"),
      {}, attempt));
  ASSERT_TRUE(response);

  const auto requests = transport->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].model, "m");
  // The OpenAI encoding of this request, as the JSON serializer renders it.
  EXPECT_EQ(json::to_string(requests[0].body), R"({"messages":[],"model":"m"})");
  EXPECT_EQ(requests[0].session_id, std::nullopt);
  // Call headers reach the transport as given.
  EXPECT_EQ(requests[0].headers, headers);
  EXPECT_EQ(requests[0].attribution,
            (velmar_providers::Attribution{.virtual_key_id = "vk", .route = "/x"}));
  EXPECT_EQ(requests[0].attempt, nullptr);
  // Here session_id and the subject and group ids travel instead, while the first request had none
  // of them.
  EXPECT_EQ(requests[1].session_id, "s");
  EXPECT_EQ(requests[1].attribution,
            (velmar_providers::Attribution{.subject_id = "u", .group_id = "g"}));
  EXPECT_EQ(requests[1].attempt, attempt);
}

TEST(CallFrame, TransportAndDecoderFailuresPassUnchanged) {
  auto transport = std::make_shared<ScriptedProvider>();
  // The first call takes the 502 error and the second takes the body with an empty choices array,
  // in queue order.
  transport->push_complete(std::unexpected(ProviderError::upstream(502, "bad gateway", "rq")));
  transport->push_body(parsed(R"({"choices":[]})"));
  typed::TypedOpenAiCompat openai("openai", transport);
  const auto request = request_of(R"({"model":"m","messages":[]})");
  auto failed = block_on(openai.complete(request, {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ProviderError::upstream(502, "bad gateway", "rq"));
  failed = block_on(openai.complete(request, {}));
  ASSERT_FALSE(failed);
  // The decoder's own error reaches the caller as is, as a transport failure.
  EXPECT_EQ(failed.error(),
            ProviderError::transport_failure("OpenAI response has no choices[0].message"));
}

TEST(CallFrame, QualifiedCompletions) {
  auto transport = std::make_shared<ScriptedProvider>();
  // The first call sees the consistent body with 2 attempts; the second body has completion_tokens
  // only, so the check rejects it on prompt_tokens.
  transport->push_body(parsed(consistent_body), {}, 2);
  transport->push_body(parsed(R"({"choices":[{"message":{}}],"usage":{"completion_tokens":2}})"));
  typed::TypedOpenAiCompat openai("openai", transport);
  const auto request = request_of(R"({"model":"m","messages":[]})");

  auto qualified = block_on(openai.complete_qualified(request, {}));
  ASSERT_TRUE(qualified) << qualified.error().display();
  // A qualified verdict carries the same usage the response reports.
  EXPECT_EQ(qualified->verdict, typed::BufferedUsageVerdict{typed::BufferedUsageVerdict::Qualified{
                                    qualified->response.usage}});
  EXPECT_EQ(qualified->response.usage.attempts, 2u);
  EXPECT_EQ(qualified->response.usage.outcome, "success");

  auto rejected = block_on(openai.complete_qualified(request, {}));
  ASSERT_TRUE(rejected) << rejected.error().display();
  EXPECT_EQ(rejected->verdict,
            (typed::BufferedUsageVerdict{typed::BufferedUsageVerdict::Rejected{
                OpenAiUsageCheck{OpenAiUsageCheck::BadField, "prompt_tokens"}}}));
  // A rejected verdict still returns a response, but its output is empty.
  EXPECT_EQ(rejected->response.output, chat::AssistantOutputV1{});

  // Families without the check refuse before sending anything.
  EchoCodec echo(echo_traits, transport);
  // Count the requests so far, so the refusal below can be shown to add none.
  const std::size_t sent = transport->requests().size();
  auto refused = block_on(echo.complete_qualified(request, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ProviderError::invalid_request(
                                 "qualified buffered usage is unsupported by this typed provider"));
  EXPECT_EQ(transport->requests().size(), sent);
}

TEST(CallFrame, StreamsAreDecodedUnderObservation) {
  auto transport = std::make_shared<ScriptedProvider>();
  const ProviderError refused = ProviderError::rate_limited();
  // The first stream open fails with this error, and the second receives the two chunks pushed
  // next.
  transport->push_stream(refused);
  // Facts delivered by the closing chunk; the expected Usage event is built from these same facts.
  ParsedUsage facts;
  facts.tokens_in = 4;
  facts.cache_read_observation = cache_read::origin(cache_read::CacheReadStatus::Reported);
  std::vector<velmar_providers::ChunkItem> chunks;
  // The 2 given to both chunks is the same 2 the expected usage is built with below.
  chunks.push_back(velmar_test::data_chunk(
      "data: {\"id\":\"c\",\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n", 2));
  chunks.push_back(velmar_test::closing_chunk(facts, 2));
  transport->push_stream(std::move(chunks));
  typed::TypedOpenAiCompat openai("openai", transport);
  const auto request = request_of(R"({"model":"m","messages":[]})");

  auto failed = block_on(openai.stream(request, {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), refused);

  auto opened = block_on(openai.stream(request, {}));
  ASSERT_TRUE(opened);
  const auto items = collect(std::move(*opened));
  chat::UsageV2 usage = typed::usage_from_facts(facts, chat::UsageCompleteness::Final, 2);
  // A start event with the chunk's id "c" and the request's model "m", the text delta, then the
  // final usage from the closing facts.
  EXPECT_EQ(
      velmar_test::framing::render(items),
      velmar_test::framing::render({Event{Event::ResponseStart{"c", "m"}},
                                    Event{Event::TextDelta{"Hi"}}, Event{Event::Usage{usage}}}));
}

TEST(CodecCommon, Readers) {
  const json::Value value = parsed(
      R"({"s":"x","n":5,"neg":-5,"f":5.0,"big":18446744073709551616,"o":{"s":"y"},"a":["z"]})");
  EXPECT_EQ(*typed::string_at(value, "/o/s"), "y");
  EXPECT_EQ(*typed::string_at(value, "/a/0"), "z");
  // string_at yields null for a value that is not a string as well as for a missing path.
  EXPECT_EQ(typed::string_at(value, "/n"), nullptr);
  EXPECT_EQ(typed::string_at(value, "/missing"), nullptr);
  EXPECT_EQ(*typed::string_member(value, "s"), "x");
  EXPECT_EQ(typed::string_member(value, "o"), nullptr);
  struct Case {
    std::string pointer;
    std::optional<std::uint64_t> count;
    std::uint32_t index;
  };
  // count_at accepts only non-negative integers that fit in 64 bits: -5, 5.0, 2^64, a string and a
  // missing member all give nullopt, and tool_index maps each of those to 0.
  for (const Case& c : std::vector<Case>{{"/n", 5, 5},
                                         {"/neg", std::nullopt, 0},
                                         {"/f", std::nullopt, 0},
                                         {"/big", std::nullopt, 0},
                                         {"/s", std::nullopt, 0},
                                         {"/missing", std::nullopt, 0}}) {
    SCOPED_TRACE(c.pointer);
    EXPECT_EQ(typed::count_at(value, c.pointer), c.count);
    EXPECT_EQ(typed::tool_index(value.pointer(c.pointer)), c.index);
  }
  // The fast lookup finds what the general JSON Pointer lookup finds.
  const json::Value tricky =
      parsed(R"({"a/b":1,"m~n":2,"":{"":3},"list":[10,11],"01":4,"nested":{"list":[{"k":"v"}]}})");
  // Covers the root, escapes ~1 and ~0, the unknown escape ~2, leading-zero and "-" indices, an
  // empty or past-end index, descent into a string, and a pointer without a leading slash.
  for (const std::string_view pointer :
       {"", "/", "//", "/a~1b", "/m~0n", "/m~2n", "/list/0", "/list/1", "/list/2", "/list/01",
        "/list/-1", "/list/", "/01", "/nested/list/0/k", "/nested/list/0/k/x", "no-slash",
        "/missing/x"}) {
    SCOPED_TRACE(pointer);
    EXPECT_EQ(typed::at_pointer(tricky, pointer), tricky.pointer(pointer));
  }
  // The id is the prefix followed by the decimal index.
  EXPECT_EQ(typed::generated_call_id("gemini_call_", 0), "gemini_call_0");
  EXPECT_EQ(typed::generated_call_id("ollama_call_", 12), "ollama_call_12");
}

}  // namespace

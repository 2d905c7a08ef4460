/*
 * Tests how cache-read usage is classified and how the resulting observation is read, written and
 * checked. observe_cache_read judges a whole response body for one UsageFamily.
 * observe_cache_read_stream judges a single streamed chunk and gives nothing unless that chunk is
 * the one carrying final usage. Both judgements return a CacheReadObservation that pairs a status
 * with the OriginUsage source. The reader, writer and coherence tests then cover every
 * status/source pair, including pairs these judgements never produce.
 */
#include "core/cache_read.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/usage.hpp"
#include "platform/json.hpp"
#include "tests/cpp/support/json_text.hpp"

namespace {

namespace json = velmar_platform::json;
using velmar_core::cache_read::CacheReadObservation;
using velmar_core::cache_read::CacheReadSource;
using velmar_core::cache_read::CacheReadStatus;
using velmar_core::cache_read::observe_cache_read;
using velmar_core::cache_read::observe_cache_read_stream;
using velmar_core::usage::UsageFamily;

using velmar_test::parsed;

constexpr auto Reported = CacheReadStatus::Reported;
constexpr auto Absent = CacheReadStatus::Absent;
constexpr auto Malformed = CacheReadStatus::Malformed;

// The families BodyThatIsNoObject loops over; a UsageFamily missing from this array is not covered
// by that test.
constexpr UsageFamily all_families[] = {UsageFamily::OpenAiChat, UsageFamily::OpenAiResponses,
                                        UsageFamily::Anthropic,  UsageFamily::Gemini,
                                        UsageFamily::Cohere,     UsageFamily::Ollama,
                                        UsageFamily::Bedrock};

// One body judged for one family; name is handed to SCOPED_TRACE, so a failing case is reported
// under it.
struct BodyCase {
  std::string name;
  UsageFamily family;
  std::string body;
  CacheReadStatus expected;
};

// Reported needs the family's cache leaf to be a whole non-negative integer no larger than
// 50000000000, and 0 counts. Absent means the usage container or the leaf is missing. Malformed
// means either one is present with the wrong type, null included. So OpenAiChat details that are
// missing give Absent, while details set to null give Malformed. prompt_cache_hit_tokens is judged
// before prompt_tokens_details, so a null hit count wins over a valid cached count of 5. Bedrock
// follows the Anthropic leaf, and Ollama never reports.
TEST(ObserveCacheRead, BodiesPerFamily) {
  const std::vector<BodyCase> cases = {
      {"openai zero cached", UsageFamily::OpenAiChat,
       R"({"usage":{"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":0}}})", Reported},
      {"openai no details", UsageFamily::OpenAiChat, R"({"usage":{"prompt_tokens":10}})", Absent},
      {"openai null details", UsageFamily::OpenAiChat,
       R"({"usage":{"prompt_tokens":10,"prompt_tokens_details":null}})", Malformed},
      {"openai no usage", UsageFamily::OpenAiChat, R"({"id":"x"})", Absent},
      {"openai usage is a string", UsageFamily::OpenAiChat, R"({"usage":"x"})", Malformed},
      {"openai null hit wins over details", UsageFamily::OpenAiChat,
       R"({"usage":{"prompt_cache_hit_tokens":null,"prompt_tokens_details":{"cached_tokens":5}}})",
       Malformed},
      {"openai hit reported", UsageFamily::OpenAiChat,
       R"({"usage":{"prompt_cache_hit_tokens":0,"prompt_cache_miss_tokens":9}})", Reported},
      {"at the ceiling", UsageFamily::OpenAiChat,
       R"({"usage":{"prompt_tokens_details":{"cached_tokens":50000000000}}})", Reported},
      {"one past the ceiling", UsageFamily::OpenAiChat,
       R"({"usage":{"prompt_tokens_details":{"cached_tokens":50000000001}}})", Malformed},
      {"negative", UsageFamily::OpenAiChat,
       R"({"usage":{"prompt_tokens_details":{"cached_tokens":-1}}})", Malformed},
      {"whole double", UsageFamily::OpenAiChat,
       R"({"usage":{"prompt_tokens_details":{"cached_tokens":3.0}}})", Malformed},
      {"string count", UsageFamily::OpenAiChat,
       R"({"usage":{"prompt_tokens_details":{"cached_tokens":"3"}}})", Malformed},
      {"boolean count", UsageFamily::OpenAiChat,
       R"({"usage":{"prompt_tokens_details":{"cached_tokens":true}}})", Malformed},
      {"responses reported", UsageFamily::OpenAiResponses,
       R"({"usage":{"input_tokens_details":{"cached_tokens":128}}})", Reported},
      {"responses details missing", UsageFamily::OpenAiResponses, R"({"usage":{}})", Absent},
      {"anthropic reported", UsageFamily::Anthropic, R"({"usage":{"cache_read_input_tokens":0}})",
       Reported},
      {"anthropic null usage", UsageFamily::Anthropic, R"({"usage":null})", Malformed},
      {"gemini reported", UsageFamily::Gemini, R"({"usageMetadata":{"cachedContentTokenCount":7}})",
       Reported},
      {"gemini missing count", UsageFamily::Gemini, R"({"usageMetadata":{}})", Absent},
      {"cohere usage object", UsageFamily::Cohere,
       R"({"usage":{"billed_units":{"input_tokens":3}}})", Absent},
      {"cohere usage not an object", UsageFamily::Cohere, R"({"usage":7})", Malformed},
      {"ollama never reports", UsageFamily::Ollama, R"({"prompt_eval_count":3})", Absent},
      {"bedrock as anthropic", UsageFamily::Bedrock,
       R"({"usage":{"cache_read_input_tokens":"12"}})", Malformed},
  };
  // Each expected observation carries the OriginUsage source, so only the status varies across
  // cases.
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(observe_cache_read(c.family, parsed(c.body)),
              (CacheReadObservation{c.expected, CacheReadSource::OriginUsage}));
  }
}

// An array body fails the container check for families that look for a leaf, giving Malformed.
// Cohere and Ollama give Absent here, although a non-object Cohere usage member gives Malformed.
TEST(ObserveCacheRead, BodyThatIsNoObject) {
  const json::Value array = parsed("[1]");
  for (UsageFamily family : all_families) {
    // The family is cast to its integer value so the trace shows which enumerator failed.
    SCOPED_TRACE(static_cast<int>(family));
    const bool no_leaf = family == UsageFamily::Cohere || family == UsageFamily::Ollama;
    EXPECT_EQ(observe_cache_read(family, array).status, no_leaf ? Absent : Malformed);
  }
}

struct StreamCase {
  std::string name;
  UsageFamily family;
  std::string chunk;
  std::optional<CacheReadStatus> expected;  // nothing: not the final-usage chunk
};

// OpenAiChat: a chunk with null usage is still a content delta while choices is a non-empty array.
// Empty, missing or non-array choices make it the final chunk, and the null usage then gives
// Malformed. OpenAiResponses: in_progress and created chunks give nothing even with null usage. A
// completed chunk, or one whose type is not a string, is judged. A completed chunk with top-level
// usage whose details lack cached_tokens gives Absent.
TEST(ObserveCacheReadStream, FinalUsageChunks) {
  // Anthropic is judged only on message_start and message_delta; a message_start with no usage at
  // all gives nothing, but null usage gives Malformed. Other types, or a non-string type, give
  // nothing even when a cache leaf is present. Gemini is final once usageMetadata exists. Cohere
  // is final when usage sits in delta or at the top. Ollama is final only when done is the boolean
  // true. Bedrock is final once usage appears.
  const std::vector<StreamCase> cases = {
      {"openai delta with null usage", UsageFamily::OpenAiChat,
       R"({"choices":[{"delta":{"content":"Hi"}}],"usage":null})", std::nullopt},
      {"openai closing chunk with null usage", UsageFamily::OpenAiChat,
       R"({"choices":[],"usage":null})", Malformed},
      {"openai null usage without choices", UsageFamily::OpenAiChat, R"({"usage":null})",
       Malformed},
      {"openai null usage, choices not an array", UsageFamily::OpenAiChat,
       R"({"choices":{},"usage":null})", Malformed},
      {"openai usage chunk", UsageFamily::OpenAiChat,
       R"({"choices":[],"usage":{"prompt_tokens":9,"prompt_tokens_details":{"cached_tokens":0}}})",
       Reported},
      {"openai delta without usage", UsageFamily::OpenAiChat, R"({"choices":[{"delta":{}}]})",
       std::nullopt},
      {"responses in progress", UsageFamily::OpenAiResponses,
       R"({"type":"response.in_progress","response":{"usage":null}})", std::nullopt},
      {"responses created", UsageFamily::OpenAiResponses,
       R"({"type":"response.created","response":{"usage":null}})", std::nullopt},
      {"responses completed with null usage", UsageFamily::OpenAiResponses,
       R"({"type":"response.completed","response":{"usage":null}})", Malformed},
      {"responses null usage, type not a string", UsageFamily::OpenAiResponses,
       R"({"type":3,"response":{"usage":null}})", Malformed},
      {"responses completed", UsageFamily::OpenAiResponses,
       R"({"type":"response.completed","response":{"id":"resp_1",
           "usage":{"input_tokens":5,"input_tokens_details":{"cached_tokens":0}}}})",
       Reported},
      {"responses judged on the chunk itself", UsageFamily::OpenAiResponses,
       R"({"type":"response.completed","usage":{"input_tokens_details":{}}})", Absent},
      {"responses text delta", UsageFamily::OpenAiResponses,
       R"({"type":"response.output_text.delta","delta":"Hi"})", std::nullopt},
      {"anthropic message start", UsageFamily::Anthropic,
       R"({"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":472,
           "cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":2}}})",
       Reported},
      {"anthropic message start with null usage", UsageFamily::Anthropic,
       R"({"type":"message_start","message":{"usage":null}})", Malformed},
      {"anthropic message start without usage", UsageFamily::Anthropic,
       R"({"type":"message_start","message":{"id":"msg_1"}})", std::nullopt},
      {"anthropic message delta", UsageFamily::Anthropic,
       R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":15}})",
       Absent},
      {"anthropic other type", UsageFamily::Anthropic,
       R"({"type":"content_block_delta","usage":{"cache_read_input_tokens":1}})", std::nullopt},
      {"anthropic type not a string", UsageFamily::Anthropic,
       R"({"type":null,"usage":{"cache_read_input_tokens":1}})", std::nullopt},
      {"gemini chunk with metadata", UsageFamily::Gemini,
       R"({"candidates":[],"usageMetadata":{"promptTokenCount":3}})", Absent},
      {"gemini chunk without metadata", UsageFamily::Gemini, R"({"candidates":[]})", std::nullopt},
      {"cohere usage inside delta", UsageFamily::Cohere,
       R"({"type":"message-end","delta":{"finish_reason":"COMPLETE",
           "usage":{"billed_units":{"input_tokens":3,"output_tokens":5}}}})",
       Absent},
      {"cohere delta without usage", UsageFamily::Cohere,
       R"({"type":"content-delta","delta":{"message":{}}})", std::nullopt},
      {"cohere usage at top", UsageFamily::Cohere, R"({"usage":"x"})", Malformed},
      {"ollama done", UsageFamily::Ollama, R"({"done":true,"eval_count":3})", Absent},
      {"ollama done as a string", UsageFamily::Ollama, R"({"done":"true"})", std::nullopt},
      {"ollama not done", UsageFamily::Ollama, R"({"done":false})", std::nullopt},
      {"bedrock usage", UsageFamily::Bedrock, R"({"usage":{"cache_read_input_tokens":4}})",
       Reported},
      {"bedrock no usage", UsageFamily::Bedrock, R"({"delta":{}})", std::nullopt},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The chunk is parsed once per case and the optional result is compared whole.
    const auto observed = observe_cache_read_stream(c.family, parsed(c.chunk));
    // A case with a status expects a value with that status and OriginUsage; a case without one
    // expects nullopt.
    if (c.expected) {
      EXPECT_EQ(observed, (CacheReadObservation{*c.expected, CacheReadSource::OriginUsage}));
    } else {
      EXPECT_EQ(observed, std::nullopt);
    }
  }
}

// error holds the expected failure text and stays empty for cases that read successfully.
struct ReadCase {
  std::string name;
  std::string value;
  std::optional<CacheReadObservation> expected;  // nothing: the read fails
  std::string error;
};

// An object is read with its members in any order and extra members ignored. An array must hold
// exactly [status, source], and its length errors give the count found against 2. Names are lower
// snake case and matched exactly, so Reported fails. A status may also be a one-member object
// whose key names the variant, as in {"malformed":null}. The reader does not test coherence:
// ["absent","caller_supplied"] reads.
TEST(CacheReadObservationReader, Forms) {
  const std::vector<ReadCase> cases = {
      {"object, extra member ignored", R"({"status":"reported","source":"origin_usage","note":1})",
       CacheReadObservation{Reported, CacheReadSource::OriginUsage}, ""},
      {"object, any order", R"({"source":"caller_supplied","status":"reported"})",
       CacheReadObservation{Reported, CacheReadSource::CallerSupplied}, ""},
      {"array", R"(["unsupported","explicit_capability"])",
       CacheReadObservation{CacheReadStatus::Unsupported, CacheReadSource::ExplicitCapability}, ""},
      {"incoherent pair still reads", R"(["absent","caller_supplied"])",
       CacheReadObservation{Absent, CacheReadSource::CallerSupplied}, ""},
      {"unit-variant object form", R"({"status":{"malformed":null},"source":"origin_usage"})",
       CacheReadObservation{Malformed, CacheReadSource::OriginUsage}, ""},
      {"array too short", R"(["reported"])", std::nullopt,
       "invalid length 1, expected struct CacheReadObservation with 2 elements"},
      {"array too long", R"(["reported","origin_usage",1])", std::nullopt,
       "invalid length 3, expected struct CacheReadObservation with 2 elements"},
      {"case differs", R"({"status":"Reported","source":"origin_usage"})", std::nullopt,
       "unknown variant `Reported`, expected one of `reported`, `absent`, `malformed`, "
       "`unsupported`"},
      {"source missing", R"({"status":"reported"})", std::nullopt, "missing field `source`"},
      {"status not a string", R"({"status":1,"source":"origin_usage"})", std::nullopt,
       "invalid type: integer `1`, expected enum CacheReadStatus"},
      {"not a record", R"("reported")", std::nullopt,
       "invalid type: string \"reported\", expected struct CacheReadObservation"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the expected value and the expected error text are handed to the support helper for
    // each case.
    velmar_test::expect_read(velmar_core::cache_read::read_observation(parsed(c.value)), c.expected, c.error);
  }
}

// The text form puts status before source. Reading back works both from that text re-parsed and
// from the json::Value built by to_value.
TEST(CacheReadObservationWriter, StatusBeforeSourceAndRoundTrip) {
  const CacheReadObservation o{Malformed, CacheReadSource::OriginUsage};
  std::string out;
  velmar_core::cache_read::serialize(o, out);
  EXPECT_EQ(out, R"({"status":"malformed","source":"origin_usage"})");
  EXPECT_EQ(velmar_core::cache_read::read_observation(parsed(out)), o);
  EXPECT_EQ(velmar_core::cache_read::read_observation(velmar_core::cache_read::to_value(o)), o);
}

// All 4 × 3 pairs are built by casting loop indices, so the test assumes CacheReadStatus has
// enumerators 0 to 3 and CacheReadSource has 0 to 2. OriginUsage is coherent with any status
// except Unsupported, CallerSupplied only with Reported, and ExplicitCapability only with
// Unsupported.
TEST(CacheReadObservation, CoherentPairs) {
  int coherent = 0;
  for (int st = 0; st < 4; ++st) {
    for (int so = 0; so < 3; ++so) {
      const CacheReadObservation o{static_cast<CacheReadStatus>(st),
                                   static_cast<CacheReadSource>(so)};
      const bool expected =
          (o.source == CacheReadSource::OriginUsage && o.status != CacheReadStatus::Unsupported) ||
          (o.source == CacheReadSource::CallerSupplied && o.status == Reported) ||
          (o.source == CacheReadSource::ExplicitCapability &&
           o.status == CacheReadStatus::Unsupported);
      EXPECT_EQ(velmar_core::cache_read::is_coherent(o), expected) << st << "," << so;
      coherent += expected;
    }
  }
  // 3 pairs for OriginUsage, 1 for CallerSupplied and 1 for ExplicitCapability make 5.
  EXPECT_EQ(coherent, 5);
}

// No origin judgement yields "unsupported"; asking for one is a programming
// fault that debug builds stop at, while a release build must not take the
// host process down: it hands back a pair that every holder ignores.
TEST(CacheReadObservation, OriginWithUnsupported) {
#ifdef NDEBUG
  // In release builds origin still returns, and coherent must give nothing for its result.
  const CacheReadObservation o = velmar_core::cache_read::origin(CacheReadStatus::Unsupported);
  EXPECT_EQ(velmar_core::cache_read::coherent(o), std::nullopt);
#else
  // The death check needs "unsupported" in the output of the stopped process; the void cast
  // discards the result that is never reached.
  EXPECT_DEATH((void)velmar_core::cache_read::origin(CacheReadStatus::Unsupported), "unsupported");
#endif
  // An allowed status is simply paired with OriginUsage.
  EXPECT_EQ(velmar_core::cache_read::origin(Absent),
            (CacheReadObservation{Absent, CacheReadSource::OriginUsage}));
}

}  // namespace

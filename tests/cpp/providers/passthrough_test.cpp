/*
 * Checks Passthrough, which forwards each body frame unchanged while a per-provider Sniffer reads
 * usage lines into a running ParsedUsage. It also checks the stream wrapper that drives
 * Passthrough from an HTTP body. frame() returns one StreamChunk per frame, and close() adds a
 * final chunk carrying the settled usage unless the "[DONE]" marker already ended the stream.
 * Fixtures pair raw provider lines with the usage they should parse to. Tables run them through
 * the core, through the sniffers alone, through merge_observation, and through
 * metered_passthrough_inner over scripted or fed bodies driven by block_on.
 */
#include "providers/passthrough.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/rt.hpp"
#include "providers/anthropic.hpp"
#include "providers/cohere.hpp"
#include "providers/gemini.hpp"
#include "providers/local.hpp"
#include "providers/openai.hpp"
#include "providers/openai_responses.hpp"
#include "tests/cpp/providers/scripted_body.hpp"
#include "tests/cpp/support/block_on.hpp"

namespace {

namespace http = velmar_platform::http;
namespace rt = velmar_platform::rt;
using velmar_core::cache_read::CacheReadObservation;
using velmar_core::cache_read::CacheReadSource;
using velmar_core::cache_read::CacheReadStatus;
using velmar_core::usage::ParsedUsage;
using velmar_providers::ChunkItem;
using velmar_providers::ChunkStreamPtr;
using velmar_providers::Passthrough;
using velmar_providers::ProviderError;
using velmar_providers::Sniffer;
using velmar_providers::StreamChunk;

using Obs = std::optional<CacheReadObservation>;
// Plain observations are the ones sniffed lines produce. The two with CallerSupplied appear only
// in the merge table, where incoherent (Absent yet caller-supplied) is a pairing that
// merge_observation drops.
constexpr CacheReadObservation reported{CacheReadStatus::Reported};
constexpr CacheReadObservation absent{CacheReadStatus::Absent};
constexpr CacheReadObservation malformed{CacheReadStatus::Malformed};
constexpr CacheReadObservation caller_reported{CacheReadStatus::Reported,
                                               CacheReadSource::CallerSupplied};
constexpr CacheReadObservation incoherent{CacheReadStatus::Absent, CacheReadSource::CallerSupplied};

// Copy of u with only its cache-read observation replaced, for expected values that differ from a
// fixture in that field alone.
ParsedUsage with_obs(ParsedUsage u, Obs o) {
  u.cache_read_observation = o;
  return u;
}

// Builds an expected chunk with attempts fixed at 1, the count every passthrough chunk in these
// tables must carry. Arguments run bytes, running usage, final usage, observation, finality.
// final_usage is set only on the chunk that ends the stream.
StreamChunk chunk(std::string bytes, std::optional<ParsedUsage> so_far,
                  std::optional<ParsedUsage> final_usage, Obs obs, bool is_final) {
  return StreamChunk{.final_usage = std::move(final_usage),
                     .usage_so_far = std::move(so_far),
                     .bytes = std::move(bytes),
                     .attempts = 1,
                     .cache_read = obs,
                     .is_final = is_final};
}

// OpenAI-compatible chat stream lines.
const std::string delta =
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hi\"}}],\"usage\":null}\n\n";
// Worked example for usage1: 10 prompt tokens with 4 cached give tokens_in 6, cache_read_tokens 4
// and a Reported observation. total_tokens is not used.
const std::string u1 =
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5,"
    "\"total_tokens\":15,\"prompt_tokens_details\":{\"cached_tokens\":4}}}\n\n";
// Has no cached-token details, so alone it yields usage2 with no observation. After u1, the
// running observation stays Reported.
const std::string u2 =
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":1}}\n\n";
// cached_tokens is a string here, which the sniffer judges Malformed.
const std::string u_bad =
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":1,"
    "\"prompt_tokens_details\":{\"cached_tokens\":\"x\"}}}\n\n";
// The end marker. The cases below show it counts only as the first line of an event and only when
// a line ending follows it.
const std::string done = "data: [DONE]\n\n";

const ParsedUsage usage1{.tokens_in = 6,
                         .tokens_out = 5,
                         .cache_read_tokens = 4,
                         .cache_read_observation = reported,
                         .reasoning_included = true};
const ParsedUsage usage2{.tokens_in = 7, .tokens_out = 1, .reasoning_included = true};

// Gemini, Anthropic and Ollama lines.
const std::string g1 =
    "data: {\"usageMetadata\":{\"promptTokenCount\":8,\"candidatesTokenCount\":2}}\r\n\r\n";
// Gemini counts are taken directly. Unlike the other families here, reasoning_included comes out
// false.
const ParsedUsage gemini1{
    .tokens_in = 8, .tokens_out = 2, .cache_read_observation = absent, .reasoning_included = false};
// Anthropic's input_tokens 25 becomes tokens_in 25 as is, with the 5 cache-read tokens kept
// separate rather than subtracted as in the OpenAI case. The output_tokens 1 here is not taken.
const std::string message_start =
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\","
    "\"usage\":{\"input_tokens\":25,\"cache_read_input_tokens\":5,\"output_tokens\":1}}}\n\n";
// A text delta whose text is the word "usage"; it must not be mistaken for a usage line.
const std::string block_delta =
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
    "\"delta\":{\"type\":\"text_delta\",\"text\":\"usage\"}}\n\n";
// Supplies only output_tokens, which the sniffer lays over the running usage left by
// message_start.
const std::string message_delta =
    "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
    "\"end_turn\"},\"usage\":{\"output_tokens\":15}}\n\n";
const ParsedUsage anthropic_start{.tokens_in = 25,
                                  .cache_read_tokens = 5,
                                  .cache_read_observation = reported,
                                  .reasoning_included = true};

// 9 MiB of filler, large enough that an unterminated line of it is handled as a runaway line in
// the long-line cases.
const std::string nine_mib(9u << 20, 'x');

// One scripted run: the frames are fed in order to a Passthrough built from sniffer and
// track_done, and the run must return exactly these chunks.
struct SequenceCase {
  std::string name;
  Sniffer sniffer;
  bool track_done;
  std::vector<std::string> frames;
  std::vector<StreamChunk> chunks;  // the closing chunk included when one is sent
};

// Feeds every frame, then calls close() once. A closing chunk is appended only when close() yields
// one, so cases that ended on the marker list no extra chunk.
std::vector<StreamChunk> run_core(const SequenceCase& c) {
  Passthrough core(c.sniffer, c.track_done);
  std::vector<StreamChunk> out;
  for (const auto& f : c.frames) out.push_back(core.frame(f));
  if (auto closing = core.close()) out.push_back(std::move(*closing));
  return out;
}

// u2_after_u1 keeps Reported because an Absent observation never overwrites a judgement, while
// bad_after_u1 shows that Malformed does replace it.
std::vector<SequenceCase> sequence_cases() {
  namespace openai = velmar_providers::openai;
  const ParsedUsage u2_after_u1 = with_obs(usage2, reported);
  const ParsedUsage bad_after_u1 = with_obs(usage2, malformed);
  // message_delta's output_tokens 15 joins message_start's input and cache counts.
  const ParsedUsage anthropic_end = [] {
    ParsedUsage u = anthropic_start;
    u.tokens_out = 15;
    return u;
  }();
  const ParsedUsage ollama_end{.tokens_in = 3,
                               .tokens_out = 4,
                               .cache_read_observation = absent,
                               .reasoning_included = true};
  // Splices a 9 MiB pad field into u1's JSON right after "data: {". The result is one valid usage
  // line far past the runaway size, delivered whole in one frame.
  const std::string long_usage_line =
      "data: {\"pad\":\"" + nine_mib + "\"," + u1.substr(std::string_view("data: {").size());
  // Only an event that begins with the exact marker line, ended by LF or CRLF, sets is_final.
  // After that, later frames pass through unsniffed and close() adds nothing. An empty frame
  // carries no observation, while a non-empty one without usage carries Absent. With marker
  // tracking, the rest of a runaway line is skipped, so usage glued onto it goes unread.
  return {
      {"usage_and_done_in_one_frame",
       openai::sniff_usage_line,
       true,
       {delta, u1 + done},
       {chunk(delta, {}, {}, absent, false), chunk(u1 + done, usage1, usage1, reported, true)}},
      {"usage_and_done_across_frames_then_more",
       openai::sniff_usage_line,
       true,
       {delta + u1, done, delta},
       {chunk(delta + u1, usage1, {}, reported, false), chunk(done, usage1, usage1, reported, true),
        chunk(delta, usage1, {}, reported, false)}},
      {"no_done_marker",
       openai::sniff_usage_line,
       true,
       {delta, u1},
       {chunk(delta, {}, {}, absent, false), chunk(u1, usage1, {}, reported, false),
        chunk("", usage1, usage1, reported, true)}},
      {"two_blanks_before_done_is_no_marker",
       openai::sniff_usage_line,
       true,
       {u1, "data:  [DONE]\n\n"},
       {chunk(u1, usage1, {}, reported, false),
        chunk("data:  [DONE]\n\n", usage1, {}, reported, false),
        chunk("", usage1, usage1, reported, true)}},
      {"blank_after_done_is_no_marker",
       openai::sniff_usage_line,
       true,
       {u1, "data: [DONE] \n\n"},
       {chunk(u1, usage1, {}, reported, false),
        chunk("data: [DONE] \n\n", usage1, {}, reported, false),
        chunk("", usage1, usage1, reported, true)}},
      {"no_blank_and_crlf_is_the_marker",
       openai::sniff_usage_line,
       true,
       {u1, "data:[DONE]\r\n"},
       {chunk(u1, usage1, {}, reported, false),
        chunk("data:[DONE]\r\n", usage1, usage1, reported, true)}},
      {"done_inside_an_event",
       openai::sniff_usage_line,
       true,
       {"data: {\"choices\":[]}\ndata: [DONE]\n\n"},
       {chunk("data: {\"choices\":[]}\ndata: [DONE]\n\n", {}, {}, absent, false),
        chunk("", {}, {}, absent, true)}},
      {"done_after_bare_data_line",
       openai::sniff_usage_line,
       true,
       {"data\r\ndata: [DONE]\n\n"},
       {chunk("data\r\ndata: [DONE]\n\n", {}, {}, absent, false), chunk("", {}, {}, absent, true)}},
      {"unterminated_done_at_the_end",
       openai::sniff_usage_line,
       true,
       {u1, "data: [DONE]"},
       {chunk(u1, usage1, {}, reported, false), chunk("data: [DONE]", usage1, {}, reported, false),
        chunk("", usage1, usage1, reported, true)}},
      {"lines_after_the_marker_not_sniffed",
       openai::sniff_usage_line,
       true,
       {done + u1, u2},
       {chunk(done + u1, {}, {}, absent, true), chunk(u2, {}, {}, absent, false)}},
      {"empty_body", openai::sniff_usage_line, true, {}, {chunk("", {}, {}, absent, true)}},
      {"empty_frame_sets_no_observation",
       openai::sniff_usage_line,
       true,
       {""},
       {chunk("", {}, {}, std::nullopt, false), chunk("", {}, {}, absent, true)}},
      {"two_usage_lines_last_wins",
       openai::sniff_usage_line,
       true,
       {u1, u2},
       {chunk(u1, usage1, {}, reported, false), chunk(u2, u2_after_u1, {}, reported, false),
        chunk("", u2_after_u1, u2_after_u1, reported, true)}},
      {"reported_then_malformed",
       openai::sniff_usage_line,
       true,
       {u1, u_bad},
       {chunk(u1, usage1, {}, reported, false), chunk(u_bad, bad_after_u1, {}, malformed, false),
        chunk("", bad_after_u1, bad_after_u1, malformed, true)}},
      {"long_unterminated_line_rest_skipped_with_marker_tracking",
       openai::sniff_usage_line,
       true,
       {"data: " + nine_mib, u1},
       {chunk("data: " + nine_mib, {}, {}, absent, false), chunk(u1, {}, {}, absent, false),
        chunk("", {}, {}, absent, true)}},
      {"long_unterminated_line_rest_sniffed_without",
       velmar_providers::gemini::sniff_usage_line,
       false,
       {"data: " + nine_mib, g1},
       {chunk("data: " + nine_mib, {}, {}, absent, false), chunk(g1, gemini1, {}, absent, false),
        chunk("", gemini1, gemini1, absent, true)}},
      {"long_line_whole_in_one_frame_is_sniffed",
       openai::sniff_usage_line,
       true,
       {long_usage_line},
       {chunk(long_usage_line, usage1, {}, reported, false),
        chunk("", usage1, usage1, reported, true)}},
      {"anthropic_start_and_delta_add_up",
       velmar_providers::anthropic::sniff_usage_line,
       false,
       {message_start, block_delta, message_delta},
       {chunk(message_start, anthropic_start, {}, reported, false),
        chunk(block_delta, anthropic_start, {}, reported, false),
        chunk(message_delta, anthropic_end, {}, reported, false),
        chunk("", anthropic_end, anthropic_end, reported, true)}},
      {"ollama_unterminated_last_line_sniffed_at_the_end",
       velmar_providers::local::sniff_usage_line,
       false,
       {"{\"message\":{\"content\":\"hi\"},\"done\":false}\n",
        "{\"done\":true,\"prompt_eval_count\":3,\"eval_count\":4}"},
       {chunk("{\"message\":{\"content\":\"hi\"},\"done\":false}\n", {}, {}, absent, false),
        chunk("{\"done\":true,\"prompt_eval_count\":3,\"eval_count\":4}", {}, {}, absent, false),
        chunk("", ollama_end, ollama_end, absent, true)}},
  };
}

TEST(Passthrough, ChunkSequences) {
  for (const auto& c : sequence_cases()) {
    SCOPED_TRACE(c.name);
    const auto got = run_core(c);
    // ASSERT on the count ends the case before the per-index loop could read past either vector.
    ASSERT_EQ(got.size(), c.chunks.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i], c.chunks[i]);
    }
  }
}

// Feeds 20 MiB of one unterminated line in 1 MiB frames. Each frame must still pass through whole,
// and close() must still produce a final chunk.
TEST(Passthrough, ARunawayLineKeepsTheBufferBounded) {
  Passthrough core(velmar_providers::openai::sniff_usage_line, true);
  const std::string frame(1u << 20, 'x');
  for (int i = 0; i < 20; ++i) {
    auto c = core.frame(frame);
    EXPECT_EQ(c.bytes.size(), frame.size());
  }
  auto closing = core.close();
  ASSERT_TRUE(closing.has_value());
  EXPECT_TRUE(closing->is_final);
}

// The data line of a one-event fixture.
std::string data_line(const std::string& event) {
  // Precondition: event contains "data:". Otherwise find returns npos and substr throws
  // std::out_of_range.
  return event.substr(event.find("data:"));
}

// One sniffer call on a single line, with the expected return value and the resulting running
// usage.
struct SniffCase {
  std::string name;
  Sniffer sniffer;
  std::string line;
  bool yielded;
  ParsedUsage running;  // after the line, starting from nothing
};

// Near misses show each sniffer keys on its own shape. Usage under the wrong event type or field
// name, a null usage, or an Ollama line with a "data:" prefix all yield false. Cohere's
// message-end with empty billed_units returns false yet still records Absent.
TEST(Sniffers, LinesWithUsageAndNearMisses) {
  namespace responses = velmar_providers::openai_responses;
  // The Responses shape subtracts cached tokens like chat does: input 10 with 2 cached gives
  // tokens_in 8. Anthropic's message_delta alone yields only tokens_out 15 and Absent.
  const std::vector<SniffCase> cases = {
      {"openai_usage", velmar_providers::openai::sniff_usage_line, u1, true, usage1},
      {"openai_null_usage", velmar_providers::openai::sniff_usage_line, delta, false, {}},
      {"responses_usage_at_the_top",
       responses::sniff_responses_usage_line,
       "data: {\"type\":\"response.completed\",\"usage\":{\"input_tokens\":10,"
       "\"output_tokens\":3}}\n",
       true,
       {.tokens_in = 10,
        .tokens_out = 3,
        .cache_read_observation = absent,
        .reasoning_included = true}},
      {"responses_usage_under_response",
       responses::sniff_responses_usage_line,
       "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"r\",\"usage\":{"
       "\"input_tokens\":10,\"input_tokens_details\":{\"cached_tokens\":2},\"output_tokens\":3}}}"
       "\n",
       true,
       {.tokens_in = 8,
        .tokens_out = 3,
        .cache_read_tokens = 2,
        .cache_read_observation = reported,
        .reasoning_included = true}},
      {"responses_null_usage_while_created",
       responses::sniff_responses_usage_line,
       "data: {\"type\":\"response.created\",\"response\":{\"id\":\"r\",\"usage\":null}}\n",
       false,
       {}},
      {"anthropic_message_start", velmar_providers::anthropic::sniff_usage_line,
       data_line(message_start), true, anthropic_start},
      {"anthropic_message_delta",
       velmar_providers::anthropic::sniff_usage_line,
       data_line(message_delta),
       true,
       {.tokens_out = 15, .cache_read_observation = absent, .reasoning_included = true}},
      {"anthropic_usage_on_another_type",
       velmar_providers::anthropic::sniff_usage_line,
       "data: {\"type\":\"content_block_delta\",\"usage\":{\"output_tokens\":3}}\n",
       false,
       {}},
      {"anthropic_start_without_usage",
       velmar_providers::anthropic::sniff_usage_line,
       "data: {\"type\":\"message_start\",\"message\":{\"id\":\"m\"},\"usage\":{}}\n",
       false,
       {}},
      {"gemini_usage_metadata", velmar_providers::gemini::sniff_usage_line, g1, true, gemini1},
      {"gemini_usage_under_another_name",
       velmar_providers::gemini::sniff_usage_line,
       "data: {\"candidates\":[],\"usage\":{\"promptTokenCount\":1}}\n",
       false,
       {}},
      {"cohere_usage",
       velmar_providers::cohere::sniff_usage_line,
       "data: {\"type\":\"message-end\",\"usage\":{\"billed_units\":{\"input_tokens\":5,"
       "\"output_tokens\":7}}}\n",
       true,
       {.tokens_in = 5,
        .tokens_out = 7,
        .cache_read_observation = absent,
        .reasoning_included = true}},
      {"cohere_delta_usage",
       velmar_providers::cohere::sniff_usage_line,
       "data: {\"type\":\"message-end\",\"delta\":{\"finish_reason\":\"COMPLETE\",\"usage\":{"
       "\"tokens\":{\"input_tokens\":4,\"output_tokens\":2}}}}\n",
       true,
       {.tokens_in = 4,
        .tokens_out = 2,
        .cache_read_observation = absent,
        .reasoning_included = true}},
      {"cohere_usage_without_counts",
       velmar_providers::cohere::sniff_usage_line,
       "data: {\"type\":\"message-end\",\"delta\":{\"usage\":{\"billed_units\":{}}}}\n",
       false,
       {.cache_read_observation = absent}},
      {"ollama_bare_line",
       velmar_providers::local::sniff_usage_line,
       "  {\"done\":true,\"prompt_eval_count\":3,\"eval_count\":4}\r\n",
       true,
       {.tokens_in = 3,
        .tokens_out = 4,
        .cache_read_observation = absent,
        .reasoning_included = true}},
      {"ollama_data_prefixed_line",
       velmar_providers::local::sniff_usage_line,
       "data: {\"done\":true,\"eval_count\":4}\n",
       false,
       {}},
      {"ollama_line_without_counts",
       velmar_providers::local::sniff_usage_line,
       "{\"done\":false,\"message\":{\"content\":\"usage\"}}\n",
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a default ParsedUsage, so the comparison sees only what that one line
    // wrote.
    ParsedUsage running;
    EXPECT_EQ(c.sniffer(c.line, running), c.yielded);
    EXPECT_EQ(running, c.running);
  }
}

// A seen value replaces the stored one except in two cases: an Absent over a judgement, or the
// incoherent pair. A stored incoherent pair is cleared even when nothing is seen.
TEST(MergeObservation, AbsentNeverOverwritesAJudgement) {
  struct Case {
    std::string name;
    Obs stored;
    Obs seen;
    Obs merged;
  };
  const Case cases[] = {
      {"nothing_seen", std::nullopt, std::nullopt, std::nullopt},
      {"absent_fills_empty_slot", std::nullopt, absent, absent},
      {"absent_keeps_reported", reported, absent, reported},
      {"malformed_replaces_reported", reported, malformed, malformed},
      {"reported_replaces_absent", absent, reported, reported},
      {"caller_pair_replaces", reported, caller_reported, caller_reported},
      {"incoherent_stored_forgotten", incoherent, std::nullopt, std::nullopt},
      {"incoherent_stored_then_absent", incoherent, absent, absent},
      {"incoherent_seen_ignored", reported, incoherent, reported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // tokens_in 1 checks that merging touches only the observation.
    ParsedUsage running{.tokens_in = 1, .cache_read_observation = c.stored};
    velmar_providers::merge_observation(running, c.seen);
    EXPECT_EQ(running, (ParsedUsage{.tokens_in = 1, .cache_read_observation = c.merged}));
  }
}

// Every item the stream gives, until its end.
rt::Task<std::vector<ChunkItem>> collect(ChunkStreamPtr stream) {
  // Items are kept in arrival order until next() yields nullopt.
  std::vector<ChunkItem> items;
  for (;;) {
    std::optional<ChunkItem> item = co_await stream->next();
    if (!item) break;
    items.push_back(std::move(*item));
  }
  // The end stays the end.
  std::optional<ChunkItem> again = co_await stream->next();
  EXPECT_FALSE(again.has_value());
  co_return items;
}

// A body error surfaces as one transport_failure item with a fixed message. It follows the chunks
// already produced, and no closing chunk is added. This holds even after the marker made a chunk
// final. A clean end still gets its closing chunk.
TEST(MeteredPassthrough, BodyFailureIsOneTransportFailureAndTheEnd) {
  const ProviderError failure = ProviderError::transport_failure("error decoding response body");
  struct Case {
    std::string name;
    std::vector<http::BodyItem> body;
    std::vector<ChunkItem> items;
  };
  std::vector<Case> cases = {
      {"after_two_frames",
       {delta, u1, std::unexpected(http::decode_error())},
       {chunk(delta, {}, {}, absent, false), chunk(u1, usage1, {}, reported, false),
        std::unexpected(failure)}},
      {"after_the_marker",
       {u1 + done, std::unexpected(http::decode_error())},
       {chunk(u1 + done, usage1, usage1, reported, true), std::unexpected(failure)}},
      {"clean_end",
       {u1},
       {chunk(u1, usage1, {}, reported, false), chunk("", usage1, usage1, reported, true)}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // OpenAI sniffing with marker tracking, over a scripted body that yields the listed items in
    // order.
    auto stream = velmar_providers::metered_passthrough_inner(
        velmar_test::body_of(std::move(c.body)), velmar_providers::openai::sniff_usage_line, true);
    EXPECT_EQ(velmar_test::block_on(collect(std::move(stream))), c.items);
  }
}

// Starts a next() that a 20 ms deadline abandons, then sends two frames and reads two chunks. Both
// must arrive, so abandoning a pending next() must not consume a body item.
rt::Task<std::vector<ChunkItem>> next_cancelled_then_fed(
    ChunkStreamPtr stream, velmar_platform::sync::Sender<http::BodyItem> feed) {
  using namespace std::chrono_literals;
  std::vector<ChunkItem> items;
  EXPECT_FALSE(stream->ready());
  auto timed = co_await rt::with_deadline(rt::Clock::now() + 20ms, stream->next());
  EXPECT_FALSE(timed.has_value());  // the deadline came first
  // Frames are sent only after the timeout, so any frame the abandoned next() had taken would be
  // missing from the two reads below.
  static_cast<void>(feed.try_send(http::BodyItem(delta)));
  static_cast<void>(feed.try_send(http::BodyItem(u1)));
  // ready() reports a queued frame without awaiting.
  EXPECT_TRUE(stream->ready());
  for (int i = 0; i < 2; ++i) {
    std::optional<ChunkItem> item = co_await stream->next();
    if (item) items.push_back(std::move(*item));
  }
  co_return items;
}

TEST(MeteredPassthrough, CancelledNextLosesNoFrame) {
  auto fed = velmar_test::fed_body();
  auto stream = velmar_providers::metered_passthrough_inner(
      std::move(fed.body), velmar_providers::openai::sniff_usage_line, true);
  auto items = velmar_test::block_on(next_cancelled_then_fed(std::move(stream), *fed.feed));
  // The same chunks the core gives for these two frames run directly.
  const std::vector<ChunkItem> expected = {chunk(delta, {}, {}, absent, false),
                                           chunk(u1, usage1, {}, reported, false)};
  EXPECT_EQ(items, expected);
}

// Releasing the stream must release the body it owns, which the probe records, and close the
// feed's channel.
TEST(MeteredPassthrough, DroppingTheStreamDropsTheBody) {
  auto fed = velmar_test::fed_body();
  auto stream = velmar_providers::metered_passthrough_inner(
      std::move(fed.body), velmar_providers::openai::sniff_usage_line, true);
  EXPECT_FALSE(fed.probe->dropped);
  stream.reset();
  EXPECT_TRUE(fed.probe->dropped);
  EXPECT_TRUE(fed.feed->is_closed());
}

}  // namespace

/*
 * Tests the typed stream layer in three parts. The first is DecoderFrame: it splits raw chunks
 * into lines, hands each line to a StreamHandler, enforces a pending-line limit and turns closing
 * usage facts into one usage event. The second is the observation wrapper, which folds cache-read
 * judgements across chunks and attaches them to usage events. The third is the timing helpers,
 * which measure elapsed milliseconds and fill latency fields. LineHandler gives the frame a tiny
 * line format, while CountingChunks and TimedEvents wrap streams so tests can see when chunks are
 * pulled and what the clock reads. Outputs are compared through render, so order, errors included,
 * is checked.
 */
#include "providers/typed_stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cache_read.hpp"
#include "core/chat_response.hpp"
#include "core/usage.hpp"
#include "providers/provider.hpp"
#include "tests/cpp/support/block_on.hpp"
#include "tests/cpp/support/framing.hpp"
#include "tests/cpp/support/scripted_provider.hpp"
#include "tests/cpp/support/typed_calls.hpp"

namespace {

using velmar_test::collect;
namespace chat = velmar_core::chat;
namespace cache_read = velmar_core::cache_read;
namespace rt = velmar_platform::rt;
namespace typed = velmar_providers::typed;
using velmar_core::usage::ParsedUsage;
using velmar_providers::ChunkItem;
using velmar_providers::ProviderError;
using velmar_providers::StreamChunk;
using velmar_test::closing_chunk;
using velmar_test::data_chunk;
using velmar_test::framing::render;
using Event = chat::ChatStreamEventV1;
using typed::EventItem;

// Cache-read judgements shared by the fold, usage and observation tests; each pairs a status with
// a source where one is given.
constexpr cache_read::CacheReadObservation reported{cache_read::CacheReadStatus::Reported};
constexpr cache_read::CacheReadObservation absent{cache_read::CacheReadStatus::Absent};
constexpr cache_read::CacheReadObservation malformed{cache_read::CacheReadStatus::Malformed};
constexpr cache_read::CacheReadObservation caller{cache_read::CacheReadStatus::Reported,
                                                  cache_read::CacheReadSource::CallerSupplied};
// The fold test shows this pairing is skipped without disturbing the stored judgement, and
// usage_from_facts leaves it off the usage, which keeps the default observation.
constexpr cache_read::CacheReadObservation incoherent{cache_read::CacheReadStatus::Unsupported,
                                                      cache_read::CacheReadSource::OriginUsage};

// A line format small enough to read in a test: "text X", "usage N" (a final
// usage of N input tokens, which sets the usage-sent flag), "start",
// "finish", "fail X" (an in-band failure). Each hook call is recorded.
class LineHandler final : public typed::StreamHandler {
 public:
  // With a null list the handler still decodes but records nothing.
  explicit LineHandler(std::vector<std::string>* calls = nullptr) : calls_(calls) {}

  // The recorded text keeps any trailing newline; the newline is stripped only for matching, so a
  // terminated and an unterminated line decode alike.
  void on_line(std::string_view line, typed::FrameContext& frame) override {
    note("line " + std::string(line));
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.starts_with("text ")) {
      // substr(5) drops the "text " prefix, so "text a" emits the delta "a".
      frame.emit({Event::TextDelta{std::string(line.substr(5))}});
    } else if (line.starts_with("usage ")) {
      chat::UsageV2 usage;
      // std::stoull throws on a non-number; every test feeds digits here.
      usage.tokens_in = std::stoull(std::string(line.substr(6)));
      usage.completeness = chat::UsageCompleteness::Final;
      // Attempts come from the frame, so the usage belongs to the attempt of the chunk whose bytes
      // held the line; the end-of-input test expects 3.
      usage.attempts = frame.attempts();
      frame.emit({Event::Usage{usage}});
      // Marking usage as sent is what stops the frame from turning the closing chunk's facts into
      // a second usage event.
      frame.set_usage_sent();
    } else if (line == "start") {
      frame.emit({Event::ResponseStart{"r1", std::string(frame.model())}});
    } else if (line == "finish") {
      frame.emit({Event::Finish{chat::FinishReasonV1::Stop}});
    } else if (line.starts_with("fail ")) {
      // After fail the hooks test sees no further on_line, after_chunk or at_end calls, even for
      // lines already in the same chunk.
      frame.fail(ProviderError::transport_failure(std::string(line.substr(5))));
    }
  }
  // Runs once per chunk after that chunk's complete lines, including chunks that complete no line.
  void after_chunk(typed::FrameContext&) override { note("after chunk"); }
  void at_end(typed::FrameContext&) override { note("at end"); }

 private:
  void note(std::string call) {
    if (calls_ != nullptr) calls_->push_back(std::move(call));
  }
  std::vector<std::string>* calls_;
};

// Ignores the model; decode_every_framing takes its address as the handler factory.
std::unique_ptr<typed::StreamHandler> make_line_handler(std::string_view) {
  return std::make_unique<LineHandler>();
}

EventItem text(std::string delta) {
  return Event{Event::TextDelta{std::move(delta)}};
}

EventItem usage_event(chat::UsageV2 usage) {
  return Event{Event::Usage{std::move(usage)}};
}

// Only tokens_in is set, so expected events differ only in that count.
ParsedUsage facts_of(std::uint64_t tokens_in) {
  ParsedUsage facts;
  facts.tokens_in = tokens_in;
  return facts;
}

// The usage event the frame makes from facts.
EventItem facts_event(const ParsedUsage& facts, std::uint32_t attempts) {
  // Builds the expectation through the same usage_from_facts the frame uses, so these tests check
  // where the event lands and its attempts, not its field mapping.
  return usage_event(typed::usage_from_facts(facts, chat::UsageCompleteness::Final, attempts));
}

typed::EventStreamPtr line_stream(std::vector<ChunkItem> chunks) {
  return typed::decode_stream(velmar_test::chunk_stream(std::move(chunks)), "m",
                              std::make_unique<LineHandler>());
}

// ---------------------------------------------------------------------------
// The frame.

TEST(DecoderFrame, PendingBytesUpToTheLimitPassAndOneMoreFailsOnce) {
  // Runs twice: exactly max_pending_line unterminated bytes stay pending, and one more byte trips
  // the limit.
  for (const std::size_t size : {typed::max_pending_line, typed::max_pending_line + 1}) {
    SCOPED_TRACE(size);
    typed::DecoderFrame frame("m", make_line_handler("m"));
    std::vector<EventItem> out;
    // "text a\n" completes a line first, leaving size bytes of 'x' with no newline pending.
    frame.on_chunk(data_chunk("text a\n" + std::string(size, 'x')), out);
    if (size == typed::max_pending_line) {
      EXPECT_EQ(render(out), render({text("a")}));
      EXPECT_FALSE(frame.finished());
      continue;
    }
    EXPECT_EQ(render(out),
              render({text("a"), std::unexpected(ProviderError::transport_failure(
                                     "upstream stream exceeded 8388608 bytes with no line "
                                     "boundary"))}));
    // Once failed, the frame ignores later data, closing facts and the end, so out still holds
    // just the delta and the single error.
    EXPECT_TRUE(frame.finished());
    frame.on_chunk(data_chunk("text b\n"), out);
    frame.on_chunk(closing_chunk(facts_of(5)), out);
    frame.on_end(out);
    EXPECT_EQ(out.size(), 2u);
  }
}

TEST(DecoderFrame, TransportErrorAfterDeltasEndsWithoutUsage) {
  const ProviderError timeout = ProviderError::timeout(std::chrono::seconds(90));
  std::vector<ChunkItem> chunks{data_chunk("text a\ntext b\n"), data_chunk("text c\n"),
                                std::unexpected(timeout), data_chunk("text d\n")};
  EXPECT_EQ(render(collect(line_stream(std::move(chunks)))),
            render({text("a"), text("b"), text("c"), std::unexpected(timeout)}));
}

TEST(DecoderFrame, FinalFactsGiveOneUsageEventAfterTheirChunksLines) {
  const ParsedUsage first = facts_of(5);
  const ParsedUsage second = facts_of(9);
  StreamChunk carrying = data_chunk("text a\n", 3);
  carrying.final_usage = first;
  // This chunk both carries lines and is final; its lines come out before the usage event built
  // from its facts with attempts 3.
  carrying.is_final = true;
  StreamChunk again = closing_chunk(second, 3);
  // The later data chunk still decodes, but the second closing facts (9 tokens) yield no second
  // usage event.
  std::vector<ChunkItem> chunks{std::move(carrying), data_chunk("text b\n", 3), std::move(again)};
  EXPECT_EQ(render(collect(line_stream(std::move(chunks)))),
            render({text("a"), facts_event(first, 3), text("b")}));
}

TEST(DecoderFrame, UsageFromTheLinesHidesTheFacts) {
  // The line's own usage (4 tokens, attempts 2) is the only usage; the closing facts of 5 are
  // dropped because the handler set the sent flag.
  std::vector<ChunkItem> chunks{data_chunk("usage 4\n", 2), closing_chunk(facts_of(5), 2)};
  chat::UsageV2 from_line;
  from_line.tokens_in = 4;
  from_line.completeness = chat::UsageCompleteness::Final;
  from_line.attempts = 2;
  EXPECT_EQ(render(collect(line_stream(std::move(chunks)))), render({usage_event(from_line)}));
}

TEST(DecoderFrame, UnterminatedLastLineGoesBeforeTheClosingUsage) {
  // The same bytes whatever the framing: the closing chunk ends the pending
  // line before its facts become the usage event.
  const auto items =
      velmar_test::framing::decode_every_framing(&make_line_handler, "m", "text a\ntext b\n");
  EXPECT_EQ(render(items),
            render({text("a"), text("b"), facts_event(velmar_test::framing::closing_facts(), 2)}));
}

TEST(DecoderFrame, EndOfInputKeepsTheLastAttemptCount) {
  // No closing chunk (the transport saw the end marker): the last line is
  // decoded at the end of input and still belongs to attempt 3.
  std::vector<ChunkItem> chunks{data_chunk("text a\nusage 4", 3)};
  chat::UsageV2 from_line;
  from_line.tokens_in = 4;
  from_line.completeness = chat::UsageCompleteness::Final;
  from_line.attempts = 3;
  EXPECT_EQ(render(collect(line_stream(std::move(chunks)))),
            render({text("a"), usage_event(from_line)}));
}

TEST(DecoderFrame, HooksRunInOrderAndNotAfterAFailure) {
  struct Case {
    std::string name;
    std::vector<std::string> frames;
    bool transport_error;
    std::vector<std::string> calls;
  };
  // Normal end: " b\n" completes the pending "text"; the "start" chunk completes no line yet gets
  // after_chunk; the closing chunk flushes "start" then runs after_chunk; at_end runs last.
  // In-band failure stops everything after "fail x". A transport error stops at_end.
  const std::vector<Case> cases{
      {"normal end",
       {"text a\ntext", " b\n"},
       false,
       {"line text a\n", "after chunk", "line text b\n", "after chunk", "after chunk",
        "line start\n", "after chunk", "at end"}},
      {"in-band failure", {"fail x\ntext a\n", "text b\n"}, false, {"line fail x\n"}},
      {"transport error", {"text a\n"}, true, {"line text a\n", "after chunk"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> calls;
    typed::DecoderFrame frame("m", std::make_unique<LineHandler>(&calls));
    std::vector<EventItem> out;
    for (const std::string& bytes : c.frames) frame.on_chunk(data_chunk(bytes), out);
    if (c.transport_error) {
      frame.on_error(ProviderError::transport_failure("reset"), out);
    } else {
      // Left unterminated on purpose, so only the closing chunk can deliver this line to the
      // handler.
      frame.on_chunk(data_chunk("start"), out);
      // A closing chunk with no facts, so no usage event is expected from it.
      frame.on_chunk(closing_chunk(std::nullopt), out);
    }
    frame.on_end(out);
    EXPECT_EQ(calls, c.calls);
  }
}

// Counts how often a chunk is taken.
class CountingChunks final : public velmar_providers::ChunkStream {
 public:
  CountingChunks(std::vector<ChunkItem> items, std::shared_ptr<int> taken)
      : inner_(std::move(items)), taken_(std::move(taken)) {}
  bool ready() override { return inner_.ready(); }
  rt::Task<std::optional<ChunkItem>> next() override {
    // Incremented before the await, so the count reflects pulls begun, not items received.
    ++*taken_;
    auto item = co_await inner_.next();
    co_return item;
  }

 private:
  velmar_test::ListChunkStream inner_;
  std::shared_ptr<int> taken_;
};

rt::Task<std::vector<std::pair<bool, int>>> pull_three(typed::EventStreamPtr stream,
                                                       std::shared_ptr<int> taken) {
  // Pairs each pull with whether the stream said it was ready beforehand and how many chunks had
  // been taken afterwards.
  std::vector<std::pair<bool, int>> seen;  // ready before each pull, chunks taken after it
  for (int i = 0; i < 3; ++i) {
    const bool ready = stream->ready();
    auto item = co_await stream->next();
    seen.emplace_back(ready, *taken);
  }
  co_return seen;
}

TEST(DecoderFrame, EventsOfOneChunkAreHandedOutBeforeTheNextChunkIsTaken) {
  // The only wait is for a chunk, and only when nothing is queued: so a
  // cancelled wait can never strand events decoded from an earlier chunk.
  auto taken = std::make_shared<int>(0);
  std::vector<ChunkItem> chunks{data_chunk("text a\ntext b\n"), data_chunk("text c\n")};
  auto stream = typed::decode_stream(std::make_unique<CountingChunks>(std::move(chunks), taken),
                                     "m", std::make_unique<LineHandler>());
  const auto seen = velmar_test::block_on(pull_three(std::move(stream), taken));
  // Pull one is not ready and takes chunk 1, yielding "a"; pull two is ready with "b" queued and
  // takes nothing; pull three is not ready again and takes chunk 2.
  EXPECT_EQ(seen, (std::vector<std::pair<bool, int>>{{false, 1}, {true, 1}, {false, 2}}));
}

// With an incoherent observation and Partial completeness the usage gets no observation and no
// outcome; a given duration gets the Origin source.
TEST(DecoderFrame, UsageFromFactsFollowsTheRecordRules) {
  ParsedUsage facts;
  facts.tokens_in = 1;
  facts.tokens_out = 2;
  facts.cache_creation_tokens = 3;
  facts.cache_read_tokens = 4;
  facts.duration_ms = 500;
  facts.cache_read_observation = incoherent;
  chat::UsageV2 expected;
  expected.tokens_in = 1;
  expected.tokens_out = 2;
  expected.cache_creation_tokens = 3;
  expected.cache_read_tokens = 4;
  expected.duration_ms = 500;
  expected.duration_source = chat::LatencySource::Origin;
  expected.completeness = chat::UsageCompleteness::Partial;
  expected.attempts = 7;
  EXPECT_EQ(typed::usage_from_facts(facts, chat::UsageCompleteness::Partial, 7), expected);

  // A reported observation with Final completeness adds outcome "success"; a given time to first
  // token also gets the Origin source, and the reasoning fields pass through unchanged.
  facts.reasoning_tokens = 6;
  facts.reasoning_included = false;
  facts.time_to_first_token_ms = 40;
  facts.cache_read_observation = reported;
  expected.reasoning_tokens = 6;
  expected.reasoning_included = false;
  expected.time_to_first_token_ms = 40;
  expected.time_to_first_token_source = chat::LatencySource::Origin;
  expected.cache_read_observation = reported;
  expected.completeness = chat::UsageCompleteness::Final;
  expected.outcome = "success";
  EXPECT_EQ(typed::usage_from_facts(facts, chat::UsageCompleteness::Final, 7), expected);
}

// ---------------------------------------------------------------------------
// Observation.

TEST(Observation, FoldKeepsTheLatestCoherentJudgement) {
  struct Case {
    std::string name;
    std::vector<std::optional<cache_read::CacheReadObservation>> chunks;
    std::optional<cache_read::CacheReadObservation> stored;
  };
  // Absent is kept only until something better: a later absent cannot replace reported, but
  // malformed and a caller-supplied report can; incoherent entries and chunks without a judgement
  // leave the record alone.
  const std::vector<Case> cases{
      {"absent alone", {absent}, absent},
      {"absent, reported, absent", {absent, reported, absent}, reported},
      {"reported then malformed", {reported, malformed}, malformed},
      {"caller supplied takes over", {reported, caller}, caller},
      {"incoherent ignored", {reported, incoherent, std::nullopt}, reported},
      {"nothing", {std::nullopt}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    typed::Observation record;
    std::uint32_t attempts = 0;
    for (const auto& observation : c.chunks) {
      // Each chunk carries one more attempt than the last, so the record must end with the final
      // chunk's count.
      StreamChunk chunk = data_chunk("x", ++attempts);
      chunk.cache_read = observation;
      typed::fold_chunk(record, chunk);
    }
    EXPECT_EQ(record, (typed::Observation{attempts, c.stored}));
  }
}

TEST(Observation, CandidatesInsideUsageCountBeforeTheChunksOwn) {
  StreamChunk chunk = data_chunk("x");
  ParsedUsage so_far;
  so_far.cache_read_observation = malformed;
  chunk.usage_so_far = so_far;
  chunk.cache_read = absent;
  typed::Observation record;
  // The record ends malformed although the chunk's own field says absent, because the judgement
  // inside usage_so_far is taken first.
  typed::fold_chunk(record, chunk);
  EXPECT_EQ(record.observation, malformed);
}

typed::EventStreamPtr observed(std::vector<ChunkItem> chunks) {
  return typed::decode_with_observation(
      velmar_test::chunk_stream(std::move(chunks)), "m",
      [](velmar_providers::ChunkStreamPtr inner, std::string model) {
        return typed::decode_stream(std::move(inner), std::move(model),
                                    std::make_unique<LineHandler>());
      });
}

StreamChunk observed_chunk(std::string bytes, cache_read::CacheReadObservation observation,
                           std::uint32_t attempts = 1) {
  StreamChunk chunk = data_chunk(std::move(bytes), attempts);
  chunk.cache_read = observation;
  return chunk;
}

TEST(Observation, UsageEventsCarryTheStatusAndChangesAreAnnounced) {
  chat::UsageV2 line_usage;
  line_usage.tokens_in = 4;
  line_usage.completeness = chat::UsageCompleteness::Final;
  line_usage.attempts = 1;

  chat::UsageV2 with_absent = line_usage;
  with_absent.cache_read_observation = absent;
  // When the report comes after usage was already sent, a copy of that usage goes out before the
  // next event, marked Unavailable, stamped with the reporting chunk's attempt (2) and carrying
  // the observation.
  chat::UsageV2 extra_copy = line_usage;
  extra_copy.completeness = chat::UsageCompleteness::Unavailable;
  extra_copy.attempts = 2;
  extra_copy.cache_read_observation = reported;
  // When no usage was ever sent, a zero usage marked Unavailable carries the observation instead.
  chat::UsageV2 zero;
  zero.completeness = chat::UsageCompleteness::Unavailable;
  zero.attempts = 1;
  zero.cache_read_observation = reported;

  struct Case {
    std::string name;
    std::vector<ChunkItem> chunks;
    std::vector<EventItem> expected;
  };
  std::vector<Case> cases;
  // The first usage has no observation because none was known when it was emitted.
  cases.push_back({"usage before the status is known, then a report before finish",
                   {data_chunk("usage 4\n"), observed_chunk("finish\n", reported, 2)},
                   {usage_event(line_usage), usage_event(extra_copy),
                    Event{Event::Finish{chat::FinishReasonV1::Stop}}}});
  cases.push_back({"the status rides on the usage event",
                   {observed_chunk("usage 4\nfinish\n", absent)},
                   {usage_event(with_absent), Event{Event::Finish{chat::FinishReasonV1::Stop}}}});
  cases.push_back({"no usage: a zero event before the first event after the report",
                   {observed_chunk("start\ntext a\n", reported)},
                   {Event{Event::ResponseStart{"r1", "m"}}, usage_event(zero), text("a")}});
  // The empty reporting chunk produces no event to precede, so the zero usage is emitted when the
  // stream ends.
  cases.push_back({"no usage and no event after the report: a zero event at the end",
                   {data_chunk("text a\n"), observed_chunk("", reported)},
                   {text("a"), usage_event(zero)}});
  cases.push_back({"an error item is announced too",
                   {observed_chunk("start\n", reported),
                    std::unexpected(ProviderError::transport_failure("reset"))},
                   {Event{Event::ResponseStart{"r1", "m"}}, usage_event(zero),
                    std::unexpected(ProviderError::transport_failure("reset"))}});
  // Without any observation the wrapper passes events through untouched.
  cases.push_back({"no observation, nothing added", {data_chunk("text a\n")}, {text("a")}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(collect(observed(std::move(c.chunks)))), render(c.expected));
  }
}

// ---------------------------------------------------------------------------
// Timing.

TEST(Timing, ElapsedMillisecondsRoundDownAndSaturate) {
  using std::chrono::nanoseconds;
  // A fixed epoch keeps the arithmetic exact.
  const rt::Clock::time_point start{};
  // 1,999,900,000 ns is 1999.9 ms, which rounds down to 1999.
  EXPECT_EQ(typed::elapsed_ms(start, start + nanoseconds(1'999'900'000)), 1999u);
  EXPECT_EQ(typed::elapsed_ms(start, start + nanoseconds(999'999)), 0u);
  // An end before the start gives 0 instead of wrapping to a huge value.
  EXPECT_EQ(typed::elapsed_ms(start + nanoseconds(5), start), 0u);
  // The widest span the clock can express still fits.
  EXPECT_EQ(typed::elapsed_ms(rt::Clock::time_point::min(), rt::Clock::time_point::max()),
            std::numeric_limits<std::uint64_t>::max() / 1'000'000);
  // The same rounding holds near the real current time, not only at the epoch.
  const auto now = rt::Clock::now();
  EXPECT_EQ(typed::elapsed_ms(now - std::chrono::milliseconds(1999) - nanoseconds(900'000), now),
            1999u);
}

TEST(Timing, ReconcileDurationKeepsWhatTheProviderReported) {
  chat::UsageV2 measured;
  // With no duration given, the measured 250 ms is filled in and marked Boundary.
  typed::reconcile_duration(measured, 250);
  EXPECT_EQ(measured.duration_ms, 250u);
  EXPECT_EQ(measured.duration_source, chat::LatencySource::Boundary);

  chat::UsageV2 reported_usage;
  reported_usage.duration_ms = 40;
  // A provider duration of 40 is kept over the measured 250 and marked Origin.
  typed::reconcile_duration(reported_usage, 250);
  EXPECT_EQ(reported_usage.duration_ms, 40u);
  EXPECT_EQ(reported_usage.duration_source, chat::LatencySource::Origin);

  chat::UsageV2 marked;
  marked.duration_ms = 40;
  marked.duration_source = chat::LatencySource::Boundary;
  // An already-marked Boundary duration keeps both its value and its source.
  typed::reconcile_duration(marked, 250);
  EXPECT_EQ(marked.duration_ms, 40u);
  EXPECT_EQ(marked.duration_source, chat::LatencySource::Boundary);
}

// Hands out fixed events, each at its own instant of a pinned clock.
class TimedEvents final : public typed::EventStream {
 public:
  struct Step {
    std::chrono::milliseconds at;
    EventItem item;
  };
  TimedEvents(std::vector<Step> steps, std::shared_ptr<rt::Clock::time_point> clock,
              rt::Clock::time_point start)
      : steps_(std::move(steps)), clock_(std::move(clock)), start_(start) {}
  // Always ready, so the stamping wrapper is never the one waiting.
  bool ready() override { return true; }
  rt::Task<std::optional<EventItem>> next() override {
    // Returns end once every step has been handed out.
    if (next_ == steps_.size()) co_return std::nullopt;
    Step& step = steps_[next_++];
    *clock_ = start_ + step.at;
    co_return std::move(step.item);
  }

 private:
  std::vector<Step> steps_;
  std::shared_ptr<rt::Clock::time_point> clock_;
  rt::Clock::time_point start_;
  std::size_t next_ = 0;
};

TEST(Timing, StampingFillsWhatTheProviderDidNotGive) {
  using std::chrono::milliseconds;
  chat::UsageV2 bare;
  chat::UsageV2 reported_timing;
  reported_timing.duration_ms = 700;
  reported_timing.time_to_first_token_ms = 50;

  const rt::Clock::time_point start = rt::Clock::now();
  auto clock = std::make_shared<rt::Clock::time_point>(start);
  std::vector<TimedEvents::Step> steps;
  // The response start at 120 ms supplies the time to first token for the later bare usage.
  steps.push_back({milliseconds(120), Event{Event::ResponseStart{std::nullopt, "m"}}});
  // Bare usage at 900 ms gets a duration of 900 and a first-token time of 120, both marked
  // Boundary.
  steps.push_back({milliseconds(900), usage_event(bare)});
  // Provider-given timings of 700 and 50 are kept and only marked Origin.
  steps.push_back({milliseconds(950), usage_event(reported_timing)});
  steps.push_back({milliseconds(990), std::unexpected(ProviderError::transport_failure("x"))});
  // Never emitted: the error before it ends the stamped stream.
  steps.push_back({milliseconds(999), text("never")});
  auto stamped =
      typed::stamp_stream_latency(std::make_unique<TimedEvents>(std::move(steps), clock, start),
                                  start, [clock] { return *clock; });

  chat::UsageV2 measured = bare;
  measured.duration_ms = 900;
  measured.duration_source = chat::LatencySource::Boundary;
  measured.time_to_first_token_ms = 120;
  measured.time_to_first_token_source = chat::LatencySource::Boundary;
  chat::UsageV2 kept = reported_timing;
  kept.duration_source = chat::LatencySource::Origin;
  kept.time_to_first_token_source = chat::LatencySource::Origin;
  EXPECT_EQ(render(collect(std::move(stamped))),
            render({Event{Event::ResponseStart{std::nullopt, "m"}}, usage_event(measured),
                    usage_event(kept), std::unexpected(ProviderError::transport_failure("x"))}));
}

}  // namespace

/*
 * Tests attempt observation. A shared context holds an observation channel, a call label and a
 * 16-byte id. `begin` hands out numbered guards that send a Started record and, exactly once when
 * they end or drop, a Finished record. `observe_complete` and `observe_stream` wrap one provider
 * step in such a guard. They take status and request id from the response facts or the error, and
 * take the outcome from how the step or stream ended. The tests also cover channel overflow and
 * counter saturation, cancellation chains between calls, and the byte-bounded labels used for
 * provider and model names.
 */
#include "providers/attempt.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/diag.hpp"
#include "platform/sync.hpp"
#include "tests/cpp/support/block_on.hpp"

namespace {

namespace chat = velmar_core::chat;
namespace diag = velmar_platform::diag;
namespace http = velmar_platform::http;
namespace rt = velmar_platform::rt;
namespace sync = velmar_platform::sync;
using namespace velmar_providers::attempt;
using velmar_core::usage::ParsedUsage;
using velmar_providers::ChunkItem;
using velmar_providers::ChunkStream;
using velmar_providers::CompleteResult;
using velmar_providers::ProviderError;
using velmar_providers::ProviderRequest;
using velmar_providers::ProviderResponse;
using velmar_providers::StreamChunk;
using velmar_providers::StreamResult;

// Used to drive the ordinal counter and the dropped counter to their limits.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Bytes 0 to 15, so the id appears in attempt ids as the hex run 000102…0f.
constexpr std::array<std::uint8_t, 16> counting_id{0, 1, 2,  3,  4,  5,  6,  7,
                                                   8, 9, 10, 11, 12, 13, 14, 15};

// An observer's channel and a context of one call.
struct Observed {
  // Held through a shared_ptr so one test can reset it and leave the channel with no receiver.
  std::shared_ptr<sync::Receiver<AttemptObservation>> receiver;
  std::shared_ptr<const AttemptContext> context;

  // Non-blocking: takes whatever is queued now and stops at the first empty `try_receive`.
  std::vector<AttemptObservation> drain() const {
    std::vector<AttemptObservation> out;
    while (auto o = receiver->try_receive()) out.push_back(std::move(*o));
    return out;
  }
  SharedAttemptContext& shared() const { return *context->shared(); }
};

// Capacity 64 holds every record these tests send; one test passes 1 to force drops. The context
// gets its own root cancellation node.
Observed observed(std::size_t capacity = 64) {
  auto [tx, rx] = sync::make_channel<AttemptObservation>(capacity);
  auto shared = std::make_shared<SharedAttemptContext>(std::move(tx), "call-1", counting_id);
  return {std::make_shared<sync::Receiver<AttemptObservation>>(std::move(rx)),
          std::make_shared<const AttemptContext>(std::move(shared),
                                                 std::make_shared<AttemptCancellation>())};
}

// `std::get` throws if the record is not a Finished phase, which fails the test rather than
// comparing a wrong phase.
const AttemptFinished& finished_phase(const AttemptObservation& o) {
  return std::get<AttemptFinished>(o.phase);
}

// The limit is in bytes, and only whole characters are kept. Control characters, C1 characters,
// delete and invalid bytes become U+FFFD, which takes three bytes. So "ab\t" with limit 4 would
// need 2 + 3 = 5 bytes and keeps only "ab". Three é (2 bytes each) under limit 5 keep two, 4 bytes
// in all.
TEST(BoundedLabel, WholeCharactersWithinTheLimit) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t limit;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"ascii_cut", std::string(100, 'p'), 96, std::string(96, 'p')},
      {"line_feed_replaced", "gpt\n4", 256, "gpt\uFFFD4"},
      {"c1_and_delete_replaced", "a\u0085b\x7f", 256, "a\uFFFDb\uFFFD"},
      {"replacement_costs_three_bytes", "ab\t", 4, "ab"},
      {"multibyte_not_split", "\u00e9\u00e9\u00e9", 5, "\u00e9\u00e9"},
      {"four_byte_exact", "\U0001F600", 4, "\U0001F600"},
      {"invalid_byte_as_replacement", "a\xff", 256, "a\uFFFD"},
      {"empty", "", 96, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bounded_label(c.text, c.limit), c.label);
  }
}

TEST(AttemptContext, BeginSendsStartedWithTheAttemptId) {
  const Observed obs = observed();
  {
    // The 100-byte provider is cut to 96 and the model's line feed is replaced; ordinals start at
    // 1.
    auto guard = obs.context->begin(std::string(100, 'p'), "gpt\n4");
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(guard->ordinal(), 1U);
    guard->finish_completed(std::nullopt);
  }
  const auto sent = obs.drain();
  ASSERT_EQ(sent.size(), 2U);
  const AttemptObservation& started = sent[0];
  EXPECT_EQ(started.phase, AttemptPhase(AttemptStarted{}));
  EXPECT_EQ(started.call_label, "call-1");
  // The attempt id is "att_", then the 32 hex digits of the id, then "_", then the ordinal as 16
  // hex digits.
  EXPECT_EQ(started.attempt_id, "att_000102030405060708090a0b0c0d0e0f_0000000000000001");
  EXPECT_EQ(started.provider, std::string(96, 'p'));
  EXPECT_EQ(started.model, "gpt\uFFFD4");
  EXPECT_EQ(started.ordinal, 1U);
  EXPECT_GT(started.unix_ms, 1'600'000'000'000U);
  EXPECT_TRUE(started.flag);
  EXPECT_EQ(finished_phase(sent[1]),
            (AttemptFinished{
                {}, {}, {}, chat::UsageCompleteness::Unavailable, AttemptOutcome::Completed}));
}

TEST(AttemptContext, OrdinalsExhaustedGiveNoGuard) {
  const Observed obs = observed();
  // Each `begin` advances `next_ordinal` and uses the new value. From u64_max - 1 the last guard
  // gets ordinal ffff…ffff; the next `begin` fails and the counter stays at u64_max instead of
  // wrapping.
  obs.shared().next_ordinal = u64_max - 1;
  auto last = obs.context->begin("openai", std::nullopt);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->attempt_id(), "att_000102030405060708090a0b0c0d0e0f_ffffffffffffffff");
  EXPECT_FALSE(obs.context->begin("openai", std::nullopt).has_value());
  EXPECT_EQ(obs.shared().next_ordinal.load(), u64_max);
}

// `fresh_call` keeps the same shared context but adds a child cancellation node. Cancelling an
// ancestor shows through the whole chain, down to a grandchild.
TEST(AttemptContext, FreshCallSharesTheCallAndChainsCancellation) {
  const Observed obs = observed();
  const AttemptContext child = obs.context->fresh_call();
  EXPECT_EQ(child.shared(), obs.context->shared());
  EXPECT_EQ(child.cancellation()->parent, obs.context->cancellation());
  EXPECT_FALSE(child.cancellation()->is_cancelled());
  obs.context->cancellation()->cancelled = true;
  EXPECT_TRUE(child.cancellation()->is_cancelled());
  EXPECT_TRUE(AttemptContext(child).fresh_call().cancellation()->is_cancelled());
}

TEST(AttemptGuard, EndRecords) {
  const ParsedUsage usage{.tokens_in = 3, .tokens_out = 4, .reasoning_included = true};
  struct Case {
    std::string name;
    bool head_seen;   // the transport recorded a 200 head with request id "head-1"
    bool cancel;      // the attempt's node is cancelled before the end
    bool with_usage;  // a final usage was noted before the end
    std::optional<ProviderError> error;  // finish_error with it, else drop the guard
    AttemptFinished expected;
  };
  // An error's own request id wins over the facts, and its status wins over the facts' 200.
  // Without either, the first recorded head fills in (status 200, id "head-1"). A rate limit maps
  // to 429 even with no head. A usage noted before a non-completed end is reported as Partial. A
  // drop while cancelled counts as TimedOut; a drop without cancellation counts as Dropped.
  const std::vector<Case> cases = {
      {"upstream_503_with_its_id",
       true,
       false,
       false,
       ProviderError::upstream(503, "down", "r-1"),
       {{}, "r-1", 503, chat::UsageCompleteness::Unavailable, AttemptOutcome::StatusError}},
      {"upstream_without_id_takes_the_facts",
       true,
       false,
       false,
       ProviderError::upstream(502, {}, {}),
       {{}, "head-1", 502, chat::UsageCompleteness::Unavailable, AttemptOutcome::StatusError}},
      {"transport_failure_after_head",
       true,
       false,
       false,
       ProviderError::transport_failure("error decoding response body"),
       {{}, "head-1", 200, chat::UsageCompleteness::Unavailable, AttemptOutcome::OtherError}},
      {"transport_failure_before_head",
       false,
       false,
       false,
       ProviderError::transport_failure("error sending request"),
       {{}, {}, {}, chat::UsageCompleteness::Unavailable, AttemptOutcome::OtherError}},
      {"rate_limited_is_429",
       false,
       false,
       false,
       ProviderError::rate_limited(),
       {{}, {}, 429, chat::UsageCompleteness::Unavailable, AttemptOutcome::StatusError}},
      {"auth_from_the_facts",
       true,
       false,
       false,
       ProviderError::auth(),
       {{}, "head-1", 200, chat::UsageCompleteness::Unavailable, AttemptOutcome::StatusError}},
      {"timeout_with_partial_usage",
       false,
       false,
       true,
       ProviderError::timeout(std::chrono::seconds(90)),
       {usage, {}, {}, chat::UsageCompleteness::Partial, AttemptOutcome::TimedOut}},
      {"circuit_open",
       false,
       false,
       false,
       ProviderError::circuit_open(),
       {{}, {}, {}, chat::UsageCompleteness::Unavailable, AttemptOutcome::OtherError}},
      {"dropped_while_cancelled",
       true,
       true,
       false,
       std::nullopt,
       {{}, "head-1", 200, chat::UsageCompleteness::Unavailable, AttemptOutcome::TimedOut}},
      {"dropped_without_cancellation",
       false,
       false,
       true,
       std::nullopt,
       {usage, {}, {}, chat::UsageCompleteness::Partial, AttemptOutcome::Dropped}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Observed obs = observed();
    // Runs on a fresh call so that cancelling it, in the dropped_while_cancelled case, leaves the
    // root untouched.
    const AttemptContext attempt_context = obs.context->fresh_call();
    {
      auto guard = attempt_context.begin("anthropic", "claude");
      ASSERT_TRUE(guard.has_value());
      auto facts = std::make_shared<AttemptResponseFacts>();
      guard->set_facts(facts);
      if (c.head_seen) {
        facts->record_headers(200, {{"x-request-id", "head-1"}}, std::nullopt);
        facts->record_headers(500, {{"x-request-id", "later"}}, std::nullopt);  // kept first
      }
      if (c.with_usage) guard->note_final_usage(usage);
      if (c.cancel) attempt_context.cancellation()->cancelled = true;
      if (c.error) {
        guard->finish_error(*c.error);
        guard->finish_error(*c.error);  // a second end sends nothing
      }
    }
    const auto sent = obs.drain();
    // Started plus exactly one Finished, whether the guard ended by `finish_error` or was dropped.
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(finished_phase(sent[1]), c.expected);
  }
}

TEST(AttemptGuard, FullChannelCountsDroppedRecordsAndSaturates) {
  // With capacity 1 the Started record fills the channel. The explicit emit and the guard's end
  // record are each counted as dropped.
  const Observed obs = observed(1);
  {
    auto guard = obs.context->begin("openai", std::nullopt);  // fills the channel
    ASSERT_TRUE(guard.has_value());
    guard->emit(AttemptStarted{});
    EXPECT_EQ(obs.shared().dropped.load(), 1U);
  }  // the end record is dropped too
  EXPECT_EQ(obs.shared().dropped.load(), 2U);
  obs.shared().dropped = u64_max;
  // The discarded guard ends at once; both its records are dropped, yet the counter stays at
  // u64_max instead of wrapping.
  static_cast<void>(obs.context->begin("openai", std::nullopt));
  EXPECT_EQ(obs.shared().dropped.load(), u64_max);
  // Only the first Started record ever got into the channel.
  EXPECT_EQ(obs.drain().size(), 1U);
}

TEST(AttemptGuard, ReceiverGoneCountsAsDropped) {
  Observed obs = observed();
  obs.receiver.reset();
  static_cast<void>(obs.context->begin("openai", std::nullopt));
  // With no receiver, both the Started record and the drop's Finished record count as dropped.
  EXPECT_EQ(obs.shared().dropped.load(), 2U);  // started, then the drop's end record
}

// A step that resolves at once with the given result.
rt::Task<CompleteResult> answer(CompleteResult result) {
  co_return result;
}

TEST(ObserveComplete, EndRecordOfTheStep) {
  const ParsedUsage usage{.tokens_in = 3, .tokens_out = 4, .reasoning_included = true};
  struct Case {
    std::string name;
    CompleteResult result;
    AttemptFinished expected;
  };
  const std::vector<Case> cases = {
      {"success_with_usage",
       ProviderResponse{.usage = usage},
       {usage, "rid", 200, chat::UsageCompleteness::Final, AttemptOutcome::Completed}},
      {"success_without_usage",
       ProviderResponse{},
       {{}, "rid", 200, chat::UsageCompleteness::Unavailable, AttemptOutcome::Completed}},
      {"failure",
       std::unexpected(ProviderError::upstream(500, {}, {})),
       {{}, "rid", 500, chat::UsageCompleteness::Unavailable, AttemptOutcome::StatusError}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Observed obs = observed();
    auto facts = std::make_shared<AttemptResponseFacts>();
    facts->record_headers(200, {{"request-id", "rid"}}, std::nullopt);
    // The step's result comes back unchanged. Request id "rid" and status 200 come from the facts,
    // but a failure's own status (500) replaces 200.
    auto result = velmar_test::block_on(
        observe_complete(obs.context, "openai", "gpt-4o", facts, answer(c.result)));
    EXPECT_EQ(result, c.result);
    const auto sent = obs.drain();
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[0].model, "gpt-4o");
    EXPECT_EQ(finished_phase(sent[1]), c.expected);
  }
}

TEST(ObserveComplete, UnobservedOrExhaustedRunsTheStepAlone) {
  const CompleteResult ok = ProviderResponse{.status = 201};
  // With no context the step simply runs and nothing is recorded.
  auto plain = velmar_test::block_on(observe_complete(
      nullptr, "openai", "m", std::make_shared<AttemptResponseFacts>(), answer(ok)));
  EXPECT_EQ(plain, ok);

  const Observed obs = observed();
  // With ordinals exhausted the step still runs, but no records are sent and one error diagnostic
  // is logged for the call.
  obs.shared().next_ordinal = u64_max;
  diag::ScopedCapture capture;
  auto exhausted = velmar_test::block_on(observe_complete(
      obs.context, "openai", "m", std::make_shared<AttemptResponseFacts>(), answer(ok)));
  EXPECT_EQ(exhausted, ok);
  EXPECT_TRUE(obs.drain().empty());
  const auto events = capture.events_for("velmar_providers::attempt");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].level, diag::Level::error);
  EXPECT_EQ(events[0].message, "physical-attempt ordinal exhausted; observation disabled for call");
}

// A stream of fixed items.
class ListStream final : public ChunkStream {
 public:
  explicit ListStream(std::vector<ChunkItem> items) : items_(std::move(items)) {}
  // Always ready: items are already in memory.
  bool ready() override { return true; }
  rt::Task<std::optional<ChunkItem>> next() override { return take(this); }

 private:
  static rt::Task<std::optional<ChunkItem>> take(ListStream* self) {
    // Yields each item once, in order, moving it out, then an empty optional at the end.
    if (self->at_ == self->items_.size()) co_return std::nullopt;
    co_return std::move(self->items_[self->at_++]);
  }
  std::vector<ChunkItem> items_;
  std::size_t at_ = 0;
};

// An opening step that always succeeds with the given items.
rt::Task<StreamResult> open_list(std::vector<ChunkItem> items) {
  co_return StreamResult(std::make_unique<ListStream>(std::move(items)));
}

// Reads at most `limit` items and stops early at the end. The stream is destroyed when this
// coroutine finishes, which is when a stream dropped midway records its end.
rt::Task<std::size_t> read_all(StreamResult opened, std::size_t limit) {
  std::size_t n = 0;
  while (n < limit) {
    std::optional<ChunkItem> item = co_await (*opened)->next();
    if (!item) break;
    ++n;
  }
  co_return n;
}

TEST(ObserveStream, EndRecordFollowsTheStream) {
  const ParsedUsage usage{.tokens_in = 1, .tokens_out = 2, .reasoning_included = true};
  const StreamChunk plain{.bytes = "data: {}\n\n"};
  // `is_final` marks the chunk whose usage ends the attempt as Completed with Final usage.
  const StreamChunk final_chunk{.final_usage = usage, .usage_so_far = usage, .is_final = true};
  struct Case {
    std::string name;
    std::vector<ChunkItem> items;
    std::size_t read;  // items taken before the stream is dropped (past the end: the end too)
    AttemptFinished expected;
  };
  // A read count above the number of items also consumes the end marker. So a plain end with no
  // final chunk is EndedEarly, while reading only 1 of 2 items and dropping is Dropped. Status 200
  // always comes from the facts.
  const std::vector<Case> cases = {
      {"final_chunk_completes",
       {plain, final_chunk},
       3,
       {usage, {}, 200, chat::UsageCompleteness::Final, AttemptOutcome::Completed}},
      {"end_without_final_chunk",
       {plain},
       2,
       {{}, {}, 200, chat::UsageCompleteness::Unavailable, AttemptOutcome::EndedEarly}},
      {"error_item",
       {plain, std::unexpected(ProviderError::transport_failure("x"))},
       2,
       {{}, {}, 200, chat::UsageCompleteness::Unavailable, AttemptOutcome::OtherError}},
      {"dropped_midway",
       {plain, plain},
       1,
       {{}, {}, 200, chat::UsageCompleteness::Unavailable, AttemptOutcome::Dropped}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Observed obs = observed();
    auto facts = std::make_shared<AttemptResponseFacts>();
    facts->record_headers(200, {}, std::nullopt);
    auto opened = velmar_test::block_on(
        observe_stream(obs.context, "gemini", "g", facts, open_list(c.items)));
    ASSERT_TRUE(opened.has_value());
    velmar_test::block_on(read_all(std::move(opened), c.read));
    const auto sent = obs.drain();
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(finished_phase(sent[1]), c.expected);
  }
}

// An opening step that fails with an auth error.
rt::Task<StreamResult> refuse() {
  co_return std::unexpected(ProviderError::auth());
}

TEST(ObserveStream, FailedOpenEndsTheAttempt) {
  const Observed obs = observed();
  // A failed open still sends Started and Finished; auth maps to StatusError.
  auto opened = velmar_test::block_on(observe_stream(
      obs.context, "cohere", "c", std::make_shared<AttemptResponseFacts>(), refuse()));
  EXPECT_EQ(opened.error(), ProviderError::auth());
  const auto sent = obs.drain();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(finished_phase(sent[1]).outcome, AttemptOutcome::StatusError);
}

TEST(ProviderRequest, CopiesShareTheContextUntilOneIsReplaced) {
  const Observed obs = observed();
  // The use count of 3 is `obs.context` itself plus the pointers held by `original` and its copy.
  ProviderRequest original = ProviderRequest{.model = "m"}.with_attempt_context(obs.context);
  const ProviderRequest copy = original;
  EXPECT_EQ(copy.attempt, obs.context);
  EXPECT_EQ(obs.context.use_count(), 3);

  // Replacing the context on one request leaves its copy's pointer alone; the new fresh-call
  // context still shares the same shared state.
  original = std::move(original).with_attempt_context(
      std::make_shared<const AttemptContext>(obs.context->fresh_call()));
  EXPECT_EQ(copy.attempt, obs.context);
  EXPECT_NE(original.attempt, obs.context);
  EXPECT_EQ(original.attempt->shared(), obs.context->shared());
}

}  // namespace

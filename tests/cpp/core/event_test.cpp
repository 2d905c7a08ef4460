/*
 * Pins the JSON line that event::serialize writes for a UsageEvent, along with the rules of the
 * event builders and of event::apply. Each test starts from fresh(), a fixed external event. It
 * then compares either the exact serialized text, so key order and number formatting are checked
 * byte for byte, or whole events through operator==. The apply cases form a table of before event,
 * parsed usage and expected after event. The expected side is built by editing copies of fresh()
 * through the with helper.
 */
#include "core/event.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/usage.hpp"
#include "platform/json.hpp"

namespace {

namespace json = velmar_platform::json;
using velmar_core::cache_read::CacheReadObservation;
using velmar_core::cache_read::CacheReadSource;
using velmar_core::cache_read::CacheReadStatus;
using velmar_core::chat::LatencySource;
using velmar_core::chat::UsageBasis;
using velmar_core::chat::UsageCompleteness;
using velmar_core::event::Backend;
using velmar_core::event::UsageEvent;
using velmar_core::usage::ParsedUsage;
namespace event = velmar_core::event;

// Every test starts from this one event, so expected values only name the fields a test changes.
// The minimal line below shows what it carries untouched: zero counts, unavailable completeness,
// provider_reported basis and one attempt.
UsageEvent fresh() {
  return event::new_("req_1700000000000_0", "2023-11-14T22:13:20.000Z", "openai", "gpt-4o",
                     Backend::External);
}

// Returns the text serialize writes into a new empty string, so whole lines can be compared.
std::string written(const UsageEvent& e) {
  std::string out;
  event::serialize(e, out);
  return out;
}

TEST(UsageEventWriter, MinimalEvent) {
  // Unset optional fields are left out entirely rather than written as null. The counts,
  // completeness, basis and attempts are written even at their defaults.
  EXPECT_EQ(written(fresh()),
            R"({"schema_version":"1","request_id":"req_1700000000000_0",)"
            R"("occurred_at":"2023-11-14T22:13:20.000Z","provider":"openai","model":"gpt-4o",)"
            R"("backend":"external","tokens_in":0,"tokens_out":0,"cache_creation_tokens":0,)"
            R"("cache_read_tokens":0,"usage_completeness":"unavailable",)"
            R"("usage_basis":"provider_reported","attempts":1})");
}

// Sets every field to a non-default value, so the exact comparison fixes the full key order and
// the spelling of each enum, e.g. SelfHosted as self_hosted and Boundary as boundary.
TEST(UsageEventWriter, EveryFieldInOrder) {
  UsageEvent e = fresh();
  e.backend = Backend::SelfHosted;
  e.virtual_key_id = "vk_1";
  e.subject_id = "alice";
  e.group_id = "team-a";
  e.route = "/chat";
  e.session_id = "sess";
  e.idempotency_key = "idem";
  e.run_id = "run";
  e.step_id = "step";
  e.parent_id = "parent";
  e.trace_context = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  e.tokens_in = 1;
  e.tokens_out = 2;
  e.cache_creation_tokens = 3;
  // The largest uint64 must come out as its exact integer, 18446744073709551615, not rounded
  // through a double.
  e.cache_read_tokens = std::numeric_limits<std::uint64_t>::max();
  e.cache_read_observation =
      CacheReadObservation{CacheReadStatus::Reported, CacheReadSource::CallerSupplied};
  e.usage_completeness = UsageCompleteness::Partial;
  e.usage_basis = UsageBasis::Estimated;
  e.attempts = 3;
  e.outcome = "error";
  e.upstream_request_id = "up_1";
  e.gpu_seconds = 0.1;
  e.duration_ms = 1500;
  e.duration_source = LatencySource::Boundary;
  e.time_to_first_token_ms = 80;
  e.time_to_first_token_source = LatencySource::Origin;
  e.reasoning_tokens = 7;
  e.reasoning_included = false;
  EXPECT_EQ(written(e),
            R"({"schema_version":"1","request_id":"req_1700000000000_0",)"
            R"("occurred_at":"2023-11-14T22:13:20.000Z","provider":"openai","model":"gpt-4o",)"
            R"("backend":"self_hosted","virtual_key_id":"vk_1","subject_id":"alice",)"
            R"("group_id":"team-a","route":"/chat","session_id":"sess","idempotency_key":"idem",)"
            R"("run_id":"run","step_id":"step","parent_id":"parent",)"
            R"("trace_context":"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",)"
            R"("tokens_in":1,"tokens_out":2,"cache_creation_tokens":3,)"
            R"("cache_read_tokens":18446744073709551615,)"
            R"("cache_read_observation":{"status":"reported","source":"caller_supplied"},)"
            R"("usage_completeness":"partial","usage_basis":"estimated","attempts":3,)"
            R"("outcome":"error","upstream_request_id":"up_1","gpu_seconds":0.1,)"
            R"("duration_ms":1500,"duration_source":"boundary","time_to_first_token_ms":80,)"
            R"("time_to_first_token_source":"origin","reasoning_tokens":7,)"
            R"("reasoning_included":false})");
}

// Covers values JSON cannot hold raw: quotes and a newline inside a string, an infinite double,
// and a cache-read pair the writer refuses to emit.
TEST(UsageEventWriter, OddValues) {
  UsageEvent e = fresh();
  e.model = "say \"hi\"\nnow";
  e.gpu_seconds = std::numeric_limits<double>::infinity();
  e.cache_read_observation =
      CacheReadObservation{CacheReadStatus::Absent, CacheReadSource::CallerSupplied};
  const std::string line = written(e);
  // The newline in the model must be escaped, otherwise one event would span two lines.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find(R"("model":"say \"hi\"\nnow")"), std::string::npos);
  // Infinity has no JSON number form, so it is written as null.
  EXPECT_NE(line.find(R"("gpu_seconds":null)"), std::string::npos);
  EXPECT_EQ(line.find("cache_read_observation"), std::string::npos);  // incoherent pair
  EXPECT_TRUE(json::parse(line).has_value());
}

// The builders take the event by value and return the changed copy, which is why the calls nest.
// with_attribution sets key, subject and group together, here with no group.
TEST(UsageEvent, BuilderChain) {
  const UsageEvent e = event::with_route(
      event::with_session(event::with_attribution(fresh(), "vk", "subj", std::nullopt), "s"), "r");
  UsageEvent expected = fresh();
  expected.virtual_key_id = "vk";
  expected.subject_id = "subj";
  expected.session_id = "s";
  expected.route = "r";
  EXPECT_EQ(e, expected);

  // An absent argument clears what was there.
  const UsageEvent cleared = event::with_session(
      event::with_attribution(e, "vk2", std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(cleared.subject_id, std::nullopt);
  EXPECT_EQ(cleared.group_id, std::nullopt);
  EXPECT_EQ(cleared.session_id, std::nullopt);
  // Only the virtual key survives the second attribution call, so attribution replaces all three
  // fields at once rather than merging with what was there.
  EXPECT_EQ(cleared.virtual_key_id, "vk2");
}

// One row of the apply table: apply(usage, before) must give after, and name labels any failure
// through SCOPED_TRACE.
struct ApplyCase {
  std::string name;
  UsageEvent before;
  ParsedUsage usage;
  UsageEvent after;
};

// Edits a by-value copy and returns it, so each expected event can be written as a few changes to
// fresh().
UsageEvent with(UsageEvent e, auto&& change) {
  change(e);
  return e;
}

// Each case checks one rule of apply. Finished usage marks the event Final with outcome success.
// Reported latencies take the Origin source. An earlier Partial state is kept. Zero attempts
// become one. An incoherent cache-read pair clears an earlier coherent one. Latencies the usage
// leaves out keep what the event already measured.
TEST(ParsedUsageApply, Table) {
  const CacheReadObservation reported{CacheReadStatus::Reported, CacheReadSource::OriginUsage};
  // The change apply makes in every case below except the one that starts Partial.
  const auto finalised = [](UsageEvent& e) {
    e.usage_completeness = UsageCompleteness::Final;
    e.outcome = "success";
  };
  const std::vector<ApplyCase> cases = {
      {"empty usage", fresh(), ParsedUsage{}, with(fresh(), finalised)},
      {"counts, observation and latencies", fresh(),
       ParsedUsage{.duration_ms = 900,
                   .time_to_first_token_ms = 40,
                   .tokens_in = 1,
                   .tokens_out = 2,
                   .cache_creation_tokens = 3,
                   .cache_read_tokens = 4,
                   .reasoning_tokens = 5,
                   .cache_read_observation = reported,
                   .reasoning_included = true},
       with(fresh(),
            [&](UsageEvent& e) {
              finalised(e);
              e.tokens_in = 1;
              e.tokens_out = 2;
              e.cache_creation_tokens = 3;
              e.cache_read_tokens = 4;
              e.reasoning_tokens = 5;
              e.cache_read_observation = reported;
              e.reasoning_included = true;
              e.duration_ms = 900;
              // Latencies that arrive in the parsed usage are tagged with the Origin source.
              e.duration_source = LatencySource::Origin;
              e.time_to_first_token_ms = 40;
              e.time_to_first_token_source = LatencySource::Origin;
            })},
      {"partial, attempts and outcome kept",
       with(fresh(),
            [](UsageEvent& e) {
              // An event already marked Partial stays Partial after apply, with its basis, attempt
              // count and outcome unchanged, so a cancelled outcome is not replaced by success.
              e.usage_completeness = UsageCompleteness::Partial;
              e.usage_basis = UsageBasis::Estimated;
              e.attempts = 3;
              e.outcome = "cancelled";
            }),
       ParsedUsage{},
       with(fresh(),
            [](UsageEvent& e) {
              e.usage_completeness = UsageCompleteness::Partial;
              e.usage_basis = UsageBasis::Estimated;
              e.attempts = 3;
              e.outcome = "cancelled";
            })},
      {"zero attempts become one", with(fresh(), [](UsageEvent& e) { e.attempts = 0; }),
       ParsedUsage{}, with(fresh(), finalised)},
      {"incoherent observation clears the earlier one",
       with(fresh(), [&](UsageEvent& e) { e.cache_read_observation = reported; }),
       ParsedUsage{.cache_read_observation = CacheReadObservation{CacheReadStatus::Absent,
                                                                  CacheReadSource::CallerSupplied}},
       with(fresh(), finalised)},
      {"zero reasoning separate", fresh(),
       ParsedUsage{.reasoning_tokens = 0, .reasoning_included = false},
       with(fresh(),
            [&](UsageEvent& e) {
              finalised(e);
              // A zero reasoning count with reasoning_included false only records the flag and
              // leaves reasoning_tokens as fresh() has it.
              e.reasoning_included = false;
            })},
      {"unreported latencies keep measured ones",
       with(fresh(),
            [](UsageEvent& e) {
              // A latency measured before apply, with the Boundary source, survives because the
              // parsed usage reports none.
              e.duration_ms = 70;
              e.duration_source = LatencySource::Boundary;
            }),
       ParsedUsage{},
       with(fresh(),
            [&](UsageEvent& e) {
              finalised(e);
              e.duration_ms = 70;
              e.duration_source = LatencySource::Boundary;
            })},
  };
  for (const ApplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(event::apply(c.usage, c.before), c.after);
  }
}

}  // namespace

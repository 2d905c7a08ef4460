/*
 * Implements the attempt observation declared in the header. A context hands out per-call ordinals
 * and yields a guard that emits a Started record. Each way an attempt can end funnels into one
 * AttemptFinished record, which the guard sends at most once. The transport writes the response
 * head into a shared facts cell, and the guard reads that cell when it finishes. observe_complete
 * finishes the guard as soon as the step's result arrives; observe_stream moves the guard into an
 * ObservedStream, which finishes it from the chunks it passes on or, if dropped unfinished,
 * through the guard's destructor.
 */
#include "providers/attempt.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include "platform/diag.hpp"
#include "platform/text.hpp"
#include "providers/upstream.hpp"

namespace velmar_providers::attempt {

namespace {

namespace chat = velmar_core::chat;
namespace diag = velmar_platform::diag;
namespace pull = velmar_platform::pull;
namespace rt = velmar_platform::rt;
namespace text = velmar_platform::text;
using velmar_core::usage::ParsedUsage;

// Byte caps for the labels passed to bounded_label: provider and model in begin, request ids in
// response_values and in the Upstream branch of finish_error.
constexpr std::size_t provider_label_bytes = 96;
constexpr std::size_t model_label_bytes = 256;
constexpr std::size_t request_id_label_bytes = 256;
// Sentinel shared by both counters: begin refuses to hand out an ordinal once next_ordinal holds
// it, and emit stops counting drops there, so neither counter wraps.
constexpr std::uint64_t exhausted = std::numeric_limits<std::uint64_t>::max();

constexpr std::string_view diag_target = "velmar_providers::attempt";
constexpr std::string_view exhausted_message =
    "physical-attempt ordinal exhausted; observation disabled for call";

// True for U+0000 to U+001F, DEL and the C1 range U+0080 to U+009F.
bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Writes the low `digits` nibbles, most significant first and zero-padded; higher bits are
// ignored, so byte 0x0A with 2 digits gives "0a".
void append_hex(std::string& out, std::uint64_t value, int digits) {
  constexpr std::string_view hex = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

// Always 53 characters: the 4-character prefix, 32 hex digits for the 16 call-id bytes, an
// underscore and 16 hex digits for the ordinal. So ordinal 1 ends in "_0000000000000001".
std::string make_attempt_id(const std::array<std::uint8_t, 16>& call_id, std::uint64_t ordinal) {
  std::string id = "att_";
  for (std::uint8_t byte : call_id) append_hex(id, byte, 2);
  id += '_';
  append_hex(id, ordinal, 16);
  return id;
}

// Clamps a clock reading before the epoch to 0 instead of converting a negative count.
std::uint64_t unix_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return static_cast<std::uint64_t>(ms);  // below 2^63 - 1 for any clock the type can hold
}

// A usage parser that found usage always states how reasoning is counted; a
// response without usage carries all zeros and no statement.
std::optional<ParsedUsage> found_usage(const ParsedUsage& usage) {
  if (!usage.reasoning_included) return std::nullopt;
  return usage;
}

// Used for every non-Completed end; a stream that noted a final usage and then failed reports
// Partial.
chat::UsageCompleteness partial_or_unavailable(const std::optional<ParsedUsage>& usage) {
  return usage ? chat::UsageCompleteness::Partial : chat::UsageCompleteness::Unavailable;
}

// The guard of an observed call's attempt; nothing for an unobserved call,
// and nothing (with an error diagnostic) once the ordinals are exhausted.
std::optional<AttemptGuard> begin_observed(const AttemptContext* context, std::string_view slug,
                                           std::string_view model,
                                           std::shared_ptr<AttemptResponseFacts> facts) {
  // No context means the call is not observed; the wrappers then run their step unchanged.
  if (context == nullptr) return std::nullopt;
  std::optional<AttemptGuard> guard = context->begin(slug, model);
  // begin yields nothing only when the ordinal counter is at the sentinel.
  if (!guard) {
    diag::error(diag_target, exhausted_message);
    return guard;
  }
  // Replaces the guard's own empty cell with the transport's, so response_values sees the head the
  // transport records.
  guard->set_facts(std::move(facts));
  return guard;
}

// Passes every item through and ends the attempt with what it sees.
class ObservedStream final : public ChunkStream {
 public:
  // State sits behind a shared_ptr because next_impl keeps its own copy, so the guard stays alive
  // across a suspended next even if the stream object is destroyed. When the last owner goes, an
  // unfinished guard's destructor sends its end record.
  ObservedStream(ChunkStreamPtr inner, AttemptGuard guard)
      : state_(std::make_shared<State>(std::move(inner), std::move(guard))) {}

  bool ready() override { return state_->inner->ready(); }
  rt::Task<std::optional<ChunkItem>> next() override { return next_impl(state_); }

 private:
  struct State {
    State(ChunkStreamPtr i, AttemptGuard g) : inner(std::move(i)), guard(std::move(g)) {}
    ChunkStreamPtr inner;
    // Reset after an end record is sent, so later items pass through untouched.
    std::optional<AttemptGuard> guard;
  };

  static rt::Task<std::optional<ChunkItem>> next_impl(std::shared_ptr<State> s) {
    std::optional<ChunkItem> item = co_await s->inner->next();
    if (!s->guard) co_return item;
    // An empty item is the end of the stream. If a final chunk already finished the guard, no
    // second record is sent; otherwise the end is EndedEarly.
    if (!item) {
      if (!s->guard->finished()) s->guard->finish_ended_early();
      s->guard.reset();
    } else if (!item->has_value()) {
      s->guard->finish_error(item->error());
      s->guard.reset();
    } else {
      // A final chunk without usage ends as Completed with Unavailable completeness. The guard is
      // kept, not reset, so the later end of the stream only discards it.
      const StreamChunk& chunk = **item;
      if (chunk.final_usage) s->guard->note_final_usage(*chunk.final_usage);
      if (chunk.is_final) s->guard->finish_completed(chunk.final_usage);
    }
    co_return item;
  }

  std::shared_ptr<State> state_;
};

}  // namespace

// Walks from this node up the parent chain; a flag set on any ancestor cancels every descendant.
bool AttemptCancellation::is_cancelled() const noexcept {
  for (const AttemptCancellation* node = this; node != nullptr; node = node->parent.get()) {
    if (node->cancelled.load()) return true;
  }
  return false;
}

// The request id is derived before locking, which keeps the critical section to the first-write
// check. A second head, such as one from a retry through the same cell, is ignored.
void AttemptResponseFacts::record_headers(std::uint16_t status,
                                          const velmar_platform::http::Headers& headers,
                                          std::optional<std::string_view> extra_request_id_header) {
  std::optional<std::string> request_id = provider_request_id(headers, extra_request_id_header);
  std::lock_guard lock(mutex_);
  if (values_) return;
  values_ = ResponseFactValues{status, std::move(request_id)};
}

std::optional<ResponseFactValues> AttemptResponseFacts::get() const {
  std::lock_guard lock(mutex_);
  return values_;
}

// Each decoded character is checked whole. With max_bytes 4, "abc" followed by a 3-byte character
// yields "abc", because 3 + 3 exceeds 4. A newline becomes U+FFFD and costs 3 bytes.
std::string bounded_label(std::string_view input, std::size_t max_bytes) {
  std::string out;
  std::size_t pos = 0;
  while (pos < input.size()) {
    char32_t c = text::decode_one(input, pos);
    if (is_control(c)) c = text::replacement_character;
    // Stops at the first character that does not fit, even if a later, shorter one would.
    if (out.size() + text::utf8_size(c) > max_bytes) break;
    text::append_utf8(out, c);
  }
  return out;
}

// Keeps the shared part, so ordinals keep counting across the call, and chains a new cancellation
// node under the current one.
AttemptContext AttemptContext::fresh_call() const {
  return AttemptContext(shared_, std::make_shared<AttemptCancellation>(cancellation_));
}

std::optional<AttemptGuard> AttemptContext::begin(std::string_view provider,
                                                  std::optional<std::string_view> model) const {
  // The compare-exchange reloads `current` on failure, so concurrent attempts each get a distinct
  // value. Starting from 0, the first attempt takes ordinal 1 and leaves the counter at 1.
  std::uint64_t current = shared_->next_ordinal.load();
  do {
    if (current == exhausted) return std::nullopt;
  } while (!shared_->next_ordinal.compare_exchange_weak(current, current + 1));
  std::optional<std::string> model_label;
  if (model) model_label = bounded_label(*model, model_label_bytes);
  AttemptGuard guard(*this, current + 1, bounded_label(provider, provider_label_bytes),
                     std::move(model_label));
  // The Started record goes out before the caller receives the guard.
  guard.emit(AttemptStarted{});
  return guard;
}

AttemptGuard::AttemptGuard(const AttemptContext& context, std::uint64_t ordinal,
                           std::string provider, std::optional<std::string> model)
    : attempt_id_(make_attempt_id(context.shared_->call_id, ordinal)),
      provider_(std::move(provider)),
      model_(std::move(model)),
      shared_(context.shared_),
      cancellation_(context.cancellation_),
      facts_(std::make_shared<AttemptResponseFacts>()),
      ordinal_(ordinal) {}

// The source is marked finished and its shared_ becomes null, so its destructor sends nothing.
AttemptGuard::AttemptGuard(AttemptGuard&& other) noexcept
    : usage_(std::move(other.usage_)),
      attempt_id_(std::move(other.attempt_id_)),
      provider_(std::move(other.provider_)),
      model_(std::move(other.model_)),
      shared_(std::move(other.shared_)),
      cancellation_(std::move(other.cancellation_)),
      facts_(std::move(other.facts_)),
      ordinal_(other.ordinal_),
      finished_(other.finished_) {
  other.finished_ = true;
}

AttemptGuard::~AttemptGuard() {
  // Nothing to send for a moved-from guard or one that already sent its end record.
  if (!shared_ || finished_) return;
  const bool cancelled = cancellation_ && cancellation_->is_cancelled();
  // A destructor must not throw; an allocation failure here only loses the record.
  try {
    ResponseFactValues facts = response_values();
    finish(cancelled ? AttemptOutcome::TimedOut : AttemptOutcome::Dropped, facts.status,
           std::move(facts.request_id));
  } catch (...) {
  }
}

// Returns empty values when no cell is set or nothing was recorded yet.
ResponseFactValues AttemptGuard::response_values() const {
  std::optional<ResponseFactValues> values = facts_ ? facts_->get() : std::nullopt;
  if (!values) return {};
  if (values->request_id) {
    values->request_id = bounded_label(*values->request_id, request_id_label_bytes);
  }
  return std::move(*values);
}

void AttemptGuard::finish(AttemptOutcome outcome, std::optional<std::uint16_t> status,
                          std::optional<std::string> request_id) {
  // Every end path reaches here or repeats this check, so at most one AttemptFinished goes out.
  if (finished_ || !shared_) return;
  finished_ = true;
  // usage_ is set only by note_final_usage, so a non-stream error always reports Unavailable.
  emit(AttemptFinished{usage_, std::move(request_id), status, partial_or_unavailable(usage_),
                       outcome});
}

void AttemptGuard::finish_error(const ProviderError& error) {
  ResponseFactValues facts = response_values();
  switch (error.kind) {
    case ProviderError::InvalidRequest:
    case ProviderError::TransportFailure:
    case ProviderError::CircuitOpen:
      finish(AttemptOutcome::OtherError, facts.status, std::move(facts.request_id));
      return;
    case ProviderError::Auth:
      finish(AttemptOutcome::StatusError, facts.status, std::move(facts.request_id));
      return;
    case ProviderError::RateLimited:
      // Reports 429 whatever status the head recorded.
      finish(AttemptOutcome::StatusError, 429, std::move(facts.request_id));
      return;
    case ProviderError::Upstream: {
      // The error's own request id wins over the recorded one and is cut to the same cap.
      std::optional<std::string> request_id =
          error.request_id ? std::optional(bounded_label(*error.request_id, request_id_label_bytes))
                           : std::move(facts.request_id);
      finish(AttemptOutcome::StatusError, error.status, std::move(request_id));
      return;
    }
    case ProviderError::Timeout:
      finish(AttemptOutcome::TimedOut, facts.status, std::move(facts.request_id));
      return;
  }
}

// Does its own finished check rather than calling finish, because completeness here is Final or
// Unavailable, never Partial.
void AttemptGuard::finish_completed(std::optional<ParsedUsage> usage) {
  if (finished_ || !shared_) return;
  finished_ = true;
  ResponseFactValues facts = response_values();
  const auto completeness =
      usage ? chat::UsageCompleteness::Final : chat::UsageCompleteness::Unavailable;
  emit(AttemptFinished{std::move(usage), std::move(facts.request_id), facts.status, completeness,
                       AttemptOutcome::Completed});
}

void AttemptGuard::finish_ended_early() {
  ResponseFactValues facts = response_values();
  finish(AttemptOutcome::EndedEarly, facts.status, std::move(facts.request_id));
}

// Each record gets a fresh timestamp and the flag set to true; sending never waits.
void AttemptGuard::emit(AttemptPhase phase) const {
  if (!shared_) return;
  AttemptObservation observation{
      std::move(phase), shared_->call_label, attempt_id_, provider_, model_,
      ordinal_,         unix_ms_now(),       true};
  if (shared_->sender.try_send(std::move(observation))) return;
  std::uint64_t dropped = shared_->dropped.load();
  // Saturating increment: once dropped reaches the sentinel it stays there.
  while (dropped != exhausted && !shared_->dropped.compare_exchange_weak(dropped, dropped + 1)) {
  }
}

rt::Task<CompleteResult> observe_complete(std::shared_ptr<const AttemptContext> context,
                                          std::string slug, std::string model,
                                          std::shared_ptr<AttemptResponseFacts> facts,
                                          rt::Task<CompleteResult> step) {
  // The attempt begins, and Started is sent, before the step is awaited.
  std::optional<AttemptGuard> guard = begin_observed(context.get(), slug, model, std::move(facts));
  CompleteResult result = co_await std::move(step);
  if (!guard) co_return result;
  if (result) {
    // Usage without a reasoning statement counts as absent, so it ends with Unavailable
    // completeness.
    guard->finish_completed(found_usage(result->usage));
  } else {
    guard->finish_error(result.error());
  }
  co_return result;
}

rt::Task<StreamResult> observe_stream(std::shared_ptr<const AttemptContext> context,
                                      std::string slug, std::string model,
                                      std::shared_ptr<AttemptResponseFacts> facts,
                                      rt::Task<StreamResult> step) {
  std::optional<AttemptGuard> guard = begin_observed(context.get(), slug, model, std::move(facts));
  StreamResult opened = co_await std::move(step);
  if (!guard) co_return opened;
  if (!opened) {
    guard->finish_error(opened.error());
    co_return opened;
  }
  // The guard moves into the stream, and the moved-from guard left in `guard` is destroyed without
  // a record; the end record now waits for the stream.
  co_return StreamResult(std::make_unique<ObservedStream>(std::move(*opened), std::move(*guard)));
}

}  // namespace velmar_providers::attempt

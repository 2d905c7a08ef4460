#include "providers/typed_stream.hpp"

#include <cstring>
#include <limits>
#include <mutex>
#include <utility>
#include <variant>

#include "platform/json.hpp"
#include "providers/passthrough.hpp"

namespace velmar_providers::typed {

namespace chat = velmar_core::chat;
namespace cache_read = velmar_core::cache_read;
namespace json = velmar_platform::json;
namespace rt = velmar_platform::rt;
using velmar_platform::rt::Task;

namespace {

constexpr std::string_view line_limit_message =
    "upstream stream exceeded 8388608 bytes with no line boundary";
static_assert(max_pending_line == linesplit::default_max_line);

// The transport's own rule for combining observations, so that a typed
// stream and the metering of the same bytes can never disagree.
void merge_candidate(std::optional<CacheReadObservation>& stored,
                     const std::optional<CacheReadObservation>& candidate) {
  ParsedUsage holder;
  holder.cache_read_observation = stored;
  merge_observation(holder, candidate);
  stored = holder.cache_read_observation;
}

bool is_usage(const EventItem& item) {
  return item.has_value() && std::holds_alternative<ChatStreamEventV1::Usage>(item->value);
}

bool is_response_start(const EventItem& item) {
  return item.has_value() && std::holds_alternative<ChatStreamEventV1::ResponseStart>(item->value);
}

EventItem usage_event(UsageV2 usage) {
  return ChatStreamEventV1{ChatStreamEventV1::Usage{std::move(usage)}};
}

// The text of a delta event, or nullptr for other events.
std::string* delta_text(ChatStreamEventV1& event) {
  return std::visit(
      [](auto& e) -> std::string* {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ChatStreamEventV1::TextDelta> ||
                      std::is_same_v<E, ChatStreamEventV1::ReasoningDelta> ||
                      std::is_same_v<E, ChatStreamEventV1::RefusalDelta> ||
                      std::is_same_v<E, ChatStreamEventV1::ToolCallArgumentsDelta>) {
          return &e.delta;
        } else {
          return nullptr;
        }
      },
      event.value);
}

// Whether two delta events continue the same text: same kind, same call.
bool same_text(const ChatStreamEventV1& a, const ChatStreamEventV1& b) {
  if (a.value.index() != b.value.index()) return false;
  const auto* x = std::get_if<ChatStreamEventV1::ToolCallArgumentsDelta>(&a.value);
  const auto* y = std::get_if<ChatStreamEventV1::ToolCallArgumentsDelta>(&b.value);
  return x == nullptr || x->index == y->index;
}

void settle(std::optional<std::string>& text) {
  if (text) json::settle_kept(*text);
}

// The strings of each kind of event that come from the stream's values. One
// overload per kind and no catch-all: a kind added later fails to compile
// here until it says what to settle.
struct Settle {
  void operator()(ChatStreamEventV1::ResponseStart& e) const {
    settle(e.id);
    json::settle_kept(e.model);
  }
  void operator()(ChatStreamEventV1::TextDelta& e) const { json::settle_kept(e.delta); }
  void operator()(ChatStreamEventV1::ReasoningDelta& e) const { json::settle_kept(e.delta); }
  void operator()(ChatStreamEventV1::RefusalDelta& e) const { json::settle_kept(e.delta); }
  void operator()(ChatStreamEventV1::ToolCallStart& e) const {
    json::settle_kept(e.id);
    json::settle_kept(e.name);
  }
  void operator()(ChatStreamEventV1::ToolCallArgumentsDelta& e) const {
    json::settle_kept(e.delta);
  }
  void operator()(ChatStreamEventV1::ToolCallEnd&) const {}
  // Its texts come from the transport's facts and our own tables.
  void operator()(ChatStreamEventV1::Usage&) const {}
  void operator()(ChatStreamEventV1::Finish&) const {}
  void operator()(ChatStreamEventV1::Error& e) const {
    json::settle_kept(e.error.code);
    json::settle_kept(e.error.message);
    settle(e.error.provider);
    settle(e.error.request_id);
    for (auto& [key, value] : e.error.details) json::settle_kept(value);
  }
};

void settle(ChatStreamEventV1& event) {
  std::visit(Settle{}, event.value);
}

// ---------------------------------------------------------------------------
// The adapter from a chunk stream to an event stream over one frame.

class FrameStream final : public EventStream {
 public:
  FrameStream(ChunkStreamPtr chunks, DecoderFrame frame)
      : chunks_(std::move(chunks)), frame_(std::move(frame)) {}

  bool ready() override { return head_ < queue_.size() || frame_.finished(); }

  Task<std::optional<EventItem>> next() override {
    while (head_ == queue_.size()) {
      if (frame_.finished()) co_return std::nullopt;
      queue_.clear();
      head_ = 0;
      // The only wait. Once a chunk is taken, everything it yields is queued
      // before anything else can happen, so a cancelled call loses nothing.
      auto item = co_await chunks_->next();
      if (!item) {
        frame_.on_end(queue_);
      } else if (item->has_value()) {
        frame_.on_chunk(std::move(**item), queue_);
      } else {
        frame_.on_error(std::move(item->error()), queue_);
      }
      // A frame that ended early (line limit, in-band error) lets go of the
      // upstream at once instead of when the consumer drops the stream.
      if (frame_.finished()) chunks_.reset();
    }
    co_return std::move(queue_[head_++]);
  }

 private:
  ChunkStreamPtr chunks_;
  DecoderFrame frame_;
  std::vector<EventItem> queue_;
  std::size_t head_ = 0;
};

// ---------------------------------------------------------------------------
// Cache-read observation: the chunk side and the event side share one record.

struct SharedObservation {
  std::mutex mutex;
  Observation record;
};

class ObservedChunks final : public ChunkStream {
 public:
  ObservedChunks(ChunkStreamPtr inner, std::shared_ptr<SharedObservation> shared)
      : inner_(std::move(inner)), shared_(std::move(shared)) {}

  bool ready() override { return inner_->ready(); }

  Task<std::optional<ChunkItem>> next() override {
    auto item = co_await inner_->next();
    if (item && item->has_value()) {
      std::lock_guard lock(shared_->mutex);
      fold_chunk(shared_->record, **item);
    }
    co_return item;
  }

 private:
  ChunkStreamPtr inner_;
  std::shared_ptr<SharedObservation> shared_;
};

class AttachObservation final : public EventStream {
 public:
  AttachObservation(EventStreamPtr inner, std::shared_ptr<SharedObservation> shared)
      : inner_(std::move(inner)), shared_(std::move(shared)) {}

  bool ready() override { return held_.has_value() || done_ || inner_->ready(); }

  Task<std::optional<EventItem>> next() override {
    if (held_) {
      std::optional<EventItem> item = std::move(*held_);
      held_.reset();
      co_return item;
    }
    if (done_) co_return std::nullopt;
    auto item = co_await inner_->next();
    co_return attach(std::move(item));
  }

 private:
  std::optional<EventItem> attach(std::optional<EventItem> item) {
    if (!item || !item->has_value()) {
      done_ = true;
      inner_.reset();
    }
    const Observation snapshot = take_snapshot();

    if (item && is_usage(*item)) {
      UsageV2& usage = std::get<ChatStreamEventV1::Usage>((*item)->value).usage;
      if (snapshot.observation) usage.cache_read_observation = snapshot.observation;
      last_usage_ = usage;
      last_attached_ = usage.cache_read_observation;
      return item;
    }
    if ((item && is_response_start(*item)) || !snapshot.observation ||
        snapshot.observation == last_attached_) {
      return item;
    }
    // The status changed since the last usage event: announce it first.
    UsageV2 extra = last_usage_ ? *last_usage_ : UsageV2{};
    extra.completeness = chat::UsageCompleteness::Unavailable;
    extra.attempts = snapshot.attempts;
    extra.cache_read_observation = snapshot.observation;
    last_attached_ = snapshot.observation;
    held_.emplace(std::move(item));
    return usage_event(std::move(extra));
  }

  Observation take_snapshot() {
    std::lock_guard lock(shared_->mutex);
    return shared_->record;
  }

  EventStreamPtr inner_;
  std::shared_ptr<SharedObservation> shared_;
  std::optional<UsageV2> last_usage_;
  std::optional<CacheReadObservation> last_attached_;
  // An item (or the end, as nullopt) waiting behind an extra usage event.
  std::optional<std::optional<EventItem>> held_;
  bool done_ = false;
};

// ---------------------------------------------------------------------------
// Latency stamping.

class StampLatency final : public EventStream {
 public:
  StampLatency(EventStreamPtr inner, rt::Clock::time_point start, MonotonicNow now)
      : inner_(std::move(inner)), start_(start), now_(std::move(now)) {}

  bool ready() override { return done_ || inner_->ready(); }

  Task<std::optional<EventItem>> next() override {
    if (done_) co_return std::nullopt;
    auto item = co_await inner_->next();
    if (!item || !item->has_value()) {
      done_ = true;
      inner_.reset();
      co_return item;
    }
    const std::uint64_t elapsed = elapsed_ms(start_, now_ ? now_() : rt::Clock::now());
    if (!first_event_ms_) first_event_ms_ = elapsed;
    if (auto* event = std::get_if<ChatStreamEventV1::Usage>(&(*item)->value)) {
      UsageV2& usage = event->usage;
      reconcile_duration(usage, elapsed);
      if (!usage.time_to_first_token_ms) {
        usage.time_to_first_token_ms = first_event_ms_;
        usage.time_to_first_token_source = chat::LatencySource::Boundary;
      } else if (!usage.time_to_first_token_source) {
        usage.time_to_first_token_source = chat::LatencySource::Origin;
      }
    }
    co_return item;
  }

 private:
  EventStreamPtr inner_;
  rt::Clock::time_point start_;
  MonotonicNow now_;
  std::optional<std::uint64_t> first_event_ms_;
  bool done_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------
// The frame.

void FrameContext::emit(ChatStreamEventV1 event) {
  if (std::string* delta = delta_text(event)) {
    if (held_ && same_text(*held_, event)) {
      // A delta that adds nothing leaves the held piece waiting for the next.
      if (delta->empty()) {
        out_->emplace_back(std::move(event));
        return;
      }
      std::string joined = std::move(*delta_text(*held_));
      held_.reset();
      json::join_kept(joined, *delta);
      *delta = std::move(joined);
    } else {
      release_held();
    }
    if (const std::size_t held = json::join_candidate_at_end(*delta)) {
      // The held copy carries only the piece.
      std::string piece = delta->substr(delta->size() - held);
      delta->resize(delta->size() - held);
      delta->swap(piece);
      held_ = event;
      delta->swap(piece);
      // Nothing to show until the held piece is completed or released.
      if (delta->empty()) return;
    }
  } else if (!std::holds_alternative<ChatStreamEventV1::Usage>(event.value)) {
    release_held();
  }
  settle(event);
  out_->emplace_back(std::move(event));
}

void FrameContext::release_held() {
  if (!held_) return;
  ChatStreamEventV1 event = std::move(*held_);
  held_.reset();
  json::settle_kept(*delta_text(event));
  out_->emplace_back(std::move(event));
}

void FrameContext::fail(ProviderError error) {
  if (ended_) return;
  release_held();
  json::settle_kept(error.message);
  settle(error.body);
  settle(error.request_id);
  out_->emplace_back(std::unexpected(std::move(error)));
  ended_ = true;
}

void StreamHandler::after_chunk(FrameContext&) {}
void StreamHandler::at_end(FrameContext&) {}
bool StreamHandler::message_ended() const {
  return true;
}

DecoderFrame::DecoderFrame(std::string model, std::unique_ptr<StreamHandler> handler)
    : context_(std::move(model)), handler_(std::move(handler)) {
  splitter_.max_line = max_pending_line;
}

void DecoderFrame::on_chunk(StreamChunk chunk, std::vector<EventItem>& out) {
  if (finished()) return;
  context_.out_ = &out;
  context_.facts_.final_usage = std::move(chunk.final_usage);
  context_.facts_.usage_so_far = std::move(chunk.usage_so_far);
  context_.facts_.attempts = chunk.attempts;
  if (!chunk.bytes.empty()) {
    splitter_.push(chunk.bytes);
  } else if (chunk.is_final && splitter_.pending_len() > 0) {
    // The closing chunk: an unterminated last line is decoded now, before the
    // usage step, so that it comes out in the same place however the bytes
    // were cut and is decoded with this chunk's attempt count.
    splitter_.push("\n");
  }
  decode_lines();
  if (!finished() && chunk.ended_by_close && !handler_->message_ended()) {
    // Nothing but the close ended the body, before the family said it was
    // done: a cut, reported with the very error a cut chunked body gets.
    context_.fail(ProviderError::transport_failure(velmar_platform::http::decode_error().text()));
  }
  if (!finished()) check_pending();
  if (!finished()) handler_->after_chunk(context_);
  // No delta follows the closing chunk: a held half of a pair goes out
  // before the closing usage, where a cut body's error would put it too.
  if (!finished() && chunk.is_final) context_.release_held();
  if (!finished()) usage_step();
  context_.out_ = nullptr;
}

void DecoderFrame::on_end(std::vector<EventItem>& out) {
  if (finished()) return;
  context_.out_ = &out;
  // The attempt count stays that of the last chunk: the stream still came
  // from that attempt.
  context_.facts_.final_usage.reset();
  context_.facts_.usage_so_far.reset();
  if (splitter_.pending_len() > 0) splitter_.push("\n");
  decode_lines();
  if (!finished()) handler_->at_end(context_);
  if (!finished()) context_.release_held();
  context_.ended_ = true;
  context_.out_ = nullptr;
}

void DecoderFrame::on_error(ProviderError error, std::vector<EventItem>& out) {
  if (finished()) return;
  context_.out_ = &out;
  context_.release_held();
  context_.out_ = nullptr;
  out.emplace_back(std::unexpected(std::move(error)));
  context_.ended_ = true;
}

void DecoderFrame::decode_lines() {
  // Lines are handed out as views into the splitter's buffer rather than as
  // copies: the buffer does not move until every complete line is taken, and
  // then the consumed bytes go in one step.
  linesplit::LineSplitter& s = splitter_;
  while (!finished() && s.scanned < s.buf.size()) {
    const char* data = s.buf.data();
    const void* hit = std::memchr(data + s.scanned, '\n', s.buf.size() - s.scanned);
    if (hit == nullptr) {
      s.scanned = s.buf.size();
      break;
    }
    const auto end = static_cast<std::size_t>(static_cast<const char*>(hit) - data) + 1;
    const std::string_view line(data + s.consumed, end - s.consumed);
    s.consumed = end;
    s.scanned = end;
    handler_->on_line(line, context_);
  }
  if (s.consumed > 0) {
    s.buf.erase(0, s.consumed);
    s.scanned -= s.consumed;
    s.consumed = 0;
  }
}

void DecoderFrame::check_pending() {
  if (splitter_.pending_len() <= max_pending_line) return;
  splitter_.clear();
  context_.fail(ProviderError::transport_failure(std::string(line_limit_message)));
}

void DecoderFrame::usage_step() {
  if (!context_.facts_.final_usage || context_.usage_sent_) return;
  context_.emit(ChatStreamEventV1{ChatStreamEventV1::Usage{usage_from_facts(
      *context_.facts_.final_usage, chat::UsageCompleteness::Final, context_.facts_.attempts)}});
  context_.usage_sent_ = true;
}

UsageV2 usage_from_facts(const ParsedUsage& facts, chat::UsageCompleteness completeness,
                         std::uint32_t attempts) {
  UsageV2 usage;
  usage.tokens_in = facts.tokens_in;
  usage.tokens_out = facts.tokens_out;
  usage.cache_creation_tokens = facts.cache_creation_tokens;
  usage.cache_read_tokens = facts.cache_read_tokens;
  usage.cache_read_observation = cache_read::coherent(facts.cache_read_observation);
  if (facts.reasoning_tokens != 0) usage.reasoning_tokens = facts.reasoning_tokens;
  usage.reasoning_included = facts.reasoning_included;
  if (facts.duration_ms) {
    usage.duration_ms = facts.duration_ms;
    usage.duration_source = chat::LatencySource::Origin;
  }
  if (facts.time_to_first_token_ms) {
    usage.time_to_first_token_ms = facts.time_to_first_token_ms;
    usage.time_to_first_token_source = chat::LatencySource::Origin;
  }
  usage.completeness = completeness;
  usage.basis = chat::UsageBasis::ProviderReported;
  usage.attempts = attempts;
  if (completeness == chat::UsageCompleteness::Final) usage.outcome = "success";
  return usage;
}

EventStreamPtr decode_stream(ChunkStreamPtr chunks, std::string model,
                             std::unique_ptr<StreamHandler> handler) {
  return std::make_unique<FrameStream>(std::move(chunks),
                                       DecoderFrame(std::move(model), std::move(handler)));
}

EventStreamPtr decode_stream(ChunkStreamPtr chunks, std::string model, HandlerFactory factory) {
  std::unique_ptr<StreamHandler> handler = factory(model);
  return decode_stream(std::move(chunks), std::move(model), std::move(handler));
}

// ---------------------------------------------------------------------------
// Observation.

void fold_chunk(Observation& record, const StreamChunk& chunk) {
  record.attempts = chunk.attempts;
  if (chunk.usage_so_far)
    merge_candidate(record.observation, chunk.usage_so_far->cache_read_observation);
  if (chunk.final_usage)
    merge_candidate(record.observation, chunk.final_usage->cache_read_observation);
  merge_candidate(record.observation, chunk.cache_read);
}

EventStreamPtr decode_with_observation(ChunkStreamPtr chunks, std::string model,
                                       const StreamDecoder& decoder) {
  auto shared = std::make_shared<SharedObservation>();
  EventStreamPtr events =
      decoder(std::make_unique<ObservedChunks>(std::move(chunks), shared), std::move(model));
  return std::make_unique<AttachObservation>(std::move(events), std::move(shared));
}

// ---------------------------------------------------------------------------
// Timing.

std::uint64_t elapsed_ms(rt::Clock::time_point start, rt::Clock::time_point now) {
  if (now <= start) return 0;
  // Subtracting the raw counts as unsigned cannot overflow where the signed
  // difference of two far-apart instants would.
  const auto ticks = [](rt::Clock::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  };
  const std::uint64_t elapsed = ticks(now) - ticks(start);
  const std::uint64_t seconds = elapsed / 1'000'000'000;
  const std::uint64_t rest_ms = elapsed % 1'000'000'000 / 1'000'000;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  if (seconds > (max - rest_ms) / 1000) return max;  // saturates instead of wrapping
  return seconds * 1000 + rest_ms;
}

std::uint64_t elapsed_ms(rt::Clock::time_point start) {
  return elapsed_ms(start, rt::Clock::now());
}

void reconcile_duration(UsageV2& usage, std::uint64_t elapsed) {
  if (!usage.duration_ms) {
    usage.duration_ms = elapsed;
    usage.duration_source = chat::LatencySource::Boundary;
  } else if (!usage.duration_source) {
    usage.duration_source = chat::LatencySource::Origin;
  }
}

EventStreamPtr stamp_stream_latency(EventStreamPtr stream, rt::Clock::time_point start,
                                    MonotonicNow now) {
  return std::make_unique<StampLatency>(std::move(stream), start, std::move(now));
}

}  // namespace velmar_providers::typed

// Typed streams, bottom up: the synchronous decoder frame that every family's
// stream decoder runs on, the pull-stream adapter that drives a frame from a
// transport's chunk stream, the cache-read observation around the decoder,
// and the latency stamping that the provider handle adds on top.
//
// The frame is synchronous on purpose: it is fed one chunk (or the end, or a
// transport error) at a time and appends what it decodes to a caller's list,
// so every decoder is tested, fuzzed and benchmarked without a runtime, and
// the adapter never waits between taking a chunk and queueing its events (a
// cancelled `next()` loses nothing).
//
// A family plugs in with a `StreamHandler`: it sees every complete line, may
// act after each chunk's lines (partial usage) and at a normal end of input
// (a held-back finish), and says whether its own end of message has been
// seen. Everything else (line splitting and its limit, the end of input,
// transport errors, a body that only the connection's close ended before
// that end of message, the usage event from the transport's final facts) is
// the frame's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cache_read.hpp"
#include "core/chat_response.hpp"
#include "core/usage.hpp"
#include "platform/pull.hpp"
#include "platform/rt.hpp"
#include "providers/linesplit.hpp"
#include "providers/provider.hpp"

namespace velmar_providers::typed {

using ChatStreamEventV1 = velmar_core::chat::ChatStreamEventV1;
using UsageV2 = velmar_core::chat::UsageV2;
using ParsedUsage = velmar_core::usage::ParsedUsage;
using CacheReadObservation = velmar_core::cache_read::CacheReadObservation;

// One item of a typed stream. After an error item the stream ends.
using EventItem = std::expected<ChatStreamEventV1, ProviderError>;
using EventStream = velmar_platform::pull::PullStream<EventItem>;
using EventStreamPtr = velmar_platform::pull::PullStreamPtr<EventItem>;
// An opened typed stream, or the failure to open one.
using EventStreamResult = std::expected<EventStreamPtr, ProviderError>;

// The most bytes a decoder keeps pending without a line feed (8 MiB); one
// more fails the stream, so a peer that never ends a line costs bounded memory.
inline constexpr std::size_t max_pending_line = 8'388'608;

// The usage facts of the chunk being decoded, as the transport sniffed them.
struct ChunkFacts {
  std::optional<ParsedUsage> final_usage{};
  std::optional<ParsedUsage> usage_so_far{};
  std::uint32_t attempts = 1;
  bool operator==(const ChunkFacts&) const = default;
};

// What a handler sees of its frame while it decodes: the requested model, the
// facts of the chunk that completed the current line, the usage-sent flag
// shared with the frame, and the two ways to produce output. Only valid
// inside a handler hook.
class FrameContext {
 public:
  [[nodiscard]] std::string_view model() const noexcept { return model_; }
  // Facts of the latest chunk. After the end of input there are no usage
  // facts, and the attempt count is that of the last chunk.
  [[nodiscard]] const ChunkFacts& chunk() const noexcept { return facts_; }
  [[nodiscard]] std::uint32_t attempts() const noexcept { return facts_.attempts; }

  // Set once a "final" usage event has gone out (by the frame from the
  // transport's facts, or by a family that reads usage from its own events);
  // the frame then adds no usage event of its own.
  [[nodiscard]] bool usage_sent() const noexcept { return usage_sent_; }
  void set_usage_sent() noexcept { usage_sent_ = true; }

  // Passes an event on, after those already emitted. Text read with
  // json::Unicode::keep_edges is settled here. What a text, reasoning,
  // refusal or tool-arguments delta ends with and a later value may complete
  // (a high surrogate, an incomplete UTF-8 sequence) is held back and joined
  // with the start of the next delta of the same kind and index, as
  // json::join_kept joins them: usage events and deltas of that kind that
  // add nothing pass it by (and go out at once); any other event, and the
  // end of input, release it as U+FFFD. Every other kept piece becomes
  // U+FFFD.
  void emit(ChatStreamEventV1 event);
  // Passes one error item on and ends the stream: no further line, hook or
  // usage step runs, and later input is ignored. For failures that the
  // upstream reports inside an otherwise healthy stream.
  void fail(ProviderError error);
  [[nodiscard]] bool ended() const noexcept { return ended_; }

 private:
  friend class DecoderFrame;
  explicit FrameContext(std::string model) : model_(std::move(model)) {}
  // A held piece goes out as a U+FFFD delta of its own.
  void release_held();
  std::string model_;
  // A copy of the delta event whose held piece waits for the next delta of
  // its kind, with that piece alone as its text: it goes out with the piece
  // settled when released.
  std::optional<ChatStreamEventV1> held_{};
  ChunkFacts facts_{};
  bool usage_sent_ = false;
  bool ended_ = false;
  std::vector<EventItem>* out_ = nullptr;
};

// A family's part of a stream decoder. One handler serves one stream and
// keeps nothing of the provider that made it: a stream may outlive it.
class StreamHandler {
 public:
  StreamHandler() = default;
  StreamHandler(const StreamHandler&) = delete;
  StreamHandler& operator=(const StreamHandler&) = delete;
  virtual ~StreamHandler() = default;

  // One complete line, its line feed included (a carriage return before it
  // stays too). Lines that mean nothing to the family are skipped silently.
  virtual void on_line(std::string_view line, FrameContext& frame) = 0;
  // After a chunk's complete lines, once the line-length check has passed,
  // and before the frame's own usage step.
  virtual void after_chunk(FrameContext& frame);
  // At a normal end of input, after the last line; never after an error.
  virtual void at_end(FrameContext& frame);
  // Whether the lines so far hold the family's own end of message. Asked
  // only at a closing chunk marked `ended_by_close`; false there fails the
  // stream as a cut body. A handler that cannot tell keeps the default, true.
  [[nodiscard]] virtual bool message_ended() const;
};

// Makes the handler for one stream of the given model.
using HandlerFactory = std::unique_ptr<StreamHandler> (*)(std::string_view model);

// The synchronous decoder frame. Each entry point appends what it produces
// to `out`; once `finished()`, the entry points produce nothing more.
class DecoderFrame {
 public:
  DecoderFrame(std::string model, std::unique_ptr<StreamHandler> handler);
  DecoderFrame(DecoderFrame&&) noexcept = default;
  DecoderFrame& operator=(DecoderFrame&&) noexcept = default;

  // One successful chunk: its facts replace the last chunk's, its bytes are
  // split into lines and decoded; the closing chunk (no bytes, final) first
  // ends a pending unterminated line. A closing chunk `ended_by_close` whose
  // handler has not seen its end of message then ends the stream with the
  // TransportFailure of a cut body ("error decoding response body"), with no
  // usage event. Otherwise the line-length check, the handler's after-chunk
  // hook and the usage step.
  void on_chunk(StreamChunk chunk, std::vector<EventItem>& out);
  // The end of the chunk stream: a pending unterminated line is decoded, the
  // handler's end hook runs, and the stream ends.
  void on_end(std::vector<EventItem>& out);
  // A transport error: passed on as the last item.
  void on_error(ProviderError error, std::vector<EventItem>& out);

  [[nodiscard]] bool finished() const noexcept { return context_.ended_; }

 private:
  void decode_lines();
  void check_pending();
  void usage_step();

  FrameContext context_;
  std::unique_ptr<StreamHandler> handler_;
  linesplit::LineSplitter splitter_{};
};

// The usage record built from transport facts: the four counts, reasoning
// tokens only when not 0, reasoning inclusion and the observation (when
// coherent) as given, each reported duration with source "origin", basis
// "provider_reported", the given completeness and attempt count, and outcome
// "success" for a "final" record only. Buffered decoders pass any attempt
// count: the call frame sets it.
[[nodiscard]] UsageV2 usage_from_facts(const ParsedUsage& facts,
                                       velmar_core::chat::UsageCompleteness completeness,
                                       std::uint32_t attempts);

// Drives a frame from a chunk stream as an event stream. Events decoded from
// one chunk are queued and handed out one per `next()`; a chunk is taken only
// when the queue is empty. Dropping the stream drops the chunk stream.
[[nodiscard]] EventStreamPtr decode_stream(ChunkStreamPtr chunks, std::string model,
                                           std::unique_ptr<StreamHandler> handler);
// The same, with the handler that `factory` makes for `model`.
[[nodiscard]] EventStreamPtr decode_stream(ChunkStreamPtr chunks, std::string model,
                                           HandlerFactory factory);

// The cache-read observation of one stream, shared by the chunk side (which
// folds every chunk into it before the decoder sees the chunk) and the event
// side (which snapshots it for every item).
struct Observation {
  std::uint32_t attempts = 0;
  std::optional<CacheReadObservation> observation{};
  bool operator==(const Observation&) const = default;
};

// The chunk-side fold: the chunk's attempt count, then its candidates (the
// observation inside `usage_so_far`, inside `final_usage`, its own) by the
// transport's merge rule: an incoherent candidate is ignored, an absent
// report never hides a coherent one, any other coherent one takes over.
void fold_chunk(Observation& record, const StreamChunk& chunk);

// A family's stream decoder: the chunk stream and the model in, events out.
using StreamDecoder = std::function<EventStreamPtr(ChunkStreamPtr, std::string)>;

// Wraps `decoder` so that usage events carry the latest coherent cache-read
// observation, and a change of it after the last usage event is announced
// by an extra "unavailable" usage event before the stream moves on.
[[nodiscard]] EventStreamPtr decode_with_observation(ChunkStreamPtr chunks, std::string model,
                                                     const StreamDecoder& decoder);

// The monotonic clock, replaceable so that tests pin time.
using MonotonicNow = std::function<velmar_platform::rt::Clock::time_point()>;

// Whole milliseconds from `start` to `now`, rounded down; 0 when `now` is
// earlier, the largest value when the count does not fit.
[[nodiscard]] std::uint64_t elapsed_ms(velmar_platform::rt::Clock::time_point start,
                                       velmar_platform::rt::Clock::time_point now);
[[nodiscard]] std::uint64_t elapsed_ms(velmar_platform::rt::Clock::time_point start);

// A duration the provider reported is kept (and marked "origin" when it has
// no source); without one, `elapsed` goes in, marked "boundary".
void reconcile_duration(UsageV2& usage, std::uint64_t elapsed);

// Fills in, on each usage event that passes, the duration (time from `start`
// to the event) and the time to the first event, each with source
// "boundary", where the provider gave none; a reported value only gains the
// source "origin". An error item is passed on and ends the stream.
[[nodiscard]] EventStreamPtr stamp_stream_latency(EventStreamPtr stream,
                                                  velmar_platform::rt::Clock::time_point start,
                                                  MonotonicNow now = {});

}  // namespace velmar_providers::typed

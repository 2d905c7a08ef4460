/*
 * Passes each body frame through unchanged while splitting it into lines that a family's sniffer
 * reads for token usage and the cache-read observation. MeteredPassthrough pulls body items and
 * hands each one to a Passthrough core kept in shared State. Passthrough::frame feeds the line
 * splitter, take_line follows event boundaries and the "[DONE]" marker, and chunk stamps the
 * running usage onto every StreamChunk. At the end of the body, close sniffs any unterminated tail
 * and yields the closing chunk.
 */
#include "providers/passthrough.hpp"

#include <memory>
#include <utility>

#include "providers/sse.hpp"

namespace velmar_providers {

namespace {

namespace cache_read = velmar_core::cache_read;
namespace http = velmar_platform::http;
namespace json = velmar_platform::json;
namespace rt = velmar_platform::rt;
using velmar_core::usage::ParsedUsage;

// Drops one "\n" and then one "\r", so "data: [DONE]\r\n" and "data: [DONE]\n" both become "data:
// [DONE]".
std::string_view without_line_ending(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

bool is_done_marker(std::string_view line) {
  const std::string_view bare = without_line_ending(line);
  return bare == "data:[DONE]" || bare == "data: [DONE]";
}

bool is_blank_line(std::string_view line) {
  return line == "\n" || line == "\r\n";
}

// Also matches a bare "data" field with no colon, such as "data\r\n", which still opens a data
// event.
bool opens_data(std::string_view line) {
  return line.starts_with("data:") || without_line_ending(line) == "data";
}

class MeteredPassthrough final : public ChunkStream {
 public:
  MeteredPassthrough(velmar_platform::pull::PullStreamPtr<http::BodyItem> body, Sniffer sniffer,
                     bool track_done_marker, bool ends_at_close)
      : state_(std::make_shared<State>(std::move(body), Passthrough(sniffer, track_done_marker),
                                       ends_at_close)) {}

  bool ready() override { return state_->ended || state_->body->ready(); }

  // The state goes in by shared pointer, so a pending task keeps it alive even if this stream is
  // destroyed first.
  rt::Task<std::optional<ChunkItem>> next() override { return next_impl(state_); }

 private:
  struct State {
    State(velmar_platform::pull::PullStreamPtr<http::BodyItem> b, Passthrough c, bool at_close)
        : body(std::move(b)), core(std::move(c)), ends_at_close(at_close) {}
    velmar_platform::pull::PullStreamPtr<http::BodyItem> body;
    Passthrough core;
    bool ends_at_close;
    bool ended = false;
  };

  static rt::Task<std::optional<ChunkItem>> next_impl(std::shared_ptr<State> s) {
    if (s->ended) co_return std::nullopt;
    // The only wait. Everything after it runs without another, so a
    // cancellation can only strike while the frame is still in the body.
    std::optional<http::BodyItem> item = co_await s->body->next();
    if (item && item->has_value()) co_return ChunkItem(s->core.frame(std::move(**item)));
    // Reached when the body ends or fails. Marking the stream ended and dropping the body first
    // makes every later call return nothing at once and releases the body.
    s->ended = true;
    s->body.reset();
    if (item) {
      // Buffered bytes go with the core; no closing chunk follows a failure.
      s->core = Passthrough(nullptr, false);
      co_return ChunkItem(std::unexpected(ProviderError::transport_failure(item->error().text())));
    }
    std::optional<StreamChunk> closing = s->core.close();
    if (!closing) co_return std::nullopt;
    closing->ended_by_close = s->ends_at_close;
    co_return ChunkItem(std::move(*closing));
  }

  std::shared_ptr<State> state_;
};

}  // namespace

void merge_observation(ParsedUsage& running, std::optional<cache_read::CacheReadObservation> seen) {
  auto& stored = running.cache_read_observation;
  stored = cache_read::coherent(stored);
  seen = cache_read::coherent(seen);
  if (!seen) return;
  if (*seen == cache_read::origin(cache_read::CacheReadStatus::Absent) && stored) return;
  stored = seen;
}

void observe_stream_value(velmar_core::usage::UsageFamily family, const json::Value& value,
                          ParsedUsage& running) {
  merge_observation(running, cache_read::observe_cache_read_stream(family, value));
}

// The observation is kept apart because merge_observation keeps it line by line; any observation
// that `parsed` carries is discarded.
bool adopt_usage(ParsedUsage& running, std::optional<ParsedUsage> parsed) {
  if (!parsed) return false;
  auto observation = running.cache_read_observation;
  running = std::move(*parsed);
  running.cache_read_observation = observation;
  return true;
}

void Passthrough::usage_test(std::string_view line) {
  if (!line_contains_usage(line)) return;
  if (sniffer_(line, running_)) usage_seen_ = true;
}

// With done tracking, "[DONE]" counts only as the first data line of an event. Once a data line
// opens an event, the flag stays set until a blank line, which resets it and is never sniffed.
void Passthrough::take_line(std::string_view line, bool& final) {
  if (skip_rest_of_line_) {
    skip_rest_of_line_ = false;
    return;
  }
  if (track_done_) {
    if (!in_data_event_ && is_done_marker(line)) {
      done_seen_ = true;
      final = true;
      return;
    }
    if (is_blank_line(line)) {
      in_data_event_ = false;
      return;
    }
    if (opens_data(line)) in_data_event_ = true;
  }
  usage_test(line);
}

StreamChunk Passthrough::frame(std::string frame) {
  bool final = false;
  if (!done_seen_) {
    splitter_.push(frame);
    while (auto line = splitter_.next_line_view()) {
      take_line(*line, final);
      if (done_seen_) {
        // Whatever follows the marker, in this frame or later, is not read.
        splitter_.clear();
        break;
      }
    }
    if (splitter_.pending_len() > splitter_.max_line) {
      // A runaway line escapes sniffing rather than growing the buffer.
      splitter_.clear();
      // With done tracking, the rest of the dropped line is skipped when its terminator arrives.
      // The event is also taken as open, so no line before the next blank line counts as the
      // marker.
      if (track_done_) {
        skip_rest_of_line_ = true;
        in_data_event_ = true;
      }
    }
  }
  // From the first non-empty frame on, there is always an observation: "absent" until a sniffed
  // line gives another, which merge_observation lets replace it.
  if (!frame.empty() && !running_.cache_read_observation) {
    running_.cache_read_observation = cache_read::origin(cache_read::CacheReadStatus::Absent);
  }
  return chunk(std::move(frame), final);
}

std::optional<StreamChunk> Passthrough::close() {
  if (done_seen_) return std::nullopt;
  const std::string_view tail = splitter_.pending();
  // The tail is sniffed only when it fits max_line and is not the rest of a dropped line; an empty
  // body still gets "absent" below.
  if (!tail.empty() && tail.size() <= splitter_.max_line && !skip_rest_of_line_ &&
      line_contains_usage(tail)) {
    if (sniffer_(tail, running_)) usage_seen_ = true;
  }
  splitter_.clear();
  if (!running_.cache_read_observation) {
    running_.cache_read_observation = cache_read::origin(cache_read::CacheReadStatus::Absent);
  }
  return chunk({}, true);
}

// usage_so_far appears on every chunk once any line has yielded usage, and final_usage only on the
// final one; attempts starts at 1.
StreamChunk Passthrough::chunk(std::string bytes, bool final) const {
  StreamChunk c;
  if (usage_seen_) {
    c.usage_so_far = running_;
    if (final) c.final_usage = running_;
  }
  c.bytes = std::move(bytes);
  c.attempts = 1;
  c.cache_read = running_.cache_read_observation;
  c.is_final = final;
  return c;
}

ChunkStreamPtr metered_passthrough_inner(velmar_platform::pull::PullStreamPtr<http::BodyItem> body,
                                         Sniffer sniffer, bool track_done_marker,
                                         bool ends_at_close) {
  return std::make_unique<MeteredPassthrough>(std::move(body), sniffer, track_done_marker,
                                              ends_at_close);
}

}  // namespace velmar_providers

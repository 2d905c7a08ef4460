// The metered passthrough: a streamed body goes on frame by frame, unchanged,
// while its lines are read on the side for the call's token usage and
// cache-read observation. Knowing where usage stands in a line is the business
// of one sniffer per family (beside each family's transport).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/cache_read.hpp"
#include "core/usage.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/pull.hpp"
#include "providers/linesplit.hpp"
#include "providers/provider.hpp"

namespace velmar_providers {

// Reads one line (terminator included) and may update the running usage;
// true when the line yielded usage. A plain function of its arguments.
using Sniffer = bool (*)(std::string_view line, velmar_core::usage::ParsedUsage& running);

// Folds the observation `seen` of one sniffed line into the observation that
// `running` holds: an incoherent stored pair is forgotten first; an absent or
// incoherent `seen` changes nothing; ("origin_usage", "absent") fills only an
// empty slot; any other coherent pair replaces what is stored. So the latest
// coherent judgement wins, except that "absent" never overwrites one.
void merge_observation(velmar_core::usage::ParsedUsage& running,
                       std::optional<velmar_core::cache_read::CacheReadObservation> seen);

// What every sniffer does with a value it read: merges the family's stream
// observation of `value` into `running`.
void observe_stream_value(velmar_core::usage::UsageFamily family,
                          const velmar_platform::json::Value& value,
                          velmar_core::usage::ParsedUsage& running);

// Replaces every member of `running` but its cache-read observation by those
// of `parsed`, when present; true when it was. The last usage line wins.
bool adopt_usage(velmar_core::usage::ParsedUsage& running,
                 std::optional<velmar_core::usage::ParsedUsage> parsed);

// The synchronous core of the passthrough: one frame in, one chunk out, and
// the closing step at the end of the body. Tested and fuzzed without the
// runtime. Move-only; holds the line splitter and the running usage.
class Passthrough {
 public:
  // `track_done_marker`: follow the event-stream "[DONE]" data line, which
  // ends the stream (OpenAI-compatible chat only).
  Passthrough(Sniffer sniffer, bool track_done_marker) noexcept
      : sniffer_(sniffer), track_done_(track_done_marker) {}
  Passthrough(Passthrough&&) noexcept = default;
  Passthrough& operator=(Passthrough&&) noexcept = default;
  Passthrough(const Passthrough&) = delete;
  Passthrough& operator=(const Passthrough&) = delete;

  // The chunk for one body frame; `frame` becomes its bytes unchanged.
  [[nodiscard]] StreamChunk frame(std::string frame);
  // The closing chunk at the end of the body, or nothing when the "[DONE]"
  // marker already ended the stream.
  [[nodiscard]] std::optional<StreamChunk> close();

 private:
  void take_line(std::string_view line, bool& final);
  void usage_test(std::string_view line);
  [[nodiscard]] StreamChunk chunk(std::string bytes, bool final) const;

  Sniffer sniffer_;
  bool track_done_;
  linesplit::LineSplitter splitter_{};
  velmar_core::usage::ParsedUsage running_{};
  bool usage_seen_ = false;
  bool done_seen_ = false;
  bool skip_rest_of_line_ = false;  // the next complete line is the tail of a dropped one
  bool in_data_event_ = false;
};

// The stream a family transport returns once its status was a success: one
// StreamChunk per body frame, then the closing chunk (see Passthrough), marked
// `ended_by_close` when `ends_at_close` (the head's framing) says that only
// the connection closing ended the body. A body failure becomes one
// TransportFailure with the HTTP error's text, and the stream ends there.
// `next` waits only for the body; the step after it does not wait, so a
// cancelled `next` loses nothing. Dropping the stream drops the body and its
// connection.
[[nodiscard]] ChunkStreamPtr metered_passthrough_inner(
    velmar_platform::pull::PullStreamPtr<velmar_platform::http::BodyItem> body, Sniffer sniffer,
    bool track_done_marker, bool ends_at_close = false);

}  // namespace velmar_providers

// Observation of every physical attempt of a provider call (each HTTP
// exchange, retries included): a record when the attempt begins and one when
// it ends, with its outcome, status, upstream request id and usage, offered
// to an observer's channel without waiting. A call is observed only when its
// request carries a context; without one every wrapper here just runs the
// step it is given.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/chat_usage.hpp"
#include "core/usage.hpp"
#include "platform/http.hpp"
#include "platform/rt.hpp"
#include "platform/sync.hpp"
#include "providers/provider.hpp"

namespace velmar_providers::attempt {

enum class AttemptOutcome : std::uint8_t {
  Completed,    // a response, or the final chunk of a stream
  StatusError,  // Auth, RateLimited or Upstream
  OtherError,   // InvalidRequest, TransportFailure or CircuitOpen
  TimedOut,     // Timeout, or an unfinished attempt dropped while cancelled
  Dropped,      // an unfinished attempt dropped without cancellation
  EndedEarly,   // an observed stream ended without its final chunk
};

struct AttemptStarted {
  bool operator==(const AttemptStarted&) const = default;
};

struct AttemptFinished {
  std::optional<velmar_core::usage::ParsedUsage> usage{};
  std::optional<std::string> request_id{};  // at most 256 bytes
  std::optional<std::uint16_t> http_status{};
  velmar_core::chat::UsageCompleteness completeness =
      velmar_core::chat::UsageCompleteness::Unavailable;
  AttemptOutcome outcome = AttemptOutcome::Completed;
  bool operator==(const AttemptFinished&) const = default;
};

using AttemptPhase = std::variant<AttemptStarted, AttemptFinished>;

// The record an observer receives.
struct AttemptObservation {
  AttemptPhase phase{};
  std::string call_label{};
  std::string attempt_id{};
  std::string provider{};
  std::optional<std::string> model{};
  std::uint64_t ordinal = 0;
  // Wall-clock milliseconds since the Unix epoch when the record was built;
  // 0 before the epoch, capped at 2^63 - 1.
  std::uint64_t unix_ms = 0;
  bool flag = true;
  bool operator==(const AttemptObservation&) const = default;
};

using ObservationSender = velmar_platform::sync::Sender<AttemptObservation>;

// One per logical call, shared by all its attempts.
struct SharedAttemptContext {
  SharedAttemptContext(ObservationSender s, std::string label, std::array<std::uint8_t, 16> id)
      : sender(std::move(s)), call_label(std::move(label)), call_id(id) {}

  ObservationSender sender;
  std::string call_label;
  std::array<std::uint8_t, 16> call_id;
  std::atomic<std::uint64_t> next_ordinal{0};  // ordinals handed out so far
  std::atomic<std::uint64_t> dropped{0};       // observations the channel refused (saturating)
};

// A node of a cancellation chain: an attempt counts as cancelled when its own
// node or any ancestor is. The resilience decorator sets `cancelled` when a
// deadline abandons an attempt.
struct AttemptCancellation {
  explicit AttemptCancellation(std::shared_ptr<AttemptCancellation> p = nullptr)
      : parent(std::move(p)) {}

  std::shared_ptr<AttemptCancellation> parent;
  std::atomic<bool> cancelled{false};

  [[nodiscard]] bool is_cancelled() const noexcept;
};

struct ResponseFactValues {
  std::optional<std::uint16_t> status{};
  std::optional<std::string> request_id{};
  bool operator==(const ResponseFactValues&) const = default;
};

// The status and request id of an attempt's response head, written once by
// the transport's task (every transport records every head, observed or not)
// and read when the attempt ends.
class AttemptResponseFacts {
 public:
  // Keeps the first values; later calls change nothing.
  void record_headers(std::uint16_t status, const velmar_platform::http::Headers& headers,
                      std::optional<std::string_view> extra_request_id_header);
  // The recorded values; nothing while none were recorded.
  [[nodiscard]] std::optional<ResponseFactValues> get() const;

 private:
  mutable std::mutex mutex_;  // leaf
  std::optional<ResponseFactValues> values_;
};

// `text` cut to whole characters within `max_bytes`, each character from
// U+0000 to U+001F and U+007F to U+009F written as U+FFFD (3 bytes). Bytes
// that are not UTF-8 count as U+FFFD too.
[[nodiscard]] std::string bounded_label(std::string_view text, std::size_t max_bytes);

class AttemptContext;

// One attempt being observed. Move-only; any runtime thread may finish or
// drop it. Dropping it unfinished sends the end record: TimedOut when its
// context is cancelled, else Dropped.
class AttemptGuard {
 public:
  AttemptGuard(AttemptGuard&& other) noexcept;
  AttemptGuard& operator=(AttemptGuard&&) = delete;
  AttemptGuard(const AttemptGuard&) = delete;
  AttemptGuard& operator=(const AttemptGuard&) = delete;
  ~AttemptGuard();

  // The facts' status and request id (the id cut to 256 bytes), or nothing
  // and nothing while the cell is empty.
  [[nodiscard]] ResponseFactValues response_values() const;

  // Sends the end record for `error`, unless one was sent.
  void finish_error(const ProviderError& error);
  // Sends the end record of a success, unless one was sent: final
  // completeness with a usage, unavailable without.
  void finish_completed(std::optional<velmar_core::usage::ParsedUsage> usage);
  // Builds and offers one record; a full or closed channel drops it and
  // counts it in `dropped`.
  void emit(AttemptPhase phase) const;

  void set_facts(std::shared_ptr<AttemptResponseFacts> facts) { facts_ = std::move(facts); }
  // An observed stream keeps the last final usage it saw here.
  void note_final_usage(velmar_core::usage::ParsedUsage usage) { usage_ = std::move(usage); }
  // The end record for a stream that ended without its final chunk.
  void finish_ended_early();

  [[nodiscard]] const std::string& attempt_id() const noexcept { return attempt_id_; }
  [[nodiscard]] std::uint64_t ordinal() const noexcept { return ordinal_; }
  [[nodiscard]] bool finished() const noexcept { return finished_; }

 private:
  friend class AttemptContext;
  AttemptGuard(const AttemptContext& context, std::uint64_t ordinal, std::string provider,
               std::optional<std::string> model);
  void finish(AttemptOutcome outcome, std::optional<std::uint16_t> status,
              std::optional<std::string> request_id);

  std::optional<velmar_core::usage::ParsedUsage> usage_;
  std::string attempt_id_;
  std::string provider_;
  std::optional<std::string> model_;
  std::shared_ptr<SharedAttemptContext> shared_;  // null once moved from
  std::shared_ptr<AttemptCancellation> cancellation_;
  std::shared_ptr<AttemptResponseFacts> facts_;
  std::uint64_t ordinal_ = 0;
  bool finished_ = false;
};

// The context a request carries; copies share both parts.
class AttemptContext {
 public:
  AttemptContext(std::shared_ptr<SharedAttemptContext> shared,
                 std::shared_ptr<AttemptCancellation> cancellation)
      : shared_(std::move(shared)), cancellation_(std::move(cancellation)) {}

  // The same call with a new cancellation node under this one's: one per
  // attempt, so that abandoning an attempt leaves its siblings alone.
  [[nodiscard]] AttemptContext fresh_call() const;

  // Takes the next ordinal (from 1), sends the Started record and yields the
  // guard; nothing once the ordinals are exhausted. The provider label is cut
  // to 96 bytes, the model label to 256.
  [[nodiscard]] std::optional<AttemptGuard> begin(std::string_view provider,
                                                  std::optional<std::string_view> model) const;

  [[nodiscard]] const std::shared_ptr<SharedAttemptContext>& shared() const noexcept {
    return shared_;
  }
  [[nodiscard]] const std::shared_ptr<AttemptCancellation>& cancellation() const noexcept {
    return cancellation_;
  }

 private:
  friend class AttemptGuard;
  std::shared_ptr<SharedAttemptContext> shared_;
  std::shared_ptr<AttemptCancellation> cancellation_;
};

// The wrappers in which a transport runs its send step. Without a context
// they run `step` and yield its result. Otherwise they begin an attempt
// (when the ordinals are exhausted they emit an error diagnostic and run the
// step unobserved), hand the guard `facts`, run `step`, and send the end
// record for its result, which they yield unchanged. A stream's end record
// waits for the stream: its final chunk (Completed), an error item, its end
// without a final chunk (EndedEarly), or its drop.
[[nodiscard]] velmar_platform::rt::Task<CompleteResult> observe_complete(
    std::shared_ptr<const AttemptContext> context, std::string slug, std::string model,
    std::shared_ptr<AttemptResponseFacts> facts, velmar_platform::rt::Task<CompleteResult> step);
[[nodiscard]] velmar_platform::rt::Task<StreamResult> observe_stream(
    std::shared_ptr<const AttemptContext> context, std::string slug, std::string model,
    std::shared_ptr<AttemptResponseFacts> facts, velmar_platform::rt::Task<StreamResult> step);

}  // namespace velmar_providers::attempt

// Whether and how a cache-read count was observed. A cache-read count of zero
// is ambiguous on its own (reported zero, nothing reported, or garbage), so
// every count travels with an observation saying who vouches for it and what
// was found.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/enum_names.hpp"
#include "platform/json.hpp"

namespace velmar_core::usage {
enum class UsageFamily : std::uint8_t;  // defined in core/usage.hpp
}

namespace velmar_core::cache_read {

enum class CacheReadStatus : std::uint8_t {
  Reported,     // a well-formed count stood where the family puts it
  Absent,       // the count, or a container on the way to it, is missing
  Malformed,    // something stands there that the family does not put there
  Unsupported,  // the provider is declared not to report cache reads
};

enum class CacheReadSource : std::uint8_t {
  OriginUsage,         // judged from the provider's own usage data
  CallerSupplied,      // the host supplied the count itself
  ExplicitCapability,  // a declared capability says there is nothing to report
};

inline constexpr auto cache_read_status_names =
    velmar_platform::enum_names<CacheReadStatus>("reported", "absent", "malformed", "unsupported");
inline constexpr auto cache_read_source_names = velmar_platform::enum_names<CacheReadSource>(
    "origin_usage", "caller_supplied", "explicit_capability");
static_assert(cache_read_status_names.size() ==
              static_cast<std::size_t>(CacheReadStatus::Unsupported) + 1);
static_assert(cache_read_source_names.size() ==
              static_cast<std::size_t>(CacheReadSource::ExplicitCapability) + 1);

[[nodiscard]] constexpr std::string_view name(CacheReadStatus v) {
  return cache_read_status_names.name(v);
}
[[nodiscard]] constexpr std::string_view name(CacheReadSource v) {
  return cache_read_source_names.name(v);
}

// Any pair can be built and read; holders keep only coherent ones (see
// `is_coherent`) and treat every other pair as no observation.
struct CacheReadObservation {
  CacheReadStatus status = CacheReadStatus::Absent;
  CacheReadSource source = CacheReadSource::OriginUsage;
  bool operator==(const CacheReadObservation&) const = default;
};

// True for origin_usage with reported/absent/malformed, caller_supplied with
// reported, and explicit_capability with unsupported.
[[nodiscard]] constexpr bool is_coherent(CacheReadObservation o) noexcept {
  switch (o.source) {
    case CacheReadSource::OriginUsage:
      return o.status != CacheReadStatus::Unsupported;
    case CacheReadSource::CallerSupplied:
      return o.status == CacheReadStatus::Reported;
    case CacheReadSource::ExplicitCapability:
      return o.status == CacheReadStatus::Unsupported;
  }
  return false;
}

// The observation when present and coherent, else nothing.
[[nodiscard]] constexpr std::optional<CacheReadObservation> coherent(
    std::optional<CacheReadObservation> o) noexcept {
  if (o && is_coherent(*o)) return o;
  return std::nullopt;
}

// (origin_usage, status). `status` must not be Unsupported, which no origin
// judgement yields; debug builds assert it, release builds return the
// (incoherent) pair, which every holder then ignores.
[[nodiscard]] CacheReadObservation origin(CacheReadStatus status) noexcept;

// How the cache-read figures of one aggregate row's calls were observed; in a
// consistent row the five counters sum to the row's calls.
struct CacheReadCoverage {
  std::uint64_t reported = 0;
  std::uint64_t absent = 0;
  std::uint64_t malformed = 0;
  std::uint64_t unsupported = 0;
  std::uint64_t unknown = 0;
  bool operator==(const CacheReadCoverage&) const = default;
};

// Compact JSON: {"status":…,"source":…}, whatever the pair.
void serialize(const CacheReadObservation& o, std::string& out);
// The record member "cache_read_observation", written only for a coherent
// pair: an incoherent one may sit in a record but never reaches a document.
void serialize_member(const std::optional<CacheReadObservation>& o,
                      velmar_platform::json::RecordWriter& w);
// The same two members as an in-memory JSON object.
[[nodiscard]] velmar_platform::json::Value to_value(const CacheReadObservation& o);
// Compact JSON with all five counters in declaration order.
void serialize(const CacheReadCoverage& c, std::string& out);

// Reads an observation from an object with "status" and "source" (any order,
// other members ignored) or from a two-element array, status first. Each
// enumeration reads from its exact wire string, or from an object whose one
// member is named by the wire string and holds null. Fails with the JSON
// reader's message (no position): unknown variant, invalid type, invalid
// length or missing field.
[[nodiscard]] std::expected<CacheReadObservation, std::string> read_observation(
    const velmar_platform::json::Value& value);

// Judges a whole response body for one family. The source is always
// origin_usage. Never fails, never allocates, emits nothing.
[[nodiscard]] CacheReadObservation observe_cache_read(usage::UsageFamily family,
                                                      const velmar_platform::json::Value& body);

// For one decoded stream chunk: the judgement when the chunk is the family's
// final-usage chunk, else nothing.
[[nodiscard]] std::optional<CacheReadObservation> observe_cache_read_stream(
    usage::UsageFamily family, const velmar_platform::json::Value& chunk);

}  // namespace velmar_core::cache_read

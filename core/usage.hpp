// Token usage read from provider responses: one lenient parser per wire
// family, all yielding the same neutral breakdown.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/cache_read.hpp"
#include "platform/json.hpp"

namespace velmar_core::usage {

// Selects a usage parser. The values are the codes that transports and the
// binding pass around, so the order is fixed.
enum class UsageFamily : std::uint8_t {
  OpenAiChat = 0,  // the default
  OpenAiResponses = 1,
  Anthropic = 2,
  Gemini = 3,
  Cohere = 4,
  Ollama = 5,
  Bedrock = 6,
};

// A count above this is treated as no count: no single call plausibly uses
// more, and a larger figure would poison totals and budgets.
inline constexpr std::uint64_t max_plausible_count = 50'000'000'000;

// The neutral token breakdown of one response or stream chunk.
struct ParsedUsage {
  std::optional<std::uint64_t> duration_ms{};
  std::optional<std::uint64_t> time_to_first_token_ms{};
  std::uint64_t tokens_in = 0;  // fresh (uncached) input
  std::uint64_t tokens_out = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t reasoning_tokens = 0;  // 0: none reported
  std::optional<cache_read::CacheReadObservation> cache_read_observation{};
  // true: reasoning is inside tokens_out; false: separate; absent: not stated.
  std::optional<bool> reasoning_included{};
  bool operator==(const ParsedUsage&) const = default;
};

// The provider's published usage object of a message, as signed counts.
struct AnthropicMessageUsage {
  std::optional<std::int64_t> cache_creation_input_tokens{};
  std::optional<std::int64_t> cache_read_input_tokens{};
  std::optional<std::int64_t> input_tokens{};
  std::optional<std::int64_t> output_tokens{};
  bool operator==(const AnthropicMessageUsage&) const = default;
};

// Reads the record from an object (members by name, null or missing is
// absent) or an array of up to four members in declaration order. Any member
// that is not an integer within the signed 64-bit range fails the whole read,
// with the JSON reader's message (no position).
[[nodiscard]] std::expected<AnthropicMessageUsage, std::string> read_anthropic_message_usage(
    const velmar_platform::json::Value& value);

// Member `name` of `value` as a count: an unsigned integer (no sign, fraction
// or exponent) up to max_plausible_count. A larger integer gives 0 and a
// "velmar.usage.absurd_count" warning; anything else (missing, null,
// negative, fractional, beyond 64 bits, not a number, `value` not an object)
// gives 0 silently.
[[nodiscard]] std::uint64_t u64_at(const velmar_platform::json::Value& value,
                                   std::string_view name);

// The parsers read the whole value they are given (a body or one stream
// chunk), never fail and never change it. Nothing means the value carries no
// usage that the family's rules recognise. Each fills cache_read_observation
// with the family's judgement of the same value. Clamps are reported as
// "velmar.usage.absurd_count" and "velmar.usage.inconsistent_cache" warnings.
[[nodiscard]] std::optional<ParsedUsage> parse_openai_usage(const velmar_platform::json::Value& v);
[[nodiscard]] std::optional<ParsedUsage> parse_openai_responses_usage(
    const velmar_platform::json::Value& v);
// No ceiling on this path: the provider's counts are taken as they stand,
// negatives floored at 0.
[[nodiscard]] std::optional<ParsedUsage> parse_anthropic_usage(
    const velmar_platform::json::Value& v);
[[nodiscard]] std::optional<ParsedUsage> parse_gemini_usage(const velmar_platform::json::Value& v);
[[nodiscard]] std::optional<ParsedUsage> parse_cohere_usage(const velmar_platform::json::Value& v);
[[nodiscard]] std::optional<ParsedUsage> parse_ollama_usage(const velmar_platform::json::Value& v);
[[nodiscard]] std::optional<ParsedUsage> parse_bedrock_usage(const velmar_platform::json::Value& v);

// The family's parser.
[[nodiscard]] std::optional<ParsedUsage> parse_usage(UsageFamily family,
                                                     const velmar_platform::json::Value& body);

// Runs the family's parser, then judges the cache-read count of the same body.
// Never fails.
struct ObservedUsage {
  std::optional<ParsedUsage> usage{};
  cache_read::CacheReadObservation observation{};
  bool operator==(const ObservedUsage&) const = default;
};
[[nodiscard]] ObservedUsage observe_usage(UsageFamily family,
                                          const velmar_platform::json::Value& body);

// The top-level members of a body that the family's parser and its
// cache-read judgement read. A body reduced to these members (see
// json::parse_members) gives the same observe_usage result as the whole body,
// so large bodies need not be read whole just to be metered.
[[nodiscard]] std::span<const std::string_view> body_members(UsageFamily family);

// Verdict of the strict check of a buffered chat-completions body.
struct OpenAiUsageCheck {
  enum class Kind : std::uint8_t { NotObject, MissingUsage, BadField, Inconsistent, Consistent };
  using enum Kind;
  Kind kind = Consistent;
  // BadField only: the dotted name of the offending member (static text).
  std::string_view field;
  bool operator==(const OpenAiUsageCheck&) const = default;
};

// Strict check, separate from the lenient parser: counts must be integers up
// to max_plausible_count ("total_tokens" any unsigned integer) and agree with
// each other. The first failure wins.
[[nodiscard]] OpenAiUsageCheck validate_openai_buffered_usage(
    const velmar_platform::json::Value& body);

}  // namespace velmar_core::usage

/*
 * Turns the usage section of each provider family's response body or stream chunk into one neutral
 * ParsedUsage, and separately checks buffered chat-completions bodies strictly. parse_usage picks
 * the family's parser. Most parsers read counts through u64_at, which drops counts above
 * max_plausible_count with a warning. The Anthropic parser instead reads signed counts through
 * read_anthropic_message_usage and floors negatives. Where a family reports cached input inside
 * the prompt count, fresh_input subtracts it. Each parser stores its family's cache-read judgement
 * of the same body, which observe_usage reuses, and body_members lists the top-level members this
 * reading needs.
 */
#include "core/usage.hpp"

#include <cmath>

#include "core/tokens.hpp"
#include "platform/diag.hpp"

namespace velmar_core::usage {

namespace {

namespace json = velmar_platform::json;
namespace diag = velmar_platform::diag;
using cache_read::observe_cache_read;

// These targets are the warning names the header promises callers, so renaming them changes what
// log filters see.
constexpr std::string_view absurd_target = "velmar.usage.absurd_count";
constexpr std::string_view inconsistent_target = "velmar.usage.inconsistent_cache";

// Kept out of line and marked cold because it runs only when a count is clamped, not on the normal
// parsing path.
[[gnu::cold, gnu::noinline]] void warn_absurd(std::string_view key, std::uint64_t count) {
  diag::warn(absurd_target, "usage field exceeds the plausible per-call ceiling; clamping to 0",
             diag::Field{"key", key}, diag::Field{"count", count},
             diag::Field{"max", max_plausible_count});
}

[[gnu::cold, gnu::noinline]] void warn_inconsistent(std::string_view message, std::uint64_t prompt,
                                                    std::uint64_t cached) {
  diag::warn(inconsistent_target, message, diag::Field{"prompt", prompt},
             diag::Field{"cached", cached});
}

// Fresh input is the prompt count minus its cached part. A cached count above
// the prompt count is a provider inconsistency: fresh input becomes 0 and the
// cached count stays as read.
std::uint64_t fresh_input(std::uint64_t prompt, std::uint64_t cached, std::string_view message) {
  // For example, prompt 100 and cached 30 give 70 fresh. Prompt 100 and cached 120 warn and give
  // 0, while the caller keeps 120 as the cache-read count.
  if (cached > prompt) {
    warn_inconsistent(message, prompt, cached);
    return 0;
  }
  return prompt - cached;
}

const json::Value* member(const json::Value& v, std::string_view name) {
  return v.find(name);
}

// u64_at of a nested object; 0 when the container is missing or no object.
std::uint64_t nested_u64(const json::Value& v, std::string_view container, std::string_view name) {
  const json::Value* inner = v.find(container);
  // A container that is present but not an object reaches u64_at, which finds no member and gives
  // 0 without a warning.
  return inner == nullptr ? 0 : u64_at(*inner, name);
}

// Latencies inside a usage object: any finite, non-negative number, rounded
// half away from zero, below 2^63.
std::optional<std::uint64_t> latency_at(const json::Value& u, std::string_view name) {
  const json::Value* v = u.find(name);
  if (v == nullptr) return std::nullopt;
  // Integers and rounded doubles share this bound, so every accepted latency is below 2^63. For
  // example, 12.5 rounds to 13 and 2.4 rounds to 2.
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  if (v->is_u64()) {
    if (v->as_u64() >= limit) return std::nullopt;
    return v->as_u64();
  }
  if (v->is_i64()) return std::nullopt;  // the reader keeps only negatives signed
  if (!v->is_double()) return std::nullopt;
  const double d = v->as_double();
  if (!std::isfinite(d) || d < 0.0) return std::nullopt;  // -0.0 passes as zero
  const double rounded = std::round(d);
  // This is 2^63, which a double holds exactly. Checking it before the cast keeps the conversion
  // within range.
  if (rounded >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::uint64_t>(rounded);
}

std::expected<std::optional<std::int64_t>, std::string> anthropic_count(const json::Value& v) {
  // A null member counts as absent rather than failing. Anything else goes to to_i64, whose error
  // message becomes the whole read's error.
  if (v.is_null()) return std::nullopt;
  return json::to_i64(v);
}

std::uint64_t positive_or_zero(std::optional<std::int64_t> v) {
  // An absent or negative count gives 0, so -5 becomes 0.
  return v && *v > 0 ? static_cast<std::uint64_t>(*v) : 0;
}

bool is_count(const json::Value* v) {
  // The caller must pass a non-null pointer. A missing member is handled before each call.
  return v->is_u64() && v->as_u64() <= max_plausible_count;
}

OpenAiUsageCheck bad(std::string_view field) {
  return OpenAiUsageCheck{OpenAiUsageCheck::BadField, field};
}

}  // namespace

std::uint64_t u64_at(const json::Value& value, std::string_view name) {
  const json::Value* v = value.find(name);
  // Negatives, fractions, null and non-numbers all give 0 without a warning. Only an unsigned
  // integer above the ceiling, such as 50000000001, warns before giving 0.
  if (v == nullptr || !v->is_u64()) return 0;
  const std::uint64_t count = v->as_u64();
  if (count > max_plausible_count) {
    warn_absurd(name, count);
    return 0;
  }
  return count;
}

std::expected<AnthropicMessageUsage, std::string> read_anthropic_message_usage(
    const json::Value& value) {
  AnthropicMessageUsage out;
  // The pointers and the names below run in the same order, the struct's declaration order. The
  // array form relies on this to map position i to field i.
  std::optional<std::int64_t>* const fields[] = {&out.cache_creation_input_tokens,
                                                 &out.cache_read_input_tokens, &out.input_tokens,
                                                 &out.output_tokens};
  constexpr std::string_view names[] = {"cache_creation_input_tokens", "cache_read_input_tokens",
                                        "input_tokens", "output_tokens"};
  if (value.is_object()) {
    for (std::size_t i = 0; i < 4; ++i) {
      const json::Value* v = value.find(names[i]);
      if (v == nullptr) continue;
      auto count = anthropic_count(*v);
      // The first bad member fails the whole read, so any fields already filled are discarded
      // along with it.
      if (!count) return std::unexpected(std::move(count.error()));
      *fields[i] = *count;
    }
    return out;
  }
  if (value.is_array()) {
    const json::Array& items = value.as_array();
    // Fewer than four items are allowed and leave the later fields absent. For example, [1, 2]
    // sets only cache_creation_input_tokens=1 and cache_read_input_tokens=2.
    if (items.size() > 4) {
      return std::unexpected(json::frame::invalid_length(
          items.size(), "struct AnthropicMessageUsage with 4 elements"));
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto count = anthropic_count(items[i]);
      if (!count) return std::unexpected(std::move(count.error()));
      *fields[i] = *count;
    }
    return out;
  }
  return std::unexpected(
      json::frame::invalid_type(json::describe(value), "struct AnthropicMessageUsage"));
}

std::optional<ParsedUsage> parse_openai_usage(const json::Value& v) {
  const json::Value* u = member(v, "usage");
  if (u == nullptr) return std::nullopt;
  ParsedUsage p;
  p.duration_ms = latency_at(*u, "duration_ms");
  p.time_to_first_token_ms = latency_at(*u, "time_to_first_token_ms");
  p.tokens_out = u64_at(*u, "completion_tokens");
  p.reasoning_tokens = nested_u64(*u, "completion_tokens_details", "reasoning_tokens");
  // Once the hit member is present, the hit/miss form wins over prompt_tokens_details, even when
  // both appear.
  if (u->find("prompt_cache_hit_tokens") != nullptr) {
    p.cache_read_tokens = u64_at(*u, "prompt_cache_hit_tokens");
    if (u->find("prompt_cache_miss_tokens") != nullptr) {
      // The miss count is taken as fresh input as it stands and is not compared with
      // prompt_tokens.
      p.tokens_in = u64_at(*u, "prompt_cache_miss_tokens");
    } else {
      // A hit count above the prompt count is floored silently in this dialect.
      p.tokens_in = tokens::saturating_sub(u64_at(*u, "prompt_tokens"), p.cache_read_tokens);
    }
  } else {
    const std::uint64_t prompt = u64_at(*u, "prompt_tokens");
    if (const json::Value* details = u->find("prompt_tokens_details"); details == nullptr) {
      // With no details, the whole prompt is fresh input and cache_read_tokens stays 0.
      p.tokens_in = prompt;
    } else {
      p.cache_read_tokens = u64_at(*details, "cached_tokens");
      p.tokens_in = fresh_input(
          prompt, p.cache_read_tokens,
          "OpenAI usage reports cached_tokens > prompt_tokens; clamping fresh input to 0");
    }
  }
  // The judgement is made on the whole body v, not only on its usage member.
  p.cache_read_observation = observe_cache_read(UsageFamily::OpenAiChat, v);
  p.reasoning_included = true;
  return p;
}

std::optional<ParsedUsage> parse_openai_responses_usage(const json::Value& v) {
  const json::Value* u = member(v, "usage");
  if (u == nullptr) return std::nullopt;
  ParsedUsage p;
  const std::uint64_t input = u64_at(*u, "input_tokens");
  p.tokens_out = u64_at(*u, "output_tokens");
  p.cache_read_tokens = nested_u64(*u, "input_tokens_details", "cached_tokens");
  p.tokens_in = fresh_input(
      input, p.cache_read_tokens,
      "Responses usage reports cached_tokens > input_tokens; clamping fresh input to 0");
  p.reasoning_tokens = nested_u64(*u, "output_tokens_details", "reasoning_tokens");
  p.cache_read_observation = observe_cache_read(UsageFamily::OpenAiResponses, v);
  p.reasoning_included = true;
  return p;
}

std::optional<ParsedUsage> parse_anthropic_usage(const json::Value& v) {
  const json::Value* u = member(v, "usage");
  if (u == nullptr) return std::nullopt;
  auto read = read_anthropic_message_usage(*u);
  // A usage member that fails the signed read is treated as carrying no usage. The read error is
  // dropped here.
  if (!read) return std::nullopt;
  ParsedUsage p;
  p.tokens_in = positive_or_zero(read->input_tokens);
  p.tokens_out = positive_or_zero(read->output_tokens);
  p.cache_creation_tokens = positive_or_zero(read->cache_creation_input_tokens);
  p.cache_read_tokens = positive_or_zero(read->cache_read_input_tokens);
  p.cache_read_observation = observe_cache_read(UsageFamily::Anthropic, v);
  p.reasoning_included = true;
  return p;
}

std::optional<ParsedUsage> parse_gemini_usage(const json::Value& v) {
  const json::Value* m = member(v, "usageMetadata");
  if (m == nullptr) return std::nullopt;
  ParsedUsage p;
  const std::uint64_t prompt = u64_at(*m, "promptTokenCount");
  p.cache_read_tokens = u64_at(*m, "cachedContentTokenCount");
  p.tokens_in = fresh_input(prompt, p.cache_read_tokens,
                            "Gemini usageMetadata reports cachedContentTokenCount > "
                            "promptTokenCount; clamping fresh input to 0");
  p.tokens_out = u64_at(*m, "candidatesTokenCount");
  p.reasoning_tokens = u64_at(*m, "thoughtsTokenCount");
  p.cache_read_observation = observe_cache_read(UsageFamily::Gemini, v);
  // Thinking tokens are billed beside the candidates, not inside them.
  p.reasoning_included = false;
  return p;
}

std::optional<ParsedUsage> parse_cohere_usage(const json::Value& v) {
  const json::Value* u = member(v, "usage");
  if (u == nullptr) return std::nullopt;
  // Billed units are what the customer pays for; raw tokens only stand in
  // when the billed figures are not there at all.
  const json::Value* source = u->find("billed_units");
  // If billed_units is missing, the reader falls back to tokens, and then to the usage object
  // itself.
  if (source == nullptr) source = u->find("tokens");
  if (source == nullptr) source = u;
  const std::uint64_t in = u64_at(*source, "input_tokens");
  const std::uint64_t out = u64_at(*source, "output_tokens");
  // A usage object whose counts are all zero or unreadable is reported as no usage at all.
  if (in == 0 && out == 0) return std::nullopt;
  ParsedUsage p;
  p.tokens_in = in;
  p.tokens_out = out;
  p.cache_read_observation = observe_cache_read(UsageFamily::Cohere, v);
  p.reasoning_included = true;
  return p;
}

std::optional<ParsedUsage> parse_ollama_usage(const json::Value& v) {
  // The counts sit at the top level of the body. Either member is enough, and a missing one counts
  // as 0.
  if (v.find("prompt_eval_count") == nullptr && v.find("eval_count") == nullptr) {
    return std::nullopt;
  }
  ParsedUsage p;
  p.tokens_in = u64_at(v, "prompt_eval_count");
  p.tokens_out = u64_at(v, "eval_count");
  // This family reports no cache reads, so it records Absent directly without inspecting the body.
  p.cache_read_observation = cache_read::origin(cache_read::CacheReadStatus::Absent);
  p.reasoning_included = true;
  return p;
}

std::optional<ParsedUsage> parse_bedrock_usage(const json::Value& v) {
  ParsedUsage p;
  if (const json::Value* u = v.find("usage"); u != nullptr) {
    p.tokens_in = u64_at(*u, "input_tokens");
    p.tokens_out = u64_at(*u, "output_tokens");
    p.cache_creation_tokens = u64_at(*u, "cache_creation_input_tokens");
    p.cache_read_tokens = u64_at(*u, "cache_read_input_tokens");
  } else if (v.find("inputTextTokenCount") != nullptr) {
    p.tokens_in = u64_at(v, "inputTextTokenCount");
    if (const json::Value* results = v.find("results"); results != nullptr && results->is_array()) {
      for (const json::Value& r : results->as_array()) {
        p.tokens_out = tokens::saturating_add(p.tokens_out, u64_at(r, "tokenCount"));
      }
    }
  } else {
    return std::nullopt;
  }
  p.cache_read_observation = observe_cache_read(UsageFamily::Bedrock, v);
  p.reasoning_included = true;
  return p;
}

std::optional<ParsedUsage> parse_usage(UsageFamily family, const json::Value& body) {
  switch (family) {
    case UsageFamily::OpenAiChat:
      return parse_openai_usage(body);
    case UsageFamily::OpenAiResponses:
      return parse_openai_responses_usage(body);
    case UsageFamily::Anthropic:
      return parse_anthropic_usage(body);
    case UsageFamily::Gemini:
      return parse_gemini_usage(body);
    case UsageFamily::Cohere:
      return parse_cohere_usage(body);
    case UsageFamily::Ollama:
      return parse_ollama_usage(body);
    case UsageFamily::Bedrock:
      return parse_bedrock_usage(body);
  }
  // This line is reached only for a code outside the enumerators, such as 7 cast to UsageFamily.
  return std::nullopt;
}

ObservedUsage observe_usage(UsageFamily family, const json::Value& body) {
  ObservedUsage out{parse_usage(family, body), {}};
  // Every parser has already judged this very body for its own family.
  out.observation = out.usage && out.usage->cache_read_observation
                        ? *out.usage->cache_read_observation
                        : observe_cache_read(family, body);
  return out;
}

std::span<const std::string_view> body_members(UsageFamily family) {
  // The arrays are static so the returned span stays valid after the call. Changing what a parser
  // reads means updating its list here too, or reduced bodies would meter differently from whole
  // ones.
  static constexpr std::string_view usage_only[] = {"usage"};
  static constexpr std::string_view gemini[] = {"usageMetadata"};
  static constexpr std::string_view ollama[] = {"prompt_eval_count", "eval_count"};
  // Results appears because the text-model form sums output over it.
  static constexpr std::string_view bedrock[] = {"usage", "inputTextTokenCount", "results"};
  switch (family) {
    case UsageFamily::Gemini: return gemini;
    case UsageFamily::Ollama: return ollama;
    case UsageFamily::Bedrock: return bedrock;
    case UsageFamily::OpenAiChat:
    case UsageFamily::OpenAiResponses:
    case UsageFamily::Anthropic:
    case UsageFamily::Cohere: return usage_only;
  }
  return usage_only;
}

OpenAiUsageCheck validate_openai_buffered_usage(const json::Value& body) {
  // The checks run in a fixed order: shape, required counts, optional counts, consistency, and
  // then total_tokens. The first failure found is the verdict.
  if (!body.is_object()) return OpenAiUsageCheck{OpenAiUsageCheck::NotObject, {}};
  const json::Value* u = body.find("usage");
  if (u == nullptr) return OpenAiUsageCheck{OpenAiUsageCheck::MissingUsage, {}};
  if (!u->is_object()) return bad("usage");

  const json::Value* prompt_v = u->find("prompt_tokens");
  // A missing member, a fraction, a negative or a count above the ceiling all make the field
  // BadField.
  if (prompt_v == nullptr || !is_count(prompt_v)) return bad("prompt_tokens");
  const json::Value* completion_v = u->find("completion_tokens");
  if (completion_v == nullptr || !is_count(completion_v)) return bad("completion_tokens");
  const std::uint64_t prompt = prompt_v->as_u64();
  const std::uint64_t completion = completion_v->as_u64();

  // An optional count inside an optional details object; null details mean none.
  struct Optional {
    // Both members empty means the count is absent. A set bad_field means it is present but
    // invalid.
    std::optional<std::uint64_t> value;
    std::string_view bad_field;
  };
  auto detail = [&](std::string_view container, std::string_view leaf,
                    std::string_view dotted) -> Optional {
    const json::Value* d = u->find(container);
    // Null details count as absent. Details that are not an object are blamed on the container
    // name, not the dotted leaf.
    if (d == nullptr || d->is_null()) return {};
    if (!d->is_object()) return {std::nullopt, container};
    const json::Value* c = d->find(leaf);
    if (c == nullptr) return {};
    if (!is_count(c)) return {std::nullopt, dotted};
    return {c->as_u64(), {}};
  };
  auto direct = [&](std::string_view name) -> Optional {
    const json::Value* c = u->find(name);
    if (c == nullptr) return {};
    if (!is_count(c)) return {std::nullopt, name};
    return {c->as_u64(), {}};
  };

  const Optional cached =
      detail("prompt_tokens_details", "cached_tokens", "prompt_tokens_details.cached_tokens");
  if (!cached.bad_field.empty()) return bad(cached.bad_field);
  const Optional reasoning = detail("completion_tokens_details", "reasoning_tokens",
                                    "completion_tokens_details.reasoning_tokens");
  if (!reasoning.bad_field.empty()) return bad(reasoning.bad_field);
  const Optional hit = direct("prompt_cache_hit_tokens");
  if (!hit.bad_field.empty()) return bad(hit.bad_field);
  const Optional miss = direct("prompt_cache_miss_tokens");
  if (!miss.bad_field.empty()) return bad(miss.bad_field);

  // Take prompt 100. Hit 40 with miss 60 agrees, but miss 50 sums to 90 and is inconsistent. A
  // miss without a hit is inconsistent, and a hit must equal cached_tokens whenever both appear.
  const bool inconsistent =
      (cached.value && *cached.value > prompt) ||
      (reasoning.value && *reasoning.value > completion) || (hit.value && *hit.value > prompt) ||
      (hit.value && miss.value && tokens::saturating_add(*hit.value, *miss.value) != prompt) ||
      (miss.value && !hit.value) || (hit.value && cached.value && *hit.value != *cached.value);
  if (inconsistent) return OpenAiUsageCheck{OpenAiUsageCheck::Inconsistent, {}};

  if (const json::Value* total = u->find("total_tokens"); total != nullptr) {
    // Unlike the other counts, total_tokens has no ceiling. It must equal prompt plus completion,
    // so prompt 100 and completion 20 require exactly 120.
    if (!total->is_u64()) return bad("total_tokens");
    if (total->as_u64() != tokens::saturating_add(prompt, completion)) {
      return OpenAiUsageCheck{OpenAiUsageCheck::Inconsistent, {}};
    }
  }
  return OpenAiUsageCheck{OpenAiUsageCheck::Consistent, {}};
}

}  // namespace velmar_core::usage

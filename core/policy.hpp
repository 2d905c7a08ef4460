// The policy document and the decision record. The module publishes their
// formats so that hosts and policy services agree on them; nothing in the
// module builds, reads or evaluates a policy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/enum_names.hpp"
#include "platform/json.hpp"

namespace velmar_core::policy {

// What a threshold evaluator compares.
enum class Metric : std::uint8_t { BodyBytes, MaxOutputTokens };
inline constexpr auto metric_names =
    velmar_platform::enum_names<Metric>("body_bytes", "max_output_tokens");
static_assert(metric_names.size() == static_cast<std::size_t>(Metric::MaxOutputTokens) + 1);

// What a matching rule does to the call.
enum class Effect : std::uint8_t { Audit, Quarantine, Block };
inline constexpr auto effect_names =
    velmar_platform::enum_names<Effect>("audit", "quarantine", "block");
static_assert(effect_names.size() == static_cast<std::size_t>(Effect::Block) + 1);

// The outcome of evaluating a policy for one call.
enum class Disposition : std::uint8_t { Forward, Quarantine, Block, Unavailable };
inline constexpr auto disposition_names =
    velmar_platform::enum_names<Disposition>("forward", "quarantine", "block", "unavailable");
static_assert(disposition_names.size() == static_cast<std::size_t>(Disposition::Unavailable) + 1);

// Which calls a rule applies to; an empty list places no restriction.
struct Selector {
  std::optional<std::string> issuer{};
  std::vector<std::string> subjects{};
  std::vector<std::string> groups{};
  std::vector<std::string> roles{};
  std::vector<std::string> upstreams{};
  std::vector<std::string> models{};
  bool operator==(const Selector&) const = default;
};

// How a rule decides whether it matches, tagged by "kind" on the wire.
struct EvaluatorSpec {
  // Only a factory explicitly registered by trusted embedding code can satisfy
  // `name`, so a policy document cannot make the host run arbitrary code. No
  // default member initialisers: as the first alternative it must count as
  // default-constructible while EvaluatorSpec is still incomplete.
  struct Registered {
    std::string name;
    velmar_platform::json::Value configuration;
    bool operator==(const Registered&) const = default;
  };
  struct Regex {
    std::string pattern{};
    bool operator==(const Regex&) const = default;
  };
  struct Threshold {
    Metric metric = Metric::BodyBytes;
    std::uint64_t above = 0;
    bool operator==(const Threshold&) const = default;
  };
  // Jaccard similarity over lowercase alphanumeric words, not an embedding model.
  struct LexicalSimilarity {
    std::string reference{};
    double at_least = 0.0;
    bool operator==(const LexicalSimilarity&) const = default;
  };

  std::variant<Registered, Regex, Threshold, LexicalSimilarity> value;
  bool operator==(const EvaluatorSpec&) const = default;
};

// The "kind" values, indexed like the variant.
inline constexpr std::string_view evaluator_kinds[] = {"registered", "regex", "threshold",
                                                       "lexical_similarity"};
static_assert(std::size(evaluator_kinds) == std::variant_size_v<decltype(EvaluatorSpec::value)>);

struct Rule {
  std::string id{};
  Selector when{};  // the empty selector matches every call
  EvaluatorSpec evaluator{};
  Effect effect = Effect::Audit;
  bool operator==(const Rule&) const = default;
};

struct PolicyDocumentV1 {
  std::string schema_version{};
  std::uint64_t revision = 0;
  std::uint64_t deadline_ms = 0;
  std::size_t max_body_bytes = 0;
  std::vector<Rule> rules{};
  bool operator==(const PolicyDocumentV1&) const = default;
};

struct Decision {
  std::uint64_t revision = 0;
  Disposition disposition = Disposition::Forward;
  std::vector<std::string> matched_rules{};
  std::string reason{};
  std::uint64_t elapsed_us = 0;
  bool operator==(const Decision&) const = default;
};

// All six members, an absent issuer as null; as a generic JSON object its
// members come out sorted by key.
[[nodiscard]] velmar_platform::json::Value serialize(const Selector& selector);

}  // namespace velmar_core::policy

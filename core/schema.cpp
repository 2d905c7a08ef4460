/*
 * Builds the published draft-07 JSON Schema documents for the contract types and renders each as
 * indented text. `document_specs` lists every document with its root type, and `generate` runs a
 * fresh `Generator` from that root's builder. There each `Named<T>::build` describes its type
 * through `Record`, `TaggedVariants` or an enum helper, and each member type with a `Named` entry
 * becomes a "$ref" whose definition is built once and collected. The root then gains "$schema",
 * "title" and "definitions", each "$ref" with siblings moves into "allOf", and an optional patch
 * runs last. `render` writes schemas with keywords in `keyword_order` and plain values as stored.
 */
#include "core/schema.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/cache_read.hpp"
#include "core/chat.hpp"
#include "core/chat_usage.hpp"
#include "core/contract.hpp"
#include "core/event.hpp"
#include "core/policy.hpp"
#include "core/run_cost.hpp"
#include "core/stats.hpp"
#include "platform/enum_names.hpp"

namespace velmar_core::chat {

namespace json = velmar_platform::json;

namespace {

using json::Value;

using cache_read::CacheReadCoverage;
using cache_read::CacheReadObservation;
using cache_read::CacheReadSource;
using cache_read::CacheReadStatus;
using event::Backend;
using event::UsageEvent;
using policy::Decision;
using policy::Disposition;
using policy::Effect;
using policy::EvaluatorSpec;
using policy::Metric;
using policy::PolicyDocumentV1;
using policy::Rule;
using policy::Selector;
using stats::LatencySummary;
using stats::RunCostTreeV1;
using stats::RunUsageNodeV1;
using stats::UsageAggregateV1;

// The "$schema" value that `generate` writes on every document root; the hoisting below follows
// this draft's rule that "$ref" hides its siblings.
constexpr std::string_view draft_07 = "http://json-schema.org/draft-07/schema#";
// Joined with a type name by `Generator::reference`, so "Rule" gives "#/definitions/Rule", which
// resolves against the "definitions" member that `generate` adds to the same root.
constexpr std::string_view definitions_prefix = "#/definitions/";

// ---------------------------------------------------------------------------
// Document model: plain JSON values. Keyword order is the renderer's business,
// so the generator may build members in any order.

Value object(std::initializer_list<json::Member> members) {
  // Builds an object in the order the members are written; the rendered order comes from
  // `write_schema`, so builders need not list keywords in any particular order.
  return Value(json::Object(members));
}

// The starting point for most inline schemas; callers add keywords to it with `set`, as
// `Record::finish` does with "description" and "properties".
Value typed(std::string_view type) {
  return object({{"type", type}});
}

// Turns a list of views into a JSON array of strings, keeping their order; used for the "enum"
// list of a plain enumeration.
Value strings(std::span<const std::string_view> texts) {
  json::Array out;
  out.reserve(texts.size());
  for (std::string_view text : texts) out.emplace_back(text);
  return Value(std::move(out));
}

// "minimum" is a floating-point number in every document, integer schemas included.
Value unsigned_integer(std::string_view format) {
  // For example `unsigned_integer("uint32")` yields
  // {"type":"integer","format":"uint32","minimum":0.0}; the format carries the width, since JSON
  // Schema itself has no unsigned integer types.
  return object({{"type", "integer"}, {"format", format}, {"minimum", Value::from_double(0.0)}});
}

// What a keyword's value holds, so that walks and the renderer know where
// subschemas are.
enum class Holds : std::uint8_t { value, schema, schemas, schema_map };

// Classifies a keyword by looking it up in three fixed lists. Every other keyword, such as
// "required", "enum", "default" or "const", holds a plain value, so a default that happens to look
// like a schema is never walked or reordered as one.
Holds holds(std::string_view keyword) {
  constexpr std::string_view schema_maps[] = {"definitions", "patternProperties", "properties"};
  constexpr std::string_view schema_lists[] = {"allOf", "anyOf", "oneOf"};
  // "items" may also hold a list; callers look at the value.
  constexpr std::string_view single[] = {"additionalItems",
                                         "additionalProperties",
                                         "contains",
                                         "else",
                                         "if",
                                         "items",
                                         "not",
                                         "propertyNames",
                                         "then"};
  // The three lists share no keyword, so the order of these checks does not change the result.
  if (std::ranges::find(schema_maps, keyword) != std::end(schema_maps)) return Holds::schema_map;
  if (std::ranges::find(schema_lists, keyword) != std::end(schema_lists)) return Holds::schemas;
  if (std::ranges::find(single, keyword) != std::end(single)) return Holds::schema;
  return Holds::value;
}

// Applies `f` to every direct subschema held by the keyword's value.
template <typename F>
Value map_subschemas(std::string_view keyword, Value value, F&& f) {
  // Uses the same classification as `write_keyword_value`, so hoisting and rendering agree on
  // where subschemas are.
  Holds kind = holds(keyword);
  // An "items" array is a list of schemas, one per position, so it is mapped element by element
  // like "allOf".
  if (kind == Holds::schema && value.is_array()) kind = Holds::schemas;
  switch (kind) {
    // Plain values pass through untouched; nothing inside them is hoisted.
    case Holds::value:
      return value;
    case Holds::schema:
      return f(std::move(value));
    case Holds::schemas: {
      // A value whose shape does not fit its keyword, such as an "allOf" that is not an array, is
      // returned as it is rather than rejected.
      if (!value.is_array()) return value;
      json::Array out;
      for (const Value& item : value.as_array()) out.push_back(f(item));
      return Value(std::move(out));
    }
    case Holds::schema_map: {
      if (!value.is_object()) return value;
      json::Object out;
      // Keeps each member name and applies `f` only to the schema under it, in the object's stored
      // order.
      for (const auto& [name, schema] : value.as_object()) out.emplace_back(name, f(schema));
      return Value::from_sorted_unique(std::move(out));
    }
  }
  // Reached only if `kind` held a value outside the enumeration; the value is then returned
  // unchanged.
  return value;
}

// A schema object holding "$ref" beside other keywords moves the reference into
// "allOf": draft-07 ignores every sibling of "$ref", so a default or a
// description written next to it would be lost on validators.
Value hoist_references(Value schema) {
  // Boolean schemas (`true`, `false`) have no keywords and so no reference to move.
  if (!schema.is_object()) return schema;
  json::Object members;
  std::optional<Value> reference;
  // Every keyword other than "$ref" has its subschemas hoisted first, so references are moved
  // bottom-up at every depth, inside definitions and properties too.
  for (const auto& [keyword, value] : schema.as_object()) {
    if (keyword == "$ref") {
      reference = value;
      continue;
    }
    members.emplace_back(keyword, map_subschemas(keyword, value, hoist_references));
  }
  // Without a reference at this level the rebuilt object carries only the recursively hoisted
  // members.
  if (!reference) return Value::from_sorted_unique(std::move(members));
  // A bare {"$ref": …} has no siblings to lose, so it stays as it is; `Generator::reference`
  // always returns this form.
  if (members.empty()) return schema;
  // For example {"$ref":"#/definitions/Selector","default":{…}} becomes
  // {"default":{…},"allOf":[{"$ref":"#/definitions/Selector"}]}, so validators still see the
  // default.
  Value out = Value::from_sorted_unique(std::move(members));
  // An "allOf" already present keeps its entries, which were hoisted in the loop above, and the
  // reference is appended after them.
  Value all_of = out.find("allOf") ? *out.find("allOf") : Value::empty_array();
  all_of.push_back(object({{"$ref", std::move(*reference)}}));
  out.set("allOf", std::move(all_of));
  return out;
}

// ---------------------------------------------------------------------------
// Generation.

class Generator;
using Builder = Value (*)(Generator&);

// Collects the definitions that one document's root reaches.
class Generator {
 public:
  // A reference to the named type; its definition is built on first use.
  Value reference(std::string_view name, Builder build) {
    // Looks the name up without building a `std::string`, through the transparent `std::less<>` of
    // `definitions_`; a name already present, even as an unfinished placeholder, skips the build.
    if (definitions_.find(name) == definitions_.end()) {
      // Entered before it is built, so that a type reaching itself (a cost-tree
      // node's children) refers to its own definition instead of recursing.
      auto slot = definitions_.emplace(std::string(name), Value()).first;
      // `build` may call `reference` again and insert more entries; `std::map` insertions leave
      // `slot` valid, so the finished schema still lands in this entry.
      Value schema = build(*this);
      slot->second = std::move(schema);
    }
    // Every use, the first and any later one, returns the same reference object, so a type used by
    // many members is defined once per document.
    return object({{"$ref", std::string(definitions_prefix) + std::string(name)}});
  }

  // Hands the definitions over in `std::map` order, sorted by name, and empties the generator;
  // `generate` calls it once, after the root is built.
  [[nodiscard]] json::Object take_definitions() {
    json::Object out;
    for (auto& [name, schema] : definitions_) out.emplace_back(name, std::move(schema));
    definitions_.clear();
    return out;
  }

 private:
  // Type name to schema; a placeholder (a default `Value`) stands in while a definition is being
  // built.
  std::map<std::string, Value, std::less<>> definitions_;
};

// The named types: records, enumerations and tagged variants, each with the
// one function that builds its schema.
template <typename T>
struct Named;

// Any type with a `Named` specialisation; such a type is emitted as a reference to a shared
// definition instead of an inline schema.
template <typename T>
concept named_type = requires {
  Named<T>::name;
};

// An empty marker that picks a `schema_of` overload by type without needing a value of that type.
template <typename T>
struct Tag {};

// Inline schemas by member type.
Value schema_of(Generator&, Tag<std::string>) {
  return typed("string");
}
Value schema_of(Generator&, Tag<bool>) {
  return typed("boolean");
}
// `unsigned_integer` gives the three unsigned widths the same shape, differing only in "format".
Value schema_of(Generator&, Tag<std::uint64_t>) {
  return unsigned_integer("uint64");
}
Value schema_of(Generator&, Tag<std::uint32_t>) {
  return unsigned_integer("uint32");
}
Value schema_of(Generator&, Tag<std::uint16_t>) {
  return unsigned_integer("uint16");
}
// Signed, so it gets no "minimum".
Value schema_of(Generator&, Tag<std::int64_t>) {
  return object({{"type", "integer"}, {"format", "int64"}});
}
Value schema_of(Generator&, Tag<double>) {
  return object({{"type", "number"}, {"format", "double"}});
}
// Any JSON value is allowed, so the schema is the boolean `true`; `Record::add` swaps it for {}
// when it must carry a description or default.
Value schema_of(Generator&, Tag<Value>) {
  return Value(true);
}
// Any object with any members.
Value schema_of(Generator&, Tag<JsonMap>) {
  return object({{"type", "object"}, {"additionalProperties", Value(true)}});
}
// Declared before the templates that may select it; the function alternative of a tool choice has
// no `Named` entry, so it is inlined wherever `untagged` meets it, and is defined with the
// tool-choice schemas below.
Value schema_of(Generator& g, Tag<ToolChoiceV1::Function>);

// Builds the definition on first use in this generator and returns only a "$ref"; a type that
// contains itself, like a cost-tree node's children, ends in a reference to its own definition.
template <named_type T>
Value schema_of(Generator& g, Tag<T>) {
  return g.reference(Named<T>::name, &Named<T>::build);
}

// A vector becomes an array whose "items" is the element's schema, so `std::vector<Rule>` gives
// {"type":"array","items":{"$ref":"#/definitions/Rule"}}.
template <typename T>
Value schema_of(Generator& g, Tag<std::vector<T>>) {
  return object({{"type", "array"}, {"items", schema_of(g, Tag<T>{})}});
}

// An optional value admits null: appended to "type" where there is one, as an
// alternative beside a reference otherwise.
Value nullable(Value schema) {
  // A boolean schema is returned as it is; `true` already admits null.
  if (schema.is_bool()) return schema;
  if (const Value* type = schema.find("type")) {
    // A single type such as "string" becomes ["string","null"]; an existing list of types gets
    // "null" appended.
    json::Array types = type->is_array() ? type->as_array() : json::Array{*type};
    types.emplace_back("null");
    schema.set("type", Value(std::move(types)));
    return schema;
  }
  // A schema with no "type", such as a bare reference or a "oneOf", becomes
  // {"anyOf":[schema,{"type":"null"}]}.
  return object({{"anyOf", json::Array{std::move(schema), typed("null")}}});
}

template <typename T>
Value schema_of(Generator& g, Tag<std::optional<T>>) {
  // An optional member accepts null on the wire as well as a value; `Record` also keeps it out of
  // "required".
  return nullable(schema_of(g, Tag<T>{}));
}

// True only for `std::optional` instantiations; `Record::member` passes it to `add` to decide
// whether a member is required.
template <typename T>
inline constexpr bool is_optional = false;
template <typename T>
inline constexpr bool is_optional<std::optional<T>> = true;

// The number of members of an aggregate, so that each builder can insist that
// it has described every member: a member added to a record without a schema
// would otherwise go unpublished without anyone noticing.
struct AnyMember {
  // Only ever named in unevaluated checks; the body exists because some
  // compilers instantiate constructors that mention it.
  template <typename T>
  operator T() const {
    // Any use outside an unevaluated check is undefined behaviour, which `std::unreachable` marks.
    std::unreachable();
  }
};

// Counts members by trying aggregate initialisation with one more `AnyMember` each step until it
// fails. A four-member `Rule` accepts `Rule{a,a,a,a}` but not five, so it returns 4; each
// builder's `static_assert` compares that count with the members it lists.
template <typename T, typename... A>
consteval std::size_t field_count() {
  if constexpr (requires { T{A{}..., AnyMember{}}; }) {
    return field_count<T, A..., AnyMember>();
  } else {
    return sizeof...(A);
  }
}

// What a record's schema says about one member beyond its type.
struct Facts {
  // Set as the member schema's "description" when not empty.
  std::string_view description{};
  // Published as "default", and it also keeps the member out of "required", since a reader can
  // fill it in.
  std::optional<Value> default_value{};
  // Left out when empty, or defaulted without publishing the default: neither
  // required nor carrying "default".
  bool may_be_absent = false;
};

template <typename T>
class Record {
 public:
  // Keeps a reference to the generator, so members that name other types add their definitions to
  // the same document; a `Record` must not outlive `g`.
  explicit Record(Generator& g) : g_(g) {}

  // The member's schema follows from its C++ type.
  template <typename M>
  Record& member(M T::*, std::string_view name, Facts facts = {}) {
    // The schema comes from the member's C++ type; the member pointer only fixes `M` and is never
    // dereferenced.
    return add(name, schema_of(g_, Tag<M>{}), is_optional<M>, std::move(facts));
  }
  // For a member whose C++ type does not tell its schema.
  template <typename M>
  Record& member_as(M T::*, std::string_view name, Value schema, Facts facts = {}) {
    // Used where the C++ type says too little, such as `std::size_t` being published with the
    // "uint" format.
    return add(name, std::move(schema), is_optional<M>, std::move(facts));
  }
  // The tag member of a variant: required, with its one wire name.
  Record& tag(std::string_view name, std::string_view wire_name) {
    // For example `tag("kind", "regex")` adds {"type":"string","enum":["regex"]} under "kind" and
    // requires it, so each alternative of a tagged variant accepts exactly one tag value.
    properties_.emplace_back(name, object({{"type", "string"}, {"enum", json::Array{wire_name}}}));
    required_.emplace_back(name);
    return *this;
  }
  // Keeps only a view, so the text must outlive `finish`; every caller here passes a string
  // literal.
  Record& describe(std::string_view description) {
    description_ = description;
    return *this;
  }
  // Closes the object with "additionalProperties": false, so a member the schema does not name
  // fails validation.
  Record& reject_unknown_members() {
    closed_ = true;
    return *this;
  }

  // Moves the collected members out, so each `Record` is finished once. "required" is left out
  // when nothing is required, while "properties" is always written, even when empty.
  Value finish() {
    Value out = typed("object");
    if (!description_.empty()) out.set("description", Value(description_));
    if (!required_.empty()) out.set("required", Value(std::move(required_)));
    out.set("properties", Value(std::move(properties_)));
    if (closed_) out.set("additionalProperties", Value(false));
    return out;
  }

 private:
  Record& add(std::string_view name, Value schema, bool optional, Facts facts) {
    // A boolean schema cannot carry keywords, so `true` becomes {}, which accepts the same values
    // and can hold "description" or "default".
    if (schema.is_bool() && (!facts.description.empty() || facts.default_value)) {
      schema = Value::empty_object();  // the object form of "anything", which can carry keywords
    }
    if (!facts.description.empty()) schema.set("description", Value(facts.description));
    const bool defaulted = facts.default_value.has_value();
    if (defaulted) schema.set("default", std::move(*facts.default_value));
    // Required only when none of the three exemptions applies: in `Selector`, "issuer" is optional
    // and each list has a default of [], so nothing is required there, while `Rule::id` is.
    if (!optional && !defaulted && !facts.may_be_absent) required_.emplace_back(name);
    // Properties are collected in the order the builder lists them.
    properties_.emplace_back(name, std::move(schema));
    return *this;
  }

  Generator& g_;
  json::Object properties_;
  json::Array required_;
  // A view into the caller's text, written by `finish` only when not empty.
  std::string_view description_;
  // Set by `reject_unknown_members`; records left open accept extra members.
  bool closed_ = false;
};

// Walks the alternatives from index 0 until `Alt` matches; a type that is not an alternative walks
// past the end and fails to compile.
template <typename V, typename Alt, std::size_t I = 0>
consteval std::size_t alternative_index() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, V>, Alt>) {
    return I;
  } else {
    return alternative_index<V, Alt, I + 1>();
  }
}

// A variant tagged by one member: {"oneOf": [one object schema per variant]}.
// Variants are added in declared order; their tags come from the writers' tables.
template <typename Owner>
class TaggedVariants {
  using Variant = decltype(Owner::value);

 public:
  // `wire_names` must be indexed like the variant's alternatives, which is how the writers' tables
  // are laid out.
  TaggedVariants(Generator& g, std::string_view tag, std::span<const std::string_view> wire_names)
      : g_(g), tag_(tag), wire_names_(wire_names) {}

  template <typename Alt>
  Record<Alt> variant() {
    Record<Alt> record(g_);
    record.tag(tag_, wire_names_[alternative_index<Variant, Alt>()]);
    return record;
  }
  // Alternatives appear in "oneOf" in the order they are added.
  TaggedVariants& add(Value schema) {
    alternatives_.push_back(std::move(schema));
    return *this;
  }
  // "oneOf" requires exactly one match; distinct wire names make the one-value tag enums disjoint,
  // so a well-formed value matches only its own alternative.
  Value finish() { return object({{"oneOf", Value(std::move(alternatives_))}}); }

 private:
  Generator& g_;
  std::string_view tag_;
  std::span<const std::string_view> wire_names_;
  json::Array alternatives_;
};

// An untagged value: {"anyOf": [schema of each alternative, in order]}.
template <typename Variant, std::size_t... I>
Value untagged(Generator& g, std::index_sequence<I...>) {
  // "anyOf" because untagged alternatives are told apart only by shape and may overlap; the
  // alternatives are listed in declared order.
  return object(
      {{"anyOf", json::Array{schema_of(g, Tag<std::variant_alternative_t<I, Variant>>{})...}}});
}
template <typename Variant>
Value untagged(Generator& g) {
  // Expands over every alternative of the variant, from 0 to `std::variant_size_v - 1`.
  return untagged<Variant>(g, std::make_index_sequence<std::variant_size_v<Variant>>{});
}

template <typename E, std::size_t N>
Value plain_enum(const velmar_platform::EnumNames<E, N>& names) {
  // The wire names in table order, as one string enum.
  return object({{"type", "string"}, {"enum", strings(names.names)}});
}

// An enumeration whose values carry descriptions: one branch per value.
template <typename E, std::size_t N>
Value described_enum(const velmar_platform::EnumNames<E, N>& names, std::string_view description,
                     const std::array<std::string_view, N>& value_descriptions) {
  // One "oneOf" branch per value, each allowing a single name with its own description;
  // descriptions pair with names by index, so the list must follow the names table.
  json::Array branches;
  for (std::size_t i = 0; i < N; ++i) {
    branches.push_back(object({{"description", value_descriptions[i]},
                               {"type", "string"},
                               {"enum", json::Array{names.names[i]}}}));
  }
  return object({{"description", description}, {"oneOf", Value(std::move(branches))}});
}

// Each specialisation pairs a definition name with its builder; the name is the key under
// "definitions" and, for a document root, also its "title".
template <>
struct Named<PolicyDocumentV1> {
  static constexpr std::string_view name = "PolicyDocumentV1";
  static Value build(Generator& g);
};
template <>
struct Named<Rule> {
  static constexpr std::string_view name = "Rule";
  static Value build(Generator& g);
};
template <>
struct Named<Selector> {
  static constexpr std::string_view name = "Selector";
  static Value build(Generator& g);
};
template <>
struct Named<EvaluatorSpec> {
  static constexpr std::string_view name = "EvaluatorSpec";
  static Value build(Generator& g);
};
template <>
struct Named<Metric> {
  static constexpr std::string_view name = "Metric";
  static Value build(Generator& g);
};
template <>
struct Named<Effect> {
  static constexpr std::string_view name = "Effect";
  static Value build(Generator& g);
};
template <>
struct Named<Decision> {
  static constexpr std::string_view name = "Decision";
  static Value build(Generator& g);
};
template <>
struct Named<Disposition> {
  static constexpr std::string_view name = "Disposition";
  static Value build(Generator& g);
};
template <>
struct Named<UsageEvent> {
  static constexpr std::string_view name = "UsageEvent";
  static Value build(Generator& g);
};
template <>
struct Named<Backend> {
  static constexpr std::string_view name = "Backend";
  static Value build(Generator& g);
};
template <>
struct Named<CacheReadObservation> {
  static constexpr std::string_view name = "CacheReadObservation";
  static Value build(Generator& g);
};
template <>
struct Named<CacheReadSource> {
  static constexpr std::string_view name = "CacheReadSource";
  static Value build(Generator& g);
};
template <>
struct Named<CacheReadStatus> {
  static constexpr std::string_view name = "CacheReadStatus";
  static Value build(Generator& g);
};
template <>
struct Named<CacheReadCoverage> {
  static constexpr std::string_view name = "CacheReadCoverage";
  static Value build(Generator& g);
};
template <>
struct Named<LatencySource> {
  static constexpr std::string_view name = "LatencySource";
  static Value build(Generator& g);
};
template <>
struct Named<UsageBasis> {
  static constexpr std::string_view name = "UsageBasis";
  static Value build(Generator& g);
};
template <>
struct Named<UsageCompleteness> {
  static constexpr std::string_view name = "UsageCompleteness";
  static Value build(Generator& g);
};
template <>
struct Named<ChatRequestV1> {
  static constexpr std::string_view name = "ChatRequestV1";
  static Value build(Generator& g);
};
template <>
struct Named<ChatMessageV1> {
  static constexpr std::string_view name = "ChatMessageV1";
  static Value build(Generator& g);
};
template <>
struct Named<ContentPart> {
  static constexpr std::string_view name = "ContentPart";
  static Value build(Generator& g);
};
template <>
struct Named<MessageContent> {
  static constexpr std::string_view name = "MessageContent";
  static Value build(Generator& g);
};
template <>
struct Named<RequestMetadataV1> {
  static constexpr std::string_view name = "RequestMetadataV1";
  static Value build(Generator& g);
};
template <>
struct Named<ThinkingV1> {
  static constexpr std::string_view name = "ThinkingV1";
  static Value build(Generator& g);
};
template <>
struct Named<ToolCallV1> {
  static constexpr std::string_view name = "ToolCallV1";
  static Value build(Generator& g);
};
template <>
struct Named<ToolChoiceMode> {
  static constexpr std::string_view name = "ToolChoiceMode";
  static Value build(Generator& g);
};
template <>
struct Named<ToolChoiceV1> {
  static constexpr std::string_view name = "ToolChoiceV1";
  static Value build(Generator& g);
};
template <>
struct Named<ToolDefinitionV1> {
  static constexpr std::string_view name = "ToolDefinitionV1";
  static Value build(Generator& g);
};
template <>
struct Named<ChatResponseV1> {
  static constexpr std::string_view name = "ChatResponseV1";
  static Value build(Generator& g);
};
template <>
struct Named<AssistantOutputV1> {
  static constexpr std::string_view name = "AssistantOutputV1";
  static Value build(Generator& g);
};
template <>
struct Named<FinishReasonV1> {
  static constexpr std::string_view name = "FinishReasonV1";
  static Value build(Generator& g);
};
template <>
struct Named<UsageV2> {
  static constexpr std::string_view name = "UsageV2";
  static Value build(Generator& g);
};
template <>
struct Named<ChatStreamEventV1> {
  static constexpr std::string_view name = "ChatStreamEventV1";
  static Value build(Generator& g);
};
template <>
struct Named<ProviderErrorV1> {
  static constexpr std::string_view name = "ProviderErrorV1";
  static Value build(Generator& g);
};
template <>
struct Named<UsageAggregateV1> {
  static constexpr std::string_view name = "UsageAggregateV1";
  static Value build(Generator& g);
};
template <>
struct Named<LatencySummary> {
  static constexpr std::string_view name = "LatencySummary";
  static Value build(Generator& g);
};
template <>
struct Named<RunUsageNodeV1> {
  static constexpr std::string_view name = "RunUsageNodeV1";
  static Value build(Generator& g);
};
template <>
struct Named<RunCostTreeV1> {
  static constexpr std::string_view name = "RunCostTreeV1";
  static Value build(Generator& g);
};
template <>
struct Named<ProviderDescriptorV1> {
  static constexpr std::string_view name = "ProviderDescriptorV1";
  static Value build(Generator& g);
};
template <>
struct Named<ModelDescriptorV1> {
  static constexpr std::string_view name = "ModelDescriptorV1";
  static Value build(Generator& g);
};
template <>
struct Named<ProviderCapabilitiesV1> {
  static constexpr std::string_view name = "ProviderCapabilitiesV1";
  static Value build(Generator& g);
};
template <>
struct Named<EndpointFamilyV1> {
  static constexpr std::string_view name = "EndpointFamilyV1";
  static Value build(Generator& g);
};

// ---------------------------------------------------------------------------
// Policy documents.

Value Named<PolicyDocumentV1>::build(Generator& g) {
  // Fails to compile when `PolicyDocumentV1` gains or loses a member, until this builder lists it.
  static_assert(field_count<PolicyDocumentV1>() == 5, "describe every member");
  // Closed, as are all policy-document records below, so a misspelt member is a validation error
  // rather than silently ignored.
  return Record<PolicyDocumentV1>(g)
      .reject_unknown_members()
      .member(&PolicyDocumentV1::schema_version, "schema_version")
      .member(&PolicyDocumentV1::revision, "revision")
      .member(&PolicyDocumentV1::deadline_ms, "deadline_ms")
      // std::size_t is the same C++ type as std::uint64_t here, but the
      // published format of a machine word differs.
      .member_as(&PolicyDocumentV1::max_body_bytes, "max_body_bytes", unsigned_integer("uint"))
      .member(&PolicyDocumentV1::rules, "rules")
      .finish();
}

// "when" is published with the serialised empty selector as its default, so it is not required;
// that default carries all six members, lists empty and issuer null.
Value Named<Rule>::build(Generator& g) {
  static_assert(field_count<Rule>() == 4, "describe every member");
  return Record<Rule>(g)
      .reject_unknown_members()
      .member(&Rule::id, "id")
      .member(&Rule::when, "when", {.default_value = policy::serialize(Selector{})})
      .member(&Rule::evaluator, "evaluator")
      .member(&Rule::effect, "effect")
      .finish();
}

Value Named<Selector>::build(Generator& g) {
  static_assert(field_count<Selector>() == 6, "describe every member");
  // Every list defaults to [] and the issuer is optional, so a `Selector` schema has no "required"
  // at all and {} is a valid selector.
  const Facts empty_list{.default_value = Value::empty_array()};
  return Record<Selector>(g)
      .reject_unknown_members()
      .member(&Selector::issuer, "issuer")
      .member(&Selector::subjects, "subjects", empty_list)
      .member(&Selector::groups, "groups", empty_list)
      .member(&Selector::roles, "roles", empty_list)
      .member(&Selector::upstreams, "upstreams", empty_list)
      .member(&Selector::models, "models", empty_list)
      .finish();
}

Value Named<EvaluatorSpec>::build(Generator& g) {
  using E = EvaluatorSpec;
  // Adding a fifth evaluator kind fails here until a branch is added below and `evaluator_kinds`
  // names it.
  static_assert(std::variant_size_v<decltype(E::value)> == 4, "describe every variant");
  static_assert(field_count<E::Registered>() == 2 && field_count<E::Regex>() == 1 &&
                    field_count<E::Threshold>() == 2 && field_count<E::LexicalSimilarity>() == 2,
                "describe every member");
  // Tagged by "kind", with tag values taken from `policy::evaluator_kinds` by alternative index.
  TaggedVariants<E> variants(g, "kind", policy::evaluator_kinds);
  variants
      .add(variants.variant<E::Registered>()
               .reject_unknown_members()
               .describe("Only a factory explicitly registered by trusted embedding code can "
                         "satisfy this name.")
               .member(&E::Registered::name, "name")
               .member(&E::Registered::configuration, "configuration")
               .finish())
      .add(variants.variant<E::Regex>()
               .reject_unknown_members()
               .member(&E::Regex::pattern, "pattern")
               .finish())
      .add(variants.variant<E::Threshold>()
               .reject_unknown_members()
               .member(&E::Threshold::metric, "metric")
               .member(&E::Threshold::above, "above")
               .finish())
      .add(variants.variant<E::LexicalSimilarity>()
               .reject_unknown_members()
               .describe("Jaccard over lowercase alphanumeric words. Not an embedding model.")
               .member(&E::LexicalSimilarity::reference, "reference")
               .member(&E::LexicalSimilarity::at_least, "at_least")
               .finish());
  // Four closed branches under "oneOf"; `Registered::configuration` maps to the `true` schema, so
  // any JSON value is accepted there.
  return variants.finish();
}

Value Named<Metric>::build(Generator&) {
  // The three enumerations of the policy format as plain string enums, names in table order.
  return plain_enum(policy::metric_names);
}
Value Named<Effect>::build(Generator&) {
  return plain_enum(policy::effect_names);
}
Value Named<Disposition>::build(Generator&) {
  return plain_enum(policy::disposition_names);
}

Value Named<Decision>::build(Generator& g) {
  // Unlike the policy-document records this one stays open; none of its members is optional or
  // defaulted, so all five are required.
  static_assert(field_count<Decision>() == 5, "describe every member");
  return Record<Decision>(g)
      .member(&Decision::revision, "revision")
      .member(&Decision::disposition, "disposition")
      .member(&Decision::matched_rules, "matched_rules")
      .member(&Decision::reason, "reason")
      .member(&Decision::elapsed_us, "elapsed_us")
      .finish();
}

// ---------------------------------------------------------------------------
// Usage enumerations and the cache-read observation.

Value Named<UsageCompleteness>::build(Generator&) {
  // Plain string enum; its values carry no descriptions.
  return plain_enum(usage_completeness_names);
}

Value Named<UsageBasis>::build(Generator&) {
  // Built as one described branch per basis value, with the value descriptions in the order of
  // `usage_basis_names`.
  return described_enum(
      usage_basis_names,
      "Where a usage number came from. Orthogonal to `UsageCompleteness`, which tells how "
      "complete the counts are, while the basis tells whether they were measured at all: an "
      "interrupted stream can carry real provider counts (`partial` with `provider_reported`) "
      "or a byte-derived floor (`partial` with `estimated`). A field of its own rather than a "
      "fourth completeness value, so that the meaning of records already stored does not change.",
      {"Every category came from the provider. The default, because it is what every code path "
       "that existed before this discriminator was introduced actually did.",
       "At least one category was derived from a byte count rather than reported. Reached only "
       "when a stream ends before the family had reported that category — never on a completed "
       "call."});
}

Value Named<LatencySource>::build(Generator&) {
  // Two values, each with its own description, in the order of `latency_source_names`.
  return described_enum(
      latency_source_names,
      "Which side of the provider boundary measured a latency field (TD-0027 S4).",
      {"Reported by the model-serving origin in its response usage object.",
       "Measured by Velmar around the provider call because the origin omitted the field."});
}

Value Named<Backend>::build(Generator&) {
  // Two backend values, described in the order of `event::backend_names`.
  return described_enum(event::backend_names, "The cost basis of a call's backend.",
                        {"Provider API — billed in tokens.",
                         "Local vLLM/TGI — billed in GPU-hours; token counts are display-only."});
}

Value Named<CacheReadSource>::build(Generator&) {
  // Plain enums; `CacheReadObservation` below references them and narrows which pairs are allowed.
  return plain_enum(cache_read::cache_read_source_names);
}
Value Named<CacheReadStatus>::build(Generator&) {
  return plain_enum(cache_read::cache_read_status_names);
}

// Written by hand rather than from the record: the schema admits exactly the
// coherent (source, status) pairs, one branch per source, so that validators
// reject the pairs every holder would drop. The branches follow `is_coherent`.
Value Named<CacheReadObservation>::build(Generator& g) {
  // Two members, source and status, both described by hand below rather than through `Record`.
  static_assert(field_count<CacheReadObservation>() == 2, "describe every member");
  json::Array branches;
  // Casting each index to the enumeration relies on the names tables being indexed by enumeration
  // value.
  for (std::size_t s = 0; s < cache_read::cache_read_source_names.size(); ++s) {
    const auto source = static_cast<CacheReadSource>(s);
    json::Array statuses;
    for (std::size_t t = 0; t < cache_read::cache_read_status_names.size(); ++t) {
      const auto status = static_cast<CacheReadStatus>(t);
      // Asks `is_coherent` about every (status, source) pair, so the allowed status list per
      // source follows it without a second copy of the rule.
      if (cache_read::is_coherent(CacheReadObservation{status, source})) {
        statuses.emplace_back(cache_read::name(status));
      }
    }
    // One branch per source: "const" fixes the source and "enum" lists only its coherent statuses;
    // since the sources differ, at most one branch matches.
    branches.push_back(object(
        {{"properties", object({{"source", object({{"const", cache_read::name(source)}})},
                                {"status", object({{"enum", Value(std::move(statuses))}})}})}}));
  }
  // Both members required and typed through references to the two enum definitions; the "oneOf"
  // then narrows which combinations pass.
  return object({{"type", "object"},
                 {"required", json::Array{"source", "status"}},
                 {"properties", object({{"source", schema_of(g, Tag<CacheReadSource>{})},
                                        {"status", schema_of(g, Tag<CacheReadStatus>{})}})},
                 {"oneOf", Value(std::move(branches))}});
}

Value Named<CacheReadCoverage>::build(Generator& g) {
  // Five counters, all required, since none is optional or defaulted.
  static_assert(field_count<CacheReadCoverage>() == 5, "describe every member");
  return Record<CacheReadCoverage>(g)
      .describe("Fixed-size coverage over exactly the aggregate's existing call population.")
      .member(&CacheReadCoverage::reported, "reported")
      .member(&CacheReadCoverage::absent, "absent")
      .member(&CacheReadCoverage::malformed, "malformed")
      .member(&CacheReadCoverage::unsupported, "unsupported")
      .member(&CacheReadCoverage::unknown, "unknown")
      .finish();
}

// ---------------------------------------------------------------------------
// The usage event.

constexpr std::string_view idempotency_key_description =
    "Caller-supplied key for at-most-once semantics across retries of one logical call.";
// Shared by `UsageEvent` and `RequestMetadataV1`, so both documents describe these members with
// the same text.
constexpr std::string_view run_id_description =
    "Agent-run identifier; groups every call one run makes (cost-tree root).";
constexpr std::string_view parent_id_description =
    "Parent step/run for nested agents, so an agent's cost tree is reconstructable.";

Value Named<UsageEvent>::build(Generator& g) {
  // 33 members; the count check forces a new event member to be described here before this file
  // compiles.
  static_assert(field_count<UsageEvent>() == 33, "describe every member");
  using U = UsageEvent;
  // A default-constructed event supplies the published defaults, so each "default" tracks the C++
  // initialisers rather than a copy written here.
  const U defaults{};
  // Left open here; `patch_usage_event` closes it and adds the stricter keywords after hoisting.
  return Record<U>(g)
      .describe(
          "The neutral boundary object emitted once per model call. It carries no money amounts "
          "and no tier or product names: Velmar measures, a commercial layer prices. Built with "
          "`UsageEvent::new` and the `with_*` setters.")
      .member(&U::schema_version, "schema_version",
              {.description = "Wire-contract major version. Breaking changes bump this and "
                              "coordinate consumers."})
      .member(&U::request_id, "request_id")
      .member(&U::occurred_at, "occurred_at",
              {.description = "RFC 3339 timestamp of completion (usage finalized)."})
      .member(&U::provider, "provider",
              {.description = "Neutral provider slug (anthropic, openai, gemini, bedrock, cohere, "
                              "vllm, ollama, byo…)."})
      .member(&U::model, "model")
      .member(&U::backend, "backend")
      .member(&U::virtual_key_id, "virtual_key_id")
      .member(&U::subject_id, "subject_id")
      .member(&U::group_id, "group_id")
      .member(&U::route, "route")
      .member(&U::session_id, "session_id",
              {.description = "Conversation/session key for prompt-cache + KV affinity (ADR-0047 "
                              "D9). Preserved end-to-end; never collapsed to a single value."})
      .member(&U::idempotency_key, "idempotency_key", {.description = idempotency_key_description})
      .member(&U::run_id, "run_id", {.description = run_id_description})
      .member(&U::step_id, "step_id",
              {.description = "Step within a run; child dimension under `run_id`."})
      .member(&U::parent_id, "parent_id", {.description = parent_id_description})
      .member(
          &U::trace_context, "trace_context",
          {.description = "W3C `traceparent` value, linking the event into distributed traces."})
      .member(&U::tokens_in, "tokens_in")
      .member(&U::tokens_out, "tokens_out")
      .member(&U::cache_creation_tokens, "cache_creation_tokens",
              {.default_value = Value::from_u64(defaults.cache_creation_tokens)})
      .member(&U::cache_read_tokens, "cache_read_tokens",
              {.default_value = Value::from_u64(defaults.cache_read_tokens)})
      .member(&U::cache_read_observation, "cache_read_observation")
      .member(&U::usage_completeness, "usage_completeness",
              {.description = "Whether token counts are final, partial, or unavailable for this "
                              "logical call.",
               .default_value = serialize(defaults.usage_completeness)})
      .member(&U::usage_basis, "usage_basis",
              {.description = "Whether those counts were measured or estimated (TD-0013 D5). "
                              "Orthogonal to `usage_completeness`: an interrupted stream may "
                              "carry real provider counts or a byte-derived floor, and only this "
                              "field tells a consumer which.",
               .default_value = serialize(defaults.usage_basis)})
      .member(&U::attempts, "attempts",
              {.description = "Number of upstream attempts made by the runtime for this logical "
                              "call.",
               .default_value = Value::from_u64(defaults.attempts)})
      .member(&U::outcome, "outcome",
              {.description = "Stable terminal outcome such as `success`, `error`, or "
                              "`cancelled`."})
      .member(&U::upstream_request_id, "upstream_request_id",
              {.description = "Provider-supplied request identifier when one was returned."})
      .member(&U::gpu_seconds, "gpu_seconds",
              {.description = "Self-hosted backends only: GPU-seconds (the cost basis there)."})
      .member(&U::duration_ms, "duration_ms",
              {.description = "Wall-clock duration of the logical call in milliseconds. See "
                              "`duration_source`."})
      .member(&U::duration_source, "duration_source",
              {.description = "Whether duration was measured at the origin or at Velmar's "
                              "provider boundary."})
      .member(&U::time_to_first_token_ms, "time_to_first_token_ms",
              {.description = "Streams only: milliseconds from request start to the first "
                              "delivered item. See `time_to_first_token_source`."})
      .member(&U::time_to_first_token_source, "time_to_first_token_source",
              {.description = "Whether TTFT was measured at the origin or at Velmar's provider "
                              "boundary."})
      .member(&U::reasoning_tokens, "reasoning_tokens",
              {.description = "Provider-reported reasoning count (OpenAI `reasoning_tokens`, "
                              "Gemini `thoughtsTokenCount`). Inclusion in output is specified by "
                              "`reasoning_included`; absent when no separate count is reported."})
      .member(&U::reasoning_included, "reasoning_included",
              {.description = "True: included in tokens_out; false: separate. Absent preserves "
                              "legacy accounting."})
      .finish();
}

// Keywords that only the published usage-event document carries, set after
// generation: the event is the cross-repository record, so its document pins
// down more than the types alone say.
void patch_usage_event(Value& root) {
  // Only this document gets an "$id", made from the shared base, the document name and the shared
  // suffix.
  root.set("$id", std::string(schema_id_base) + "usage-event.v1" + std::string(schema_file_suffix));
  // Closes the root, so an event with an undescribed member fails validation.
  root.set("additionalProperties", Value(false));
  // Copies "properties", changes one property's schema and writes the copy back. A property that
  // is missing or not an object gets a fresh {} holding only the new keyword.
  auto set_keyword = [&root](std::string_view property, std::string_view keyword, Value value) {
    Value properties = root.find("properties") ? *root.find("properties") : Value::empty_object();
    const Value* found = properties.find(property);
    Value schema = found && found->is_object() ? *found : Value::empty_object();
    schema.set(std::string(keyword), std::move(value));
    properties.set(std::string(property), std::move(schema));
    root.set("properties", std::move(properties));
  };
  // These three texts must be non-empty.
  for (std::string_view text : {"request_id", "provider", "model"}) {
    set_keyword(text, "minLength", Value::from_u64(1));
  }
  // The version must equal the contract's own version exactly, not merely be a string.
  set_keyword("schema_version", "const", Value(contract::wire_contract_version));
  set_keyword("occurred_at", "format", Value("date-time"));
  // Replaces the 0.0 that `unsigned_integer` gave "attempts" with 1.0, so zero attempts fails
  // validation.
  set_keyword("attempts", "minimum", Value::from_double(1.0));
  // Adds a lower bound of 0.0 to "gpu_seconds".
  set_keyword("gpu_seconds", "minimum", Value::from_double(0.0));
}

// ---------------------------------------------------------------------------
// The chat request and its messages.

Value Named<ContentPart>::build(Generator& g) {
  using P = ContentPart;
  // Four part kinds; a new one fails here until it has a branch.
  static_assert(std::variant_size_v<decltype(P::value)> == 4, "describe every variant");
  static_assert(field_count<P::Text>() == 1 && field_count<P::ImageUrl>() == 2 &&
                    field_count<P::InputAudio>() == 2 && field_count<P::File>() == 3,
                "describe every member");
  // Tagged by "type", with wire names from `content_part_types` by alternative index.
  TaggedVariants<P> variants(g, "type", content_part_types);
  variants.add(variants.variant<P::Text>().member(&P::Text::text, "text").finish())
      .add(variants.variant<P::ImageUrl>()
               .member(&P::ImageUrl::image_url, "image_url")
               .member(&P::ImageUrl::detail, "detail")
               .finish())
      .add(variants.variant<P::InputAudio>()
               .member(&P::InputAudio::data, "data")
               .member(&P::InputAudio::format, "format")
               .finish())
      .add(variants.variant<P::File>()
               .member(&P::File::file_id, "file_id")
               .member(&P::File::file_data, "file_data")
               .member(&P::File::filename, "filename")
               .finish());
  return variants.finish();
}

Value Named<MessageContent>::build(Generator& g) {
  // Content is told apart by shape, so its alternatives are listed under "anyOf".
  return untagged<decltype(MessageContent::value)>(g);
}

// "extensions" may be absent without being published as optional or defaulted.
Value Named<ToolCallV1>::build(Generator& g) {
  static_assert(field_count<ToolCallV1>() == 4, "describe every member");
  return Record<ToolCallV1>(g)
      .member(&ToolCallV1::id, "id")
      .member(&ToolCallV1::name, "name")
      .member(&ToolCallV1::arguments, "arguments",
              {.description = "JSON object encoded as a string, retained incrementally and "
                              "losslessly across streams."})
      .member(&ToolCallV1::extensions, "extensions", {.may_be_absent = true})
      .finish();
}

Value Named<ChatMessageV1>::build(Generator& g) {
  using M = ChatMessageV1;
  // Six roles, each with its own branch below.
  static_assert(std::variant_size_v<decltype(M::value)> == 6, "describe every variant");
  static_assert(field_count<M::Developer>() == 2 && field_count<M::System>() == 2 &&
                    field_count<M::User>() == 2 && field_count<M::Assistant>() == 4 &&
                    field_count<M::Tool>() == 2 && field_count<M::Function>() == 2,
                "describe every member");
  // Tagged by "role"; `role_names.names` must list the roles in the variant's order, since the tag
  // is taken by index.
  TaggedVariants<M> variants(g, "role", role_names.names);
  variants
      .add(variants.variant<M::Developer>()
               .member(&M::Developer::content, "content")
               .member(&M::Developer::name, "name")
               .finish())
      .add(variants.variant<M::System>()
               .member(&M::System::content, "content")
               .member(&M::System::name, "name")
               .finish())
      .add(variants.variant<M::User>()
               .member(&M::User::content, "content")
               .member(&M::User::name, "name")
               .finish())
      .add(variants.variant<M::Assistant>()
               .member(&M::Assistant::content, "content")
               .member(&M::Assistant::name, "name")
               .member(&M::Assistant::tool_calls, "tool_calls", {.may_be_absent = true})
               .member(&M::Assistant::refusal, "refusal")
               .finish())
      .add(variants.variant<M::Tool>()
               .member(&M::Tool::content, "content")
               .member(&M::Tool::tool_call_id, "tool_call_id")
               .finish())
      .add(variants.variant<M::Function>()
               .describe("Legacy Chat Completions function result; retained for lossless "
                         "compatibility.")
               .member(&M::Function::content, "content")
               .member(&M::Function::name, "name")
               .finish());
  return variants.finish();
}

Value Named<ToolChoiceMode>::build(Generator&) {
  return plain_enum(tool_choice_mode_names);
}

Value schema_of(Generator& g, Tag<ToolChoiceV1::Function>) {
  // Inlined at its one use rather than defined, because it has no `Named` entry.
  static_assert(field_count<ToolChoiceV1::Function>() == 1, "describe every member");
  return Record<ToolChoiceV1::Function>(g).member(&ToolChoiceV1::Function::name, "name").finish();
}

Value Named<ToolChoiceV1>::build(Generator& g) {
  // Untagged; the function alternative is inlined and the others are referenced or typed by their
  // C++ types.
  return untagged<decltype(ToolChoiceV1::value)>(g);
}

Value Named<ToolDefinitionV1>::build(Generator& g) {
  // Four members described from their C++ types alone.
  static_assert(field_count<ToolDefinitionV1>() == 4, "describe every member");
  return Record<ToolDefinitionV1>(g)
      .member(&ToolDefinitionV1::name, "name")
      .member(&ToolDefinitionV1::description, "description")
      .member(&ToolDefinitionV1::parameters, "parameters")
      .member(&ToolDefinitionV1::strict, "strict")
      .finish();
}

Value Named<ThinkingV1>::build(Generator& g) {
  // Two members; the record carries a description of how families treat the budget.
  static_assert(field_count<ThinkingV1>() == 2, "describe every member");
  return Record<ThinkingV1>(g)
      .describe(
          "Neutral extended-thinking request (W3d/G7). `enabled` toggles reasoning; "
          "`budget_tokens` optionally caps the reasoning allowance (honored by families that "
          "support a budget — Anthropic, Gemini — and ignored by those that only take a boolean).")
      .member(&ThinkingV1::enabled, "enabled")
      .member(&ThinkingV1::budget_tokens, "budget_tokens")
      .finish();
}

Value Named<RequestMetadataV1>::build(Generator& g) {
  using R = RequestMetadataV1;
  // Ten correlation members, several sharing their descriptions with the usage event.
  static_assert(field_count<R>() == 10, "describe every member");
  return Record<R>(g)
      .member(&R::session_id, "session_id")
      .member(&R::virtual_key_id, "virtual_key_id")
      .member(&R::subject_id, "subject_id")
      .member(&R::group_id, "group_id")
      .member(&R::route, "route")
      .member(&R::idempotency_key, "idempotency_key", {.description = idempotency_key_description})
      .member(&R::run_id, "run_id", {.description = run_id_description})
      .member(&R::step_id, "step_id",
              {.description = "Step within a run (plan/act/verify…); child dimension under "
                              "`run_id`."})
      .member(&R::parent_id, "parent_id", {.description = parent_id_description})
      .member(&R::trace_context, "trace_context",
              {.description = "W3C `traceparent` value, linking the call into distributed "
                              "traces."})
      .finish();
}

Value Named<ChatRequestV1>::build(Generator& g) {
  using R = ChatRequestV1;
  // 15 members; "schema_version" and "metadata" get defaults, so neither is required.
  static_assert(field_count<R>() == 15, "describe every member");
  // The schema version's default comes from `schema_v1()`, and the metadata default is the
  // serialised empty metadata, so both track the code that produces them.
  return Record<R>(g)
      .member(&R::schema_version, "schema_version", {.default_value = Value(schema_v1())})
      .member(&R::model, "model")
      .member(&R::messages, "messages")
      .member(&R::tools, "tools", {.may_be_absent = true})
      .member(&R::tool_choice, "tool_choice")
      .member(&R::temperature, "temperature")
      .member(&R::max_output_tokens, "max_output_tokens")
      .member(&R::stop, "stop")
      .member(&R::response_format, "response_format")
      .member(&R::seed, "seed")
      .member(&R::metadata, "metadata", {.default_value = serialize(RequestMetadataV1{})})
      .member(&R::reasoning_effort, "reasoning_effort",
              {.description =
                   "Reasoning-effort budget in the vocabulary `low`, `medium`, `high`. "
                   "OpenAI-family encoders send it as the top-level `reasoning_effort`; the "
                   "Responses codec maps it to `reasoning.effort`. A top-level field so that it "
                   "is portable across families; encoders of families without an effort concept "
                   "ignore it."})
      .member(&R::thinking, "thinking",
              {.description = "Extended-thinking request in a neutral shape. Each encoder maps it "
                              "to its family's native form (Anthropic and OpenAI-compatible "
                              "`thinking`, Gemini `thinkingConfig`), so that one field reaches "
                              "every family."})
      .member(&R::include_native_response, "include_native_response",
              {.description =
                   "Whether adapters re-embed the full native provider response body in the "
                   "response's `extensions`, under the endpoint family's key. Defaults to true; "
                   "clients that consume only the neutral contract can opt out to save bandwidth "
                   "and coupling. The `reasoning` extension is decoded content and is not "
                   "affected.",
               // The default is the reader's; publishing it is left to the description.
               .may_be_absent = true})
      .member(&R::extensions, "extensions", {.may_be_absent = true})
      .finish();
}

// ---------------------------------------------------------------------------
// Responses, usage and stream events.

Value Named<FinishReasonV1>::build(Generator&) {
  // Plain string enum in table order.
  return plain_enum(finish_reason_names);
}

Value Named<AssistantOutputV1>::build(Generator& g) {
  using A = AssistantOutputV1;
  // Three members; "tool_calls" may be absent.
  static_assert(field_count<A>() == 3, "describe every member");
  return Record<A>(g)
      .member(&A::content, "content")
      .member(&A::tool_calls, "tool_calls", {.may_be_absent = true})
      .member(&A::refusal, "refusal")
      .finish();
}

Value Named<UsageV2>::build(Generator& g) {
  using U = UsageV2;
  // 20 members; the completeness, basis and attempts defaults come from a default-constructed
  // `UsageV2`.
  static_assert(field_count<U>() == 20, "describe every member");
  const U defaults{};
  return Record<U>(g)
      .member(&U::tokens_in, "tokens_in")
      .member(&U::tokens_out, "tokens_out")
      .member(&U::cache_creation_tokens, "cache_creation_tokens")
      .member(&U::cache_read_tokens, "cache_read_tokens")
      .member(&U::cache_read_observation, "cache_read_observation")
      .member(&U::audio_input_tokens, "audio_input_tokens")
      .member(&U::audio_output_tokens, "audio_output_tokens")
      .member(&U::reasoning_tokens, "reasoning_tokens")
      .member(&U::reasoning_included, "reasoning_included",
              {.description = "True: reasoning is included in tokens_out; false: add it "
                              "separately. Absent retains legacy magnitude-based accounting for "
                              "old records only."})
      .member(&U::accepted_prediction_tokens, "accepted_prediction_tokens")
      .member(&U::rejected_prediction_tokens, "rejected_prediction_tokens")
      .member(&U::completeness, "completeness", {.default_value = serialize(defaults.completeness)})
      .member(&U::basis, "basis",
              {.description = "Whether these counts were measured or estimated (TD-0013 D5).",
               .default_value = serialize(defaults.basis)})
      .member(&U::attempts, "attempts", {.default_value = Value::from_u64(defaults.attempts)})
      .member(&U::outcome, "outcome")
      .member(&U::upstream_request_id, "upstream_request_id")
      .member(&U::duration_ms, "duration_ms",
              {.description = "Wall-clock call duration. Origin-reported when available; "
                              "otherwise measured at Velmar's typed boundary (TD-0027 S4)."})
      .member(&U::duration_source, "duration_source",
              {.description = "Provenance for `duration_ms`; absent only on legacy/unmeasured "
                              "records."})
      .member(&U::time_to_first_token_ms, "time_to_first_token_ms",
              {.description = "Time from request dispatch to the first streamed event "
                              "(streaming only). Origin-reported when available; otherwise "
                              "measured at Velmar's typed boundary."})
      .member(&U::time_to_first_token_source, "time_to_first_token_source",
              {.description = "Provenance for `time_to_first_token_ms`; absent only on "
                              "legacy/unmeasured records."})
      .finish();
}

Value Named<ChatResponseV1>::build(Generator& g) {
  using R = ChatResponseV1;
  // Seven members; the schema version's default is read from a default-constructed response.
  static_assert(field_count<R>() == 7, "describe every member");
  return Record<R>(g)
      .member(&R::schema_version, "schema_version", {.default_value = Value(R{}.schema_version)})
      .member(&R::id, "id")
      .member(&R::model, "model")
      .member(&R::output, "output")
      .member(&R::finish_reason, "finish_reason")
      .member(&R::usage, "usage")
      .member(&R::extensions, "extensions", {.may_be_absent = true})
      .finish();
}

Value Named<ProviderErrorV1>::build(Generator& g) {
  using E = ProviderErrorV1;
  // Seven members; "details" may be absent.
  static_assert(field_count<E>() == 7, "describe every member");
  return Record<E>(g)
      .member(&E::code, "code")
      .member(&E::message, "message")
      .member(&E::retryable, "retryable")
      .member(&E::http_status, "http_status")
      .member(&E::provider, "provider")
      .member(&E::request_id, "request_id")
      .member(&E::details, "details", {.may_be_absent = true})
      .finish();
}

Value Named<ChatStreamEventV1>::build(Generator& g) {
  using E = ChatStreamEventV1;
  // Ten stream events, each with its own branch.
  static_assert(std::variant_size_v<decltype(E::value)> == 10, "describe every variant");
  static_assert(field_count<E::ResponseStart>() == 2 && field_count<E::TextDelta>() == 1 &&
                    field_count<E::ReasoningDelta>() == 1 && field_count<E::RefusalDelta>() == 1 &&
                    field_count<E::ToolCallStart>() == 3 &&
                    field_count<E::ToolCallArgumentsDelta>() == 2 &&
                    field_count<E::ToolCallEnd>() == 1 && field_count<E::Usage>() == 1 &&
                    field_count<E::Finish>() == 1 && field_count<E::Error>() == 1,
                "describe every member");
  // Tagged by "event", with wire names from `stream_event_names` by alternative index.
  TaggedVariants<E> variants(g, "event", stream_event_names);
  variants
      .add(variants
               .variant<E::ResponseStart>()
               // Always written (null when absent), yet not required: older
               // producers left it out.
               .member(&E::ResponseStart::id, "id")
               .member(&E::ResponseStart::model, "model")
               .finish())
      .add(variants.variant<E::TextDelta>().member(&E::TextDelta::delta, "delta").finish())
      .add(
          variants.variant<E::ReasoningDelta>().member(&E::ReasoningDelta::delta, "delta").finish())
      .add(variants.variant<E::RefusalDelta>().member(&E::RefusalDelta::delta, "delta").finish())
      .add(variants.variant<E::ToolCallStart>()
               .member(&E::ToolCallStart::index, "index")
               .member(&E::ToolCallStart::id, "id")
               .member(&E::ToolCallStart::name, "name")
               .finish())
      .add(variants.variant<E::ToolCallArgumentsDelta>()
               .member(&E::ToolCallArgumentsDelta::index, "index")
               .member(&E::ToolCallArgumentsDelta::delta, "delta")
               .finish())
      .add(variants.variant<E::ToolCallEnd>().member(&E::ToolCallEnd::index, "index").finish())
      .add(variants.variant<E::Usage>().member(&E::Usage::usage, "usage").finish())
      .add(variants.variant<E::Finish>().member(&E::Finish::reason, "reason").finish())
      .add(variants.variant<E::Error>().member(&E::Error::error, "error").finish());
  return variants.finish();
}

// ---------------------------------------------------------------------------
// Aggregates and run cost trees.

Value Named<LatencySummary>::build(Generator& g) {
  using L = LatencySummary;
  // Four members, all required.
  static_assert(field_count<L>() == 4, "describe every member");
  return Record<L>(g)
      .describe(
          "Latency over the calls of an aggregate row. The percentiles are approximate, computed "
          "over the calls that `samples` counts, which is carried so that a consumer can see the "
          "weight of the approximation. Tokens are exact because budgets enforce on them; latency "
          "only informs.")
      .member(&L::samples, "samples",
              {.description = "Calls that reported a duration. Zero means the rest of this struct "
                              "is meaningless."})
      .member(&L::p50_ms, "p50_ms")
      .member(&L::p95_ms, "p95_ms")
      .member(&L::ttft_p50_ms, "ttft_p50_ms",
              {.description = "Time to first token, streams only; `samples` for it may be lower "
                              "than `samples` above."})
      .finish();
}

Value Named<UsageAggregateV1>::build(Generator& g) {
  using A = UsageAggregateV1;
  // Ten members; "latency" is described as absent when no call reported a duration.
  static_assert(field_count<A>() == 10, "describe every member");
  return Record<A>(g)
      .describe("One folded row: neutral units only, no dollars (ADR-0001).")
      .member(&A::key, "key",
              {.description = "The group key: a subject, group, provider, model, virtual key, "
                              "session or run value, or one of the special keys `total` (the "
                              "total row), `(none)` (calls without the dimension's attribute) "
                              "and `(overflow)` (calls beyond the row cap)."})
      .member(&A::calls, "calls")
      .member(&A::tokens_in, "tokens_in")
      .member(&A::tokens_out, "tokens_out")
      .member(&A::cache_creation_tokens, "cache_creation_tokens")
      .member(&A::cache_read_tokens, "cache_read_tokens")
      .member(&A::cache_read_coverage, "cache_read_coverage")
      .member(&A::reasoning_tokens, "reasoning_tokens")
      .member(&A::billable_tokens, "billable_tokens",
              {.description = "The quantity budgets are enforced on, summed per call. Not "
                              "derivable from the other members: whether reasoning is added is "
                              "decided per call, so comparing summed reasoning with summed "
                              "output gives a wrong answer."})
      .member(&A::latency, "latency",
              {.description = "Absent when no call in this row reported a duration."})
      .finish();
}

Value Named<RunUsageNodeV1>::build(Generator& g) {
  using N = RunUsageNodeV1;
  // Five members. "children" is a vector of this same type, so its items are a reference to this
  // very definition, found as the placeholder that `Generator::reference` entered before building.
  static_assert(field_count<N>() == 5, "describe every member");
  return Record<N>(g)
      .describe(
          "One node of a run's cost tree: a (step, parent) pair with its own spend and the "
          "rollup of itself and every descendant. A step name is unique only per parent, so one "
          "step name under two parents gives two nodes. Carries no latency, since percentiles do "
          "not merge across nodes.")
      .member(&N::step_id, "step_id",
              {.description = "The step this node aggregates, or `(none)` for events without a "
                              "step."})
      .member(&N::parent_id, "parent_id",
              {.description = "The declared parent step. A parent that names no step of the run "
                              "makes the node an orphan, which surfaces as a root; nesting across "
                              "runs is not modelled."})
      .member(&N::own, "own",
              {.description = "Spend of the calls attributed directly to this step; its key is "
                              "the step id."})
      .member(&N::rollup, "rollup", {.description = "`own` plus every descendant's `own`."})
      .member(&N::children, "children", {.may_be_absent = true})
      .finish();
}

Value Named<RunCostTreeV1>::build(Generator& g) {
  using T = RunCostTreeV1;
  // Three members; the roots reference `RunUsageNodeV1`, which brings its recursive definition
  // into this document.
  static_assert(field_count<T>() == 3, "describe every member");
  return Record<T>(g)
      .describe(
          "The cost tree of one agent run: every usage event that shares a `run_id`, folded per "
          "step and assembled by `parent_id`, in neutral units only (no money).")
      .member(&T::run_id, "run_id")
      .member(&T::total, "total",
              {.description = "Grand total over every event of the run; its key is the run id. "
                              "Always equals the sum of the root rollups, because cycles and "
                              "orphans are re-rooted rather than dropped."})
      .member(&T::roots, "roots")
      .finish();
}

// ---------------------------------------------------------------------------
// Provider descriptors.

Value Named<EndpointFamilyV1>::build(Generator&) {
  // Plain string enum in table order.
  return plain_enum(endpoint_family_names);
}

Value Named<ProviderCapabilitiesV1>::build(Generator& g) {
  using C = ProviderCapabilitiesV1;
  // Nine flags, each published with the default of a default-constructed `C`, so none is required.
  static_assert(field_count<C>() == 9, "describe every member");
  const C defaults{};
  Record<C> record(g);
  // Pairs each flag's member pointer with its wire name, so one loop describes all nine.
  constexpr std::array<std::pair<bool C::*, std::string_view>, 9> flags{{
      {&C::streaming, "streaming"},
      {&C::tools, "tools"},
      {&C::parallel_tool_calls, "parallel_tool_calls"},
      {&C::vision, "vision"},
      {&C::audio_input, "audio_input"},
      {&C::file_input, "file_input"},
      {&C::structured_output, "structured_output"},
      {&C::reasoning, "reasoning"},
      {&C::prompt_cache_usage, "prompt_cache_usage"},
  }};
  for (const auto& [member, name] : flags) {
    // Reads each default through the member pointer, so a changed initialiser changes the
    // published default.
    record.member(member, name, {.default_value = Value(defaults.*member)});
  }
  return record.finish();
}

Value Named<ModelDescriptorV1>::build(Generator& g) {
  using M = ModelDescriptorV1;
  static_assert(field_count<M>() == 8, "describe every member");
  // "capabilities" defaults to the serialised default capabilities; "aliases" and "extensions" may
  // be absent.
  return Record<M>(g)
      .member(&M::id, "id")
      .member(&M::aliases, "aliases", {.may_be_absent = true})
      .member(&M::max_input_tokens, "max_input_tokens")
      .member(&M::max_output_tokens, "max_output_tokens")
      .member(&M::default_temperature, "default_temperature")
      .member(&M::capabilities, "capabilities",
              {.default_value = serialize(ProviderCapabilitiesV1{})})
      .member(&M::endpoint_url, "endpoint_url")
      .member(&M::extensions, "extensions", {.may_be_absent = true})
      .finish();
}

Value Named<ProviderDescriptorV1>::build(Generator& g) {
  using P = ProviderDescriptorV1;
  static_assert(field_count<P>() == 8, "describe every member");
  // Like the model descriptor, with a schema version defaulted from a default-constructed
  // descriptor.
  return Record<P>(g)
      .member(&P::schema_version, "schema_version", {.default_value = Value(P{}.schema_version)})
      .member(&P::slug, "slug")
      .member(&P::aliases, "aliases", {.may_be_absent = true})
      .member(&P::endpoint_family, "endpoint_family")
      .member(&P::base_url, "base_url")
      .member(&P::capabilities, "capabilities",
              {.default_value = serialize(ProviderCapabilitiesV1{})})
      .member(&P::models, "models", {.may_be_absent = true})
      .member(&P::extensions, "extensions", {.may_be_absent = true})
      .finish();
}

// ---------------------------------------------------------------------------
// The document set.

struct DocumentSpec {
  // The key under which `contract_schema_documents` returns the rendered text.
  std::string_view file_name;
  // Written as the root's "title".
  std::string_view title;
  // Builds the root schema with the document's generator.
  Builder root;
  // Optional final step; `generate` skips it when null.
  void (*patch)(Value&) = nullptr;
};

template <named_type T>
constexpr DocumentSpec document(std::string_view file_name, void (*patch)(Value&) = nullptr) {
  // The title is always the root type's definition name.
  return {file_name, Named<T>::name, &Named<T>::build, patch};
}

// One entry per published document, in output order; only the usage event has a patch.
constexpr DocumentSpec document_specs[] = {
    document<PolicyDocumentV1>("policy-document.v1.schema.json"),
    document<Decision>("policy-decision.v1.schema.json"),
    document<UsageEvent>("usage-event.v1.schema.json", &patch_usage_event),
    document<ChatRequestV1>("chat-request.v1.schema.json"),
    document<ChatResponseV1>("chat-response.v1.schema.json"),
    document<ChatStreamEventV1>("chat-stream-event.v1.schema.json"),
    document<UsageAggregateV1>("usage-aggregate.v1.schema.json"),
    document<RunCostTreeV1>("run-cost-tree.v1.schema.json"),
    document<ProviderDescriptorV1>("provider-descriptor.v1.schema.json"),
    document<ProviderErrorV1>("provider-error.v1.schema.json"),
    document<UsageV2>("usage.v2.schema.json"),
};

Value generate(const DocumentSpec& spec) {
  // A fresh generator per document, so each document's "definitions" hold only the types its root
  // reaches.
  Generator g;
  // The root type is built inline rather than as a definition, so it appears in "definitions" only
  // if some member reaches it again.
  Value root = spec.root(g);
  root.set("$schema", Value(draft_07));
  root.set("title", Value(spec.title));
  json::Object definitions = g.take_definitions();
  // A root that references no named type gets no "definitions" member.
  if (!definitions.empty())
    root.set("definitions", Value::from_sorted_unique(std::move(definitions)));
  // Hoisting runs after "definitions" is attached, so definition bodies are rewritten too.
  root = hoist_references(std::move(root));
  // The patch sees the hoisted form, so keywords it adds land beside any "allOf" instead of being
  // moved.
  if (spec.patch != nullptr) spec.patch(root);
  return root;
}

// ---------------------------------------------------------------------------
// Rendering.

// Keyword order within a schema object; "$schema" and "definitions" occur at
// the root only.
constexpr std::string_view keyword_order[] = {
    "$schema",
    "$id",
    "title",
    "description",
    "default",
    "deprecated",
    "readOnly",
    "writeOnly",
    "examples",
    "type",
    "format",
    "enum",
    "const",
    "allOf",
    "anyOf",
    "oneOf",
    "not",
    "if",
    "then",
    "else",
    "multipleOf",
    "maximum",
    "exclusiveMaximum",
    "minimum",
    "exclusiveMinimum",
    "maxLength",
    "minLength",
    "pattern",
    "items",
    "additionalItems",
    "maxItems",
    "minItems",
    "uniqueItems",
    "contains",
    "maxProperties",
    "minProperties",
    "required",
    "properties",
    "patternProperties",
    "additionalProperties",
    "propertyNames",
    "$ref",
    "definitions",
};

// Keywords outside the list would follow it, in byte order.
std::size_t keyword_rank(std::string_view keyword) {
  // The keyword's index in `keyword_order`; every unlisted keyword gets the list's size, so they
  // tie and are then ordered by name.
  return static_cast<std::size_t>(std::ranges::find(keyword_order, keyword) -
                                  std::begin(keyword_order));
}

void new_line(std::size_t level, std::string& out) {
  // Two spaces of indent per nesting level.
  out += '\n';
  out.append(2 * level, ' ');
}

// Members and elements on lines of their own; empty containers as {} and [].
template <typename Item, typename F>
void write_list(std::span<const Item> items, std::size_t level, std::string& out, F&& write_item) {
  // For example [1,2] at level 0 becomes "[", "  1,", "  2", "]" on four lines, while an empty
  // list stays "[]" with no line break.
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    new_line(level + 1, out);
    write_item(items[i], level + 1);
  }
  if (!items.empty()) new_line(level, out);
  out += ']';
}

template <typename F>
void write_members(std::span<const json::Member* const> members, std::size_t level,
                   std::string& out, F&& write_value) {
  // Same layout as `write_list`, each member written as its quoted name, ": ", then the value.
  out += '{';
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    new_line(level + 1, out);
    json::write_string(members[i]->first, out);
    out += ": ";
    write_value(*members[i], level + 1);
  }
  if (!members.empty()) new_line(level, out);
  out += '}';
}

// Pointers into `object`, valid only while it is alive and unchanged; they let `write_schema` sort
// members without copying them.
std::vector<const json::Member*> members_of(const Value& object) {
  std::vector<const json::Member*> out;
  for (const json::Member& member : object.as_object()) out.push_back(&member);
  return out;
}

// A plain JSON value (a default, an "enum" list): object members by key.
void write_plain(const Value& value, std::size_t level, std::string& out) {
  // Arrays and objects are written with the same line layout as schemas, but their members are
  // never reordered.
  if (value.is_array()) {
    write_list(std::span<const Value>(value.as_array()), level, out,
               [&out](const Value& item, std::size_t l) { write_plain(item, l, out); });
  } else if (value.is_object()) {
    write_members(members_of(value), level, out,
                  [&out](const json::Member& m, std::size_t l) { write_plain(m.second, l, out); });
  } else {
    // Scalars are written by the library's own JSON writer.
    json::write(value, out);
  }
}

// Declared ahead for the mutual recursion with `write_keyword_value`.
void write_schema(const Value& schema, std::size_t level, std::string& out);

// Decides by keyword whether a value is written as schemas, with their keywords ordered, or as a
// plain value.
void write_keyword_value(const json::Member& member, std::size_t level, std::string& out) {
  const auto& [keyword, value] = member;
  auto schema = [&out](const Value& item, std::size_t l) { write_schema(item, l, out); };
  Holds kind = holds(keyword);
  // An "items" array is written as a list of schemas, matching `map_subschemas`.
  if (kind == Holds::schema && value.is_array()) kind = Holds::schemas;
  if (kind == Holds::schemas && value.is_array()) {
    write_list(std::span<const Value>(value.as_array()), level, out, schema);
  } else if (kind == Holds::schema_map && value.is_object()) {
    // A schema map keeps its member names in stored order and writes each value as a schema.
    write_members(members_of(value), level, out,
                  [&schema](const json::Member& m, std::size_t l) { schema(m.second, l); });
  } else if (kind == Holds::schema) {
    write_schema(value, level, out);
  } else if (keyword == "required" && value.is_array()) {
    // Copied because the document being rendered is const.
    json::Array names = value.as_array();
    std::ranges::sort(names, {}, [](const Value& name) -> std::string_view {
      return name.is_string() ? std::string_view(name.as_string()) : std::string_view();
    });
    write_plain(Value(std::move(names)), level, out);
  } else {
    write_plain(value, level, out);
  }
}

void write_schema(const Value& schema, std::size_t level, std::string& out) {
  // A boolean schema is written as the literal `true` or `false`.
  if (!schema.is_object()) {
    write_plain(schema, level, out);
    return;
  }
  std::vector<const json::Member*> members = members_of(schema);
  // Sorted by rank, then name, so "type" precedes "properties" and "$ref" comes after
  // "additionalProperties"; names are unique within an object, so no two members tie.
  std::ranges::sort(members, {}, [](const json::Member* m) {
    return std::pair(keyword_rank(m->first), std::string_view(m->first));
  });
  write_members(members, level, out,
                [&out](const json::Member& m, std::size_t l) { write_keyword_value(m, l, out); });
}

}  // namespace

std::vector<SchemaDocument> generate_schema_documents() {
  // One document per entry of `document_specs`, in that order.
  std::vector<SchemaDocument> out;
  out.reserve(std::size(document_specs));
  for (const DocumentSpec& spec : document_specs) {
    out.push_back({std::string(spec.file_name), generate(spec)});
  }
  return out;
}

std::string render(const Value& document) {
  std::string out;
  write_schema(document, 0, out);
  // The text ends with a newline.
  out += '\n';
  return out;
}

SchemaTexts contract_schema_documents() {
  SchemaTexts out;
  // Renders each generated document and keys its text by file name.
  for (SchemaDocument& document : generate_schema_documents()) {
    out.emplace(std::move(document.file_name), render(document.schema));
  }
  return out;
}

}  // namespace velmar_core::chat

/*
 * Checks the JSON Schema documents that chat generates in two forms: as parsed values from
 * generate_schema_documents and as rendered text from contract_schema_documents. The text must
 * match the golden files byte for byte, come out the same on every call, and follow a fixed
 * layout. The parsed values must hold exactly the definitions their root reaches and the specific
 * member shapes listed here. The helpers document and at find parsed schemas by file name and JSON
 * Pointer, and text_of and lines_of give the rendered text and its lines. The last test drives
 * render directly to pin its keyword order and key sorting.
 */
#include "core/schema.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "tests/cpp/support/json_text.hpp"

namespace {

namespace chat = velmar_core::chat;
namespace json = velmar_platform::json;

// Comes from the VELMAR_GOLDEN_SCHEMA_DIR macro, which must be defined when this file is compiled;
// every entry in that directory is treated as a golden document.
const std::filesystem::path golden_dir = VELMAR_GOLDEN_SCHEMA_DIR;

using velmar_test::parsed;

// Generates every document again on each call and moves the matching schema out of the temporary
// vector. An unknown name records a non-fatal failure and returns a default Value, so the calling
// test goes on and fails on its own comparison.
json::Value document(std::string_view file_name) {
  for (chat::SchemaDocument& d : chat::generate_schema_documents()) {
    if (d.file_name == file_name) return std::move(d.schema);
  }
  ADD_FAILURE() << "no document " << file_name;
  return json::Value();
}

// The schema at a JSON Pointer inside a generated document.
json::Value at(std::string_view file_name, std::string_view pointer) {
  // Kept as a named local because found points into it; the value is copied out before doc goes
  // out of scope.
  const json::Value doc = document(file_name);
  const json::Value* found = doc.pointer(pointer);
  EXPECT_NE(found, nullptr) << file_name << pointer;
  // A pointer that resolves to nothing has already failed the EXPECT above, and yields a default
  // Value so the comparison in the caller also fails without a null dereference.
  return found ? *found : json::Value();
}

// Returns the rendered text as it would be written to disk; an unknown name records a failure and
// returns an empty string, which then fails every content check.
std::string text_of(std::string_view file_name) {
  const chat::SchemaTexts texts = chat::contract_schema_documents();
  const auto it = texts.find(file_name);
  if (it == texts.end()) {
    ADD_FAILURE() << "no document " << file_name;
    return {};
  }
  return it->second;
}

// Views into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // Splits on '\n' without copying: "a\n\nb\n" gives "a", "", "b". A final line feed leaves text
  // empty, so it adds no trailing empty line.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    // When no '\n' is left, end is npos, substr takes the rest and the whole remainder is dropped,
    // which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// Fails on any byte difference, and also when a generated name has no golden file or a golden file
// has no generated document.
TEST(SchemaDocuments, MatchTheGoldenCopies) {
  const chat::SchemaTexts texts = chat::contract_schema_documents();
  std::set<std::string> golden_names;
  for (const auto& entry : std::filesystem::directory_iterator(golden_dir)) {
    golden_names.insert(entry.path().filename().string());
  }
  std::set<std::string> names;
  for (const auto& [name, text] : texts) {
    SCOPED_TRACE(name);
    names.insert(name);
    // Opened in binary mode so line feeds are read exactly as stored, with no platform newline
    // translation.
    std::ifstream file(golden_dir / name, std::ios::binary);
    std::ostringstream golden;
    golden << file.rdbuf();
    // Plain equality in EXPECT_TRUE reports only the renewal hint on failure, not the two whole
    // documents.
    EXPECT_TRUE(golden.str() == text)
        << "the generated document differs from its golden copy; renew the copies with "
           "`schema_samples --write-documents tests/golden/schemas` and review the diff";
  }
  // The set comparison catches stray or missing golden files, which the per-document loop alone
  // cannot see.
  EXPECT_EQ(names, golden_names);
}

TEST(SchemaDocuments, TwoCallsGiveIdenticalBytes) {
  EXPECT_EQ(chat::contract_schema_documents(), chat::contract_schema_documents());
}

// The size floor of 4 is the length of "{\n}\n", the smallest text that can satisfy both the
// prefix and the suffix check, which overlap on its middle line feed.
TEST(SchemaDocuments, EachIsOneObjectEndingInExactlyOneLineFeed) {
  for (const auto& [name, text] : chat::contract_schema_documents()) {
    SCOPED_TRACE(name);
    ASSERT_GE(text.size(), 4U);
    EXPECT_TRUE(text.starts_with("{\n"));
    EXPECT_TRUE(text.ends_with("\n}\n"));
    EXPECT_FALSE(text.ends_with("\n\n"));
    EXPECT_TRUE(name.ends_with(chat::schema_file_suffix));
  }
}

// Each case pairs a document with its root title and the complete list of its definitions, in the
// order generate_schema_documents returns the documents. The names are compared as ordered
// vectors, so the iteration order of the definitions object must equal the alphabetical order
// written here. A document without a definitions member yields an empty list, which is what the
// provider-error case expects.
TEST(SchemaDocuments, DefinitionsHoldExactlyWhatTheRootReaches) {
  struct Case {
    std::string_view file_name;
    std::string_view title;
    std::vector<std::string_view> definitions;
  };
  const Case cases[] = {
      {"policy-document.v1.schema.json",
       "PolicyDocumentV1",
       {"Effect", "EvaluatorSpec", "Metric", "Rule", "Selector"}},
      {"policy-decision.v1.schema.json", "Decision", {"Disposition"}},
      {"usage-event.v1.schema.json",
       "UsageEvent",
       {"Backend", "CacheReadObservation", "CacheReadSource", "CacheReadStatus", "LatencySource",
        "UsageBasis", "UsageCompleteness"}},
      {"chat-request.v1.schema.json",
       "ChatRequestV1",
       {"ChatMessageV1", "ContentPart", "MessageContent", "RequestMetadataV1", "ThinkingV1",
        "ToolCallV1", "ToolChoiceMode", "ToolChoiceV1", "ToolDefinitionV1"}},
      {"chat-response.v1.schema.json",
       "ChatResponseV1",
       {"AssistantOutputV1", "CacheReadObservation", "CacheReadSource", "CacheReadStatus",
        "ContentPart", "FinishReasonV1", "LatencySource", "MessageContent", "ToolCallV1",
        "UsageBasis", "UsageCompleteness", "UsageV2"}},
      {"chat-stream-event.v1.schema.json",
       "ChatStreamEventV1",
       {"CacheReadObservation", "CacheReadSource", "CacheReadStatus", "FinishReasonV1",
        "LatencySource", "ProviderErrorV1", "UsageBasis", "UsageCompleteness", "UsageV2"}},
      {"usage-aggregate.v1.schema.json",
       "UsageAggregateV1",
       {"CacheReadCoverage", "LatencySummary"}},
      {"run-cost-tree.v1.schema.json",
       "RunCostTreeV1",
       {"CacheReadCoverage", "LatencySummary", "RunUsageNodeV1", "UsageAggregateV1"}},
      {"provider-descriptor.v1.schema.json",
       "ProviderDescriptorV1",
       {"EndpointFamilyV1", "ModelDescriptorV1", "ProviderCapabilitiesV1"}},
      {"provider-error.v1.schema.json", "ProviderErrorV1", {}},
      {"usage.v2.schema.json",
       "UsageV2",
       {"CacheReadObservation", "CacheReadSource", "CacheReadStatus", "LatencySource", "UsageBasis",
        "UsageCompleteness"}},
  };
  const std::vector<chat::SchemaDocument> documents = chat::generate_schema_documents();
  // Asserted first so that indexing cases[i] below stays in range.
  ASSERT_EQ(documents.size(), std::size(cases));
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.file_name);
    const json::Value& root = documents[i].schema;
    EXPECT_EQ(documents[i].file_name, c.file_name);  // generation order
    EXPECT_EQ(*root.find("title"), json::Value(c.title));
    EXPECT_EQ(*root.find("$schema"), json::Value("http://json-schema.org/draft-07/schema#"));
    std::vector<std::string_view> names;
    if (const json::Value* definitions = root.find("definitions")) {
      for (const auto& [name, schema] : definitions->as_object()) {
        names.push_back(name);
        // Only the root carries a title; a definition with its own title fails here.
        EXPECT_EQ(schema.find("title"), nullptr) << name;
      }
    }
    EXPECT_EQ(names, c.definitions);
  }
}

// Every "minimum" must be rendered in floating form, such as 0.0 or 1.0, with or without a
// trailing comma. Every "minLength" must be exactly 1.
TEST(SchemaDocuments, NumbersKeepTheirPublishedForm) {
  for (const auto& [name, text] : chat::contract_schema_documents()) {
    SCOPED_TRACE(name);
    for (std::string_view line : lines_of(text)) {
      if (line.find("\"minimum\": ") != std::string_view::npos) {
        EXPECT_TRUE(line.ends_with(".0") || line.ends_with(".0,")) << line;
      }
      if (line.find("\"minLength\": ") != std::string_view::npos) {
        EXPECT_TRUE(line.ends_with("\"minLength\": 1") || line.ends_with("\"minLength\": 1,"))
            << line;
      }
    }
  }
  const std::string u64 = text_of("usage-aggregate.v1.schema.json");
  // Requires "format": "uint64" to be followed directly by "minimum": 0.0 with no trailing comma
  // at six spaces of indent, so minimum is the last keyword of that nested object.
  EXPECT_NE(u64.find("\"format\": \"uint64\",\n      \"minimum\": 0.0\n"), std::string::npos);
}

// Pins the opening lines: $schema, then $id, then title, each with two spaces of indent.
TEST(UsageEventDocument, StartsWithSchemaThenId) {
  const std::string text = text_of("usage-event.v1.schema.json");
  const std::vector<std::string_view> lines = lines_of(text);
  ASSERT_GE(lines.size(), 4U);
  EXPECT_EQ(lines[0], "{");
  EXPECT_EQ(lines[1], R"(  "$schema": "http://json-schema.org/draft-07/schema#",)");
  EXPECT_EQ(lines[2], R"(  "$id": "https://velmar.dev/schemas/usage-event.v1.schema.json",)");
  EXPECT_EQ(lines[3], R"(  "title": "UsageEvent",)");
}

// additionalProperties false appears on the root only; no definition may carry the keyword at all,
// not even true.
TEST(UsageEventDocument, OnlyTheRootRejectsUnknownMembers) {
  const json::Value root = document("usage-event.v1.schema.json");
  EXPECT_EQ(*root.find("additionalProperties"), json::Value(false));
  for (const auto& [name, schema] : root.find("definitions")->as_object()) {
    EXPECT_EQ(schema.find("additionalProperties"), nullptr) << name;
  }
}

// Each block must appear verbatim, with four spaces of indent and a trailing comma, so none of
// these properties may be last in its object. The blocks also fix keyword order (description,
// default, type, format, then minimum, const or minLength). They show that "default": 1 keeps
// integer form while "minimum": 1.0 does not, and that a nullable number renders type as a
// two-line array.
TEST(UsageEventDocument, PatchedMembersInPlace) {
  struct Case {
    std::string_view property;
    std::string_view rendered;
  };
  const Case cases[] = {
      {"attempts",
       R"(    "attempts": {
      "description": "Number of upstream attempts made by the runtime for this logical call.",
      "default": 1,
      "type": "integer",
      "format": "uint32",
      "minimum": 1.0
    },
)"},
      {"gpu_seconds",
       R"(    "gpu_seconds": {
      "description": "Self-hosted backends only: GPU-seconds (the cost basis there).",
      "type": [
        "number",
        "null"
      ],
      "format": "double",
      "minimum": 0.0
    },
)"},
      {"schema_version",
       R"(    "schema_version": {
      "description": "Wire-contract major version. Breaking changes bump this and coordinate consumers.",
      "type": "string",
      "const": "1"
    },
)"},
      {"occurred_at",
       R"(    "occurred_at": {
      "description": "RFC 3339 timestamp of completion (usage finalized).",
      "type": "string",
      "format": "date-time"
    },
)"},
      {"request_id",
       R"(    "request_id": {
      "type": "string",
      "minLength": 1
    },
)"},
      {"provider",
       R"(    "provider": {
      "description": "Neutral provider slug (anthropic, openai, gemini, bedrock, cohere, vllm, ollama, byo…).",
      "type": "string",
      "minLength": 1
    },
)"},
      {"model",
       R"(    "model": {
      "type": "string",
      "minLength": 1
    },
)"},
  };
  const std::string text = text_of("usage-event.v1.schema.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.property);
    EXPECT_NE(text.find(c.rendered), std::string::npos);
  }
}

// A $ref carrying sibling keywords such as default or description is wrapped as allOf:[{$ref}]
// with the siblings kept beside it. A bare $ref stays bare, array items keep a direct $ref, and a
// nullable reference becomes anyOf with a null branch.
TEST(SchemaDocuments, ReferencesWithKeywordsMoveIntoAllOf) {
  struct Case {
    std::string_view file_name;
    std::string_view pointer;
    std::string_view expected;
  };
  const Case cases[] = {
      {"usage.v2.schema.json", "/properties/completeness",
       R"({"default":"unavailable","allOf":[{"$ref":"#/definitions/UsageCompleteness"}]})"},
      {"usage.v2.schema.json", "/properties/basis",
       R"({"description":"Whether these counts were measured or estimated (TD-0013 D5).",
           "default":"provider_reported","allOf":[{"$ref":"#/definitions/UsageBasis"}]})"},
      {"chat-response.v1.schema.json", "/properties/usage", R"({"$ref":"#/definitions/UsageV2"})"},
      {"chat-request.v1.schema.json", "/properties/metadata",
       R"({"default":{},"allOf":[{"$ref":"#/definitions/RequestMetadataV1"}]})"},
      {"provider-descriptor.v1.schema.json", "/properties/capabilities",
       R"({"default":{"audio_input":false,"file_input":false,"parallel_tool_calls":false,
           "prompt_cache_usage":false,"reasoning":false,"streaming":false,
           "structured_output":false,"tools":false,"vision":false},
           "allOf":[{"$ref":"#/definitions/ProviderCapabilitiesV1"}]})"},
      {"policy-document.v1.schema.json", "/definitions/Rule/properties/when",
       R"({"default":{"groups":[],"issuer":null,"models":[],"roles":[],"subjects":[],
           "upstreams":[]},"allOf":[{"$ref":"#/definitions/Selector"}]})"},
      {"run-cost-tree.v1.schema.json", "/definitions/RunUsageNodeV1/properties/children",
       R"({"type":"array","items":{"$ref":"#/definitions/RunUsageNodeV1"}})"},
      {"chat-response.v1.schema.json", "/properties/finish_reason",
       R"({"anyOf":[{"$ref":"#/definitions/FinishReasonV1"},{"type":"null"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file_name) + std::string(c.pointer));
    // Compared as parsed values, so the spacing and line breaks inside the expected raw strings do
    // not matter.
    EXPECT_EQ(at(c.file_name, c.pointer), parsed(c.expected));
  }
}

// The oneOf admits only these source/status pairs: origin_usage with reported, absent or
// malformed; caller_supplied with reported only; explicit_capability with unsupported only.
TEST(SchemaDocuments, CacheReadObservationAdmitsOnlyCoherentPairs) {
  EXPECT_EQ(at("usage.v2.schema.json", "/definitions/CacheReadObservation"), parsed(R"({
    "type": "object",
    "required": ["source", "status"],
    "properties": {
      "source": {"$ref": "#/definitions/CacheReadSource"},
      "status": {"$ref": "#/definitions/CacheReadStatus"}
    },
    "oneOf": [
      {"properties": {"source": {"const": "origin_usage"},
                      "status": {"enum": ["reported", "absent", "malformed"]}}},
      {"properties": {"source": {"const": "caller_supplied"}, "status": {"enum": ["reported"]}}},
      {"properties": {"source": {"const": "explicit_capability"},
                      "status": {"enum": ["unsupported"]}}}
    ]})"));
}

// include_native_response has a description but no default. response_format and tool parameters
// are the boolean schema true, which accepts any value. stop is a nullable array of strings, and
// ToolChoiceV1 and MessageContent are untitled anyOf unions.
TEST(SchemaDocuments, RequestMembersAsPublished) {
  const json::Value include =
      at("chat-request.v1.schema.json", "/properties/include_native_response");
  EXPECT_NE(include.find("description"), nullptr);
  EXPECT_EQ(include.find("default"), nullptr);
  EXPECT_EQ(*include.find("type"), json::Value("boolean"));
  EXPECT_EQ(at("chat-request.v1.schema.json", "/properties/response_format"), json::Value(true));
  EXPECT_EQ(
      at("chat-request.v1.schema.json", "/definitions/ToolDefinitionV1/properties/parameters"),
      json::Value(true));
  EXPECT_EQ(at("chat-request.v1.schema.json", "/properties/stop"),
            parsed(R"({"type":["array","null"],"items":{"type":"string"}})"));
  EXPECT_EQ(at("chat-request.v1.schema.json", "/definitions/ToolChoiceV1"), parsed(R"({"anyOf":[
      {"$ref":"#/definitions/ToolChoiceMode"},
      {"type":"object","required":["name"],"properties":{"name":{"type":"string"}}}]})"));
  EXPECT_EQ(at("chat-request.v1.schema.json", "/definitions/MessageContent"), parsed(R"({"anyOf":[
      {"type":"string"},
      {"type":"array","items":{"$ref":"#/definitions/ContentPart"}}]})"));
}

// In the response_start branch, id accepts a string or null and is absent from required, so an
// event may omit it entirely.
TEST(SchemaDocuments, ResponseStartIdIsNullableAndNotRequired) {
  EXPECT_EQ(at("chat-stream-event.v1.schema.json", "/oneOf/0"), parsed(R"({
    "type": "object",
    "required": ["event", "model"],
    "properties": {
      "event": {"type": "string", "enum": ["response_start"]},
      "id": {"type": ["string", "null"]},
      "model": {"type": "string"}
    }})"));
}

// Pins render's output. Top-level keywords come out as $schema, $id, title, type, oneOf, required,
// properties, additionalProperties, definitions. Inside a property the order is description,
// default, allOf and type, format, minimum. Property names, definition names, default object keys
// and required entries are sorted, so "zeta","alpha" becomes alpha, zeta. enum keeps its order, so
// y stays before x. Empty containers print as {} and [], indent is two spaces, and the text ends
// in one line feed.
TEST(Render, KeywordOrderAndSorting) {
  // Built out of order on purpose: the renderer alone decides the order.
  const json::Value schema = parsed(R"({
    "definitions": {"B": {"type": "string"}, "A": {"$ref": "#/definitions/B"}},
    "properties": {
      "zeta": {"minimum": 0.0, "format": "uint64", "type": "integer"},
      "alpha": {"allOf": [{"$ref": "#/definitions/A"}], "default": {"b": [], "a": {}},
                "description": "d"}
    },
    "required": ["zeta", "alpha"],
    "additionalProperties": false,
    "oneOf": [{"enum": ["y", "x"]}, {"const": "c"}],
    "type": "object",
    "title": "T",
    "$id": "https://example.invalid/t",
    "$schema": "s"
  })");
  EXPECT_EQ(chat::render(schema), R"({
  "$schema": "s",
  "$id": "https://example.invalid/t",
  "title": "T",
  "type": "object",
  "oneOf": [
    {
      "enum": [
        "y",
        "x"
      ]
    },
    {
      "const": "c"
    }
  ],
  "required": [
    "alpha",
    "zeta"
  ],
  "properties": {
    "alpha": {
      "description": "d",
      "default": {
        "a": {},
        "b": []
      },
      "allOf": [
        {
          "$ref": "#/definitions/A"
        }
      ]
    },
    "zeta": {
      "type": "integer",
      "format": "uint64",
      "minimum": 0.0
    }
  },
  "additionalProperties": false,
  "definitions": {
    "A": {
      "$ref": "#/definitions/B"
    },
    "B": {
      "type": "string"
    }
  }
}
)");
}

}  // namespace

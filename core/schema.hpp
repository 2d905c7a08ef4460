// The contract's JSON Schema (draft-07) documents, generated from the contract
// types on every call. Hosts validate what the module writes against them.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace velmar_core::chat {

// Every document's file name ends with this.
inline constexpr std::string_view schema_file_suffix = ".schema.json";
// Where the published documents live; the usage-event document's "$id" is this
// followed by its file name.
inline constexpr std::string_view schema_id_base = "https://velmar.dev/schemas/";

// One generated document before rendering.
struct SchemaDocument {
  std::string file_name;
  velmar_platform::json::Value schema;
  bool operator==(const SchemaDocument&) const = default;
};

// The eleven documents in generation order, each with exactly the definitions
// its root reaches. Pure; does not fail.
[[nodiscard]] std::vector<SchemaDocument> generate_schema_documents();

// The document as published: two-space indentation, schema keywords in their
// fixed order, "properties", "definitions" and "required" sorted by byte order,
// one final line feed.
[[nodiscard]] std::string render(const velmar_platform::json::Value& document);

// File name (with its ".schema.json" ending) to rendered text, for all eleven
// documents. Generated afresh on every call, nothing cached; safe to call from
// any thread.
using SchemaTexts = std::map<std::string, std::string, std::less<>>;
[[nodiscard]] SchemaTexts contract_schema_documents();

}  // namespace velmar_core::chat

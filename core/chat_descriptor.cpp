/*
 * Writes provider and model descriptors as compact JSON. The nine capability flags come from one
 * table of member pointers, so the streaming writer and the generic-Value writer always name and
 * visit the same flags. Model and provider writers go through a RecordWriter, leave out empty
 * lists and maps and absent optionals, and always write capabilities whole, even when every flag
 * is false. The to_json helpers wrap the appending writers around a fresh string.
 */
#include "core/chat_descriptor.hpp"

#include <array>
#include <utility>

namespace velmar_core::chat {

namespace json = velmar_platform::json;

namespace {

// The flags in wire order, shared by both capability writers.
constexpr std::array<std::pair<std::string_view, bool ProviderCapabilitiesV1::*>, 9>
    capability_members{{
        {"streaming", &ProviderCapabilitiesV1::streaming},
        {"tools", &ProviderCapabilitiesV1::tools},
        {"parallel_tool_calls", &ProviderCapabilitiesV1::parallel_tool_calls},
        {"vision", &ProviderCapabilitiesV1::vision},
        {"audio_input", &ProviderCapabilitiesV1::audio_input},
        {"file_input", &ProviderCapabilitiesV1::file_input},
        {"structured_output", &ProviderCapabilitiesV1::structured_output},
        {"reasoning", &ProviderCapabilitiesV1::reasoning},
        {"prompt_cache_usage", &ProviderCapabilitiesV1::prompt_cache_usage},
    }};

// Appends a JSON array of strings, with a comma before every element after the first; {"a","b"}
// gives ["a","b"]. Both callers skip empty lists, so "[]" is never written through them.
void write_texts(const std::vector<std::string>& texts, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    json::write_string(texts[i], out);
  }
  out += ']';
}

}  // namespace

void serialize(const ProviderCapabilitiesV1& capabilities, std::string& out) {
  json::RecordWriter w(out);
  // Each table entry is applied with .* to read that flag, so the table's order fixes the order of
  // the keys in the output.
  for (const auto& [key, member] : capability_members) w.boolean(key, capabilities.*member);
  w.finish();
}

json::Value serialize(const ProviderCapabilitiesV1& capabilities) {
  json::Object members;
  // The same table as the streaming writer, so the two forms never disagree on which flags exist.
  for (const auto& [key, member] : capability_members) {
    members.emplace_back(std::string(key), json::Value(capabilities.*member));
  }
  return json::Value(std::move(members));
}

void serialize(const ModelDescriptorV1& model, std::string& out) {
  json::RecordWriter w(out);
  w.string("id", model.id);
  // w.key writes the member name and hands back the output string, so the nested writer appends
  // the value right after it.
  if (!model.aliases.empty()) write_texts(model.aliases, w.key("aliases"));
  if (model.max_input_tokens) w.u64("max_input_tokens", *model.max_input_tokens);
  if (model.max_output_tokens) w.u64("max_output_tokens", *model.max_output_tokens);
  if (model.default_temperature) w.f64("default_temperature", *model.default_temperature);
  // Unlike the optional members, capabilities are written unconditionally.
  serialize(model.capabilities, w.key("capabilities"));
  if (model.endpoint_url) w.string("endpoint_url", *model.endpoint_url);
  if (!model.extensions.empty()) serialize(model.extensions, w.key("extensions"));
  w.finish();
}

// An empty span gives "[]"; each model is written as a full record by the overload above.
void serialize(std::span<const ModelDescriptorV1> models, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < models.size(); ++i) {
    if (i > 0) out += ',';
    serialize(models[i], out);
  }
  out += ']';
}

void serialize(const ProviderDescriptorV1& provider, std::string& out) {
  json::RecordWriter w(out);
  w.string("schema_version", provider.schema_version);
  w.string("slug", provider.slug);
  if (!provider.aliases.empty()) write_texts(provider.aliases, w.key("aliases"));
  w.string("endpoint_family", name(provider.endpoint_family));
  w.string("base_url", provider.base_url);
  serialize(provider.capabilities, w.key("capabilities"));
  // The models list is omitted when empty rather than written as [].
  if (!provider.models.empty()) serialize(std::span(provider.models), w.key("models"));
  if (!provider.extensions.empty()) serialize(provider.extensions, w.key("extensions"));
  w.finish();
}

// Starts from an empty string, so the result is exactly one document.
std::string to_json(const ProviderDescriptorV1& provider) {
  std::string out;
  serialize(provider, out);
  return out;
}

std::string to_json(std::span<const ModelDescriptorV1> models) {
  std::string out;
  serialize(models, out);
  return out;
}

}  // namespace velmar_core::chat

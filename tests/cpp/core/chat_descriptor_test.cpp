/*
 * Checks the JSON writers for chat descriptors: capabilities, single models, model lists and
 * providers. The string writers emit members in declaration order and always write the full
 * capabilities object, while optional model and provider members are left out when empty. The
 * json::Value overloads give objects that json::to_string prints with keys sorted. Extension maps
 * are written sorted by key in both forms.
 */
#include "core/chat_descriptor.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

namespace chat = velmar_core::chat;
namespace json = velmar_platform::json;

// Every capability flag false, in written order; the model and provider expectations splice it in
// because capabilities is written even when left at its default.
constexpr std::string_view all_false =
    R"({"streaming":false,"tools":false,"parallel_tool_calls":false,"vision":false,)"
    R"("audio_input":false,"file_input":false,"structured_output":false,"reasoning":false,)"
    R"("prompt_cache_usage":false})";

TEST(DescriptorWrite, CapabilitiesAlwaysWhole) {
  std::string out;
  chat::serialize(chat::ProviderCapabilitiesV1{}, out);
  EXPECT_EQ(out, all_false);
  out.clear();
  chat::serialize(chat::ProviderCapabilitiesV1{.streaming = true, .prompt_cache_usage = true}, out);
  EXPECT_EQ(out,
            R"({"streaming":true,"tools":false,"parallel_tool_calls":false,"vision":false,)"
            R"("audio_input":false,"file_input":false,"structured_output":false,"reasoning":false,)"
            R"("prompt_cache_usage":true})");
  // The Value form loses declaration order: to_string prints its nine members sorted by key, with
  // vision true.
  const json::Value vision = chat::serialize(chat::ProviderCapabilitiesV1{.vision = true});
  EXPECT_EQ(json::to_string(vision),
            R"({"audio_input":false,"file_input":false,"parallel_tool_calls":false,)"
            R"("prompt_cache_usage":false,"reasoning":false,"streaming":false,)"
            R"("structured_output":false,"tools":false,"vision":true})");
}

TEST(DescriptorWrite, Models) {
  struct Case {
    const char* name;
    chat::ModelDescriptorV1 model;
    std::string expected;
  };
  // max_input_tokens at the uint64 maximum must come out as its full 20 digits, and a temperature
  // of 1.0 keeps its ".0".
  chat::ModelDescriptorV1 full{
      .id = "m",
      .aliases = {"a", "b"},
      .max_input_tokens = std::numeric_limits<std::uint64_t>::max(),
      .max_output_tokens = 8192,
      .default_temperature = 1.0,
      .capabilities = {},
      .endpoint_url = "https://example.test/v1",
  };
  // Extensions are inserted z first, yet they are written display_name then z, sorted by key.
  full.extensions.emplace("z", json::Value("last"));
  full.extensions.emplace("display_name", json::Value("M"));
  // Unset aliases, max counts, endpoint_url and extensions are omitted. A non-finite temperature
  // is still written, as null, rather than dropped.
  const Case cases[] = {
      {"id_only", {.id = "m"}, R"({"id":"m","capabilities":)" + std::string(all_false) + "}"},
      {"no_max_output",
       {.id = "m", .max_input_tokens = 10, .default_temperature = 0.7},
       R"({"id":"m","max_input_tokens":10,"default_temperature":0.7,"capabilities":)" +
           std::string(all_false) + "}"},
      {"non_finite_temperature",
       {.id = "m", .default_temperature = std::numeric_limits<double>::infinity()},
       R"({"id":"m","default_temperature":null,"capabilities":)" + std::string(all_false) + "}"},
      {"full", full,
       R"({"id":"m","aliases":["a","b"],"max_input_tokens":18446744073709551615,)"
       R"("max_output_tokens":8192,"default_temperature":1.0,"capabilities":)" +
           std::string(all_false) +
           R"(,"endpoint_url":"https://example.test/v1","extensions":{"display_name":"M","z":"last"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    chat::serialize(c.model, out);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(DescriptorWrite, ModelLists) {
  // An empty list gives "[]"; elements are written in order, separated by commas.
  EXPECT_EQ(chat::to_json(std::vector<chat::ModelDescriptorV1>{}), "[]");
  EXPECT_EQ(chat::to_json(std::vector<chat::ModelDescriptorV1>{{.id = "a"}, {.id = "b"}}),
            R"([{"id":"a","capabilities":)" + std::string(all_false) +
                R"(},{"id":"b","capabilities":)" + std::string(all_false) + "}]");
}

TEST(DescriptorWrite, Providers) {
  // schema_version "1" comes first, and the endpoint family uses its snake-case name, so
  // CohereChat becomes cohere_chat. Empty aliases, models and extensions are omitted.
  EXPECT_EQ(chat::to_json(
                chat::ProviderDescriptorV1{.slug = "cohere",
                                           .endpoint_family = chat::EndpointFamilyV1::CohereChat,
                                           .base_url = "https://api.cohere.com"}),
            R"({"schema_version":"1","slug":"cohere","endpoint_family":"cohere_chat",)"
            R"("base_url":"https://api.cohere.com","capabilities":)" +
                std::string(all_false) + "}");
  chat::ProviderDescriptorV1 full{.slug = "p",
                                  .aliases = {"q"},
                                  .endpoint_family = chat::EndpointFamilyV1::HostCallback,
                                  .base_url = "http://127.0.0.1:1",
                                  .models = {{.id = "m"}}};
  full.extensions.emplace("header_options", json::Value::empty_object());
  // Dereferencing the parse result assumes the literal parses. Its keys b then a come out as a, b,
  // so nested extension objects are sorted as well.
  full.extensions.emplace("endpoint_options", *json::parse(R"({"b":"2","a":"1"})"));
  EXPECT_EQ(chat::to_json(full),
            R"({"schema_version":"1","slug":"p","aliases":["q"],"endpoint_family":"host_callback",)"
            R"("base_url":"http://127.0.0.1:1","capabilities":)" +
                std::string(all_false) + R"(,"models":[{"id":"m","capabilities":)" +
                std::string(all_false) +
                R"(}],"extensions":{"endpoint_options":{"a":"1","b":"2"},"header_options":{}}})");
}

}  // namespace

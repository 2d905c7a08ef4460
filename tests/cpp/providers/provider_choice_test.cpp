/*
 * Table tests for provider_choice. parse_headers_json turns an optional JSON string map into a
 * HeaderMap with lower-cased, validated names. choose_provider resolves ProviderArgs into a Choice
 * of constructor, base URL, bearer flag, headers and reported name, or returns an error message.
 * Header cases pin the exact error texts and the size limits. Choice cases pin name folding,
 * aliases, auth-scheme rules, protocols, and which check wins when several fail.
 */
#include "providers/provider_choice.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using velmar_providers::provider_choice::Choice;
using velmar_providers::provider_choice::choose_provider;
using velmar_providers::provider_choice::Constructor;
using velmar_providers::provider_choice::HeaderMap;
using velmar_providers::provider_choice::parse_headers_json;
using velmar_providers::provider_choice::ProviderArgs;

// Error texts are compared verbatim. not_a_map is followed by the JSON reader's own message with
// line and column.
constexpr const char* not_a_map = "headers_json must be a string map: ";
constexpr const char* bad_name = "invalid header name: invalid HTTP header name";
constexpr const char* bad_value = "invalid header value: failed to parse header value";

// want holds either the parsed map, listed in name order, or the exact error text.
struct HeaderCase {
  const char* name;
  std::optional<std::string> json;
  std::expected<HeaderMap, std::string> want;
};

// Names must use token characters only and are folded to lower case; a later value for the same
// folded name replaces the earlier one. Values allow tab, empty strings, C1 controls and non-ASCII
// bytes, but refuse LF, NUL, other C0 controls and DEL. Absent input gives an empty map.
std::vector<HeaderCase> header_cases() {
  using U = std::unexpected<std::string>;
  return {
      {"absent", std::nullopt, HeaderMap{}},
      {"empty_object", "{}", HeaderMap{}},
      {"names_fold_to_lower_case", R"({"X-Velmar-Step-Id":"7"})",
       HeaderMap{{"x-velmar-step-id", "7"}}},
      {"later_value_wins", R"({"a":"1","b":"2","a":"3"})", HeaderMap{{"a", "3"}, {"b", "2"}}},
      {"case_variants_are_one_name", R"({"X-A":"1","x-a":"2"})", HeaderMap{{"x-a", "2"}}},
      {"every_token_mark", R"({"!#$%&'*+-.^_`|~09az":"v"})",
       HeaderMap{{"!#$%&'*+-.^_`|~09az", "v"}}},
      {"tab_and_empty_value", R"({"a":"x\ty","b":""})", HeaderMap{{"a", "x\ty"}, {"b", ""}}},
      {"c1_control_and_non_ascii_pass", "{\"a\":\"\\u0085\xc3\xa9\"}",
       HeaderMap{{"a", "\xc2\x85\xc3\xa9"}}},
      {"array", "[]",
       U(std::string(not_a_map) + "invalid type: sequence, expected a map at line 1 column 2")},
      {"null", "null",
       U(std::string(not_a_map) + "invalid type: null, expected a map at line 1 column 4")},
      {"number_value", R"({"a":5})",
       U(std::string(not_a_map) +
         "invalid type: integer `5`, expected a string at line 1 column 6")},
      {"malformed", R"({"a":)",
       U(std::string(not_a_map) + "EOF while parsing a value at line 1 column 5")},
      {"trailing", R"({} x)", U(std::string(not_a_map) + "trailing characters at line 1 column 4")},
      {"empty_name", R"({"":"v"})", U(bad_name)},
      {"blank_in_name", R"({"a b":"v"})", U(bad_name)},
      {"colon_in_name", R"({"a:":"v"})", U(bad_name)},
      {"non_ascii_name", "{\"\xc3\xa9\":\"v\"}", U(bad_name)},
      {"line_feed_value", R"({"a":"x\ny"})", U(bad_value)},
      {"nul_value", R"({"a":"\u0000"})", U(bad_value)},
      {"unit_separator_value", R"({"a":"\u001f"})", U(bad_value)},
      {"delete_value", R"({"a":"\u007f"})", U(bad_value)},
  };
}

TEST(HeaderMap, Table) {
  for (const auto& c : header_cases()) {
    SCOPED_TRACE(c.name);
    auto got = parse_headers_json(c.json);
    // Successful results are sorted by name before comparing, so only the set of headers is
    // checked, not their order. In any other case the whole expected value is compared, which also
    // catches a success where an error was expected.
    if (got && c.want) {
      HeaderMap sorted = *got;
      std::ranges::sort(sorted, {}, &velmar_platform::http::Header::name);
      EXPECT_EQ(sorted, *c.want);
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// A 65,535-byte name is accepted whole; one byte more is refused with the name error.
TEST(HeaderMap, NameLengthLimits) {
  const std::string longest(65'535, 'a');
  auto ok = parse_headers_json("{\"" + longest + "\":\"v\"}");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->front().name.size(), longest.size());
  EXPECT_EQ(parse_headers_json("{\"" + longest + "a\":\"v\"}"),
            std::unexpected(std::string(bad_name)));
}

TEST(HeaderMap, TooManyNamesAreRefused) {
  // map_of(n) builds {"h0":"v","h1":"v",...} with n distinct names. 32,768 pass and one more is
  // refused.
  auto map_of = [](std::size_t n) {
    std::string json = "{";
    for (std::size_t i = 0; i < n; ++i)
      json += (i ? ",\"h" : "\"h") + std::to_string(i) + "\":\"v\"";
    return json + "}";
  };
  EXPECT_TRUE(parse_headers_json(map_of(32'768)).has_value());
  auto refused = parse_headers_json(map_of(32'769));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), std::string(not_a_map) + "more than 32768 header names");
}

// ---------------------------------------------------------------------------

struct ChoiceCase {
  const char* name;
  ProviderArgs args;
  std::expected<Choice, std::string> want;
};

// Expected Choice, with bearer false and no headers unless given.
Choice made(Constructor c, std::string base_url, std::string reported, bool bearer = false,
            HeaderMap headers = {}) {
  return Choice{c, std::move(base_url), bearer, std::move(headers), std::move(reported)};
}

// Refusal text for any auth_scheme other than "bearer" on a family that is not Anthropic or
// Gemini, Cohere included.
const std::string pre_check_tail =
    " is only valid for the Anthropic or Gemini protocol; other families always authenticate "
    "with 'Authorization: Bearer' (auth_scheme=\"bearer\" is accepted there as a no-op)";

// Provider names are trimmed and case-folded, and aliases map to the family's reported name. A
// native base_url is kept exactly as passed. Anthropic and Gemini trim and fold auth_scheme,
// whereas the other families compare the trimmed value exactly to "bearer", so "Bearer" fails. An
// unknown name given any base_url, even an empty one, becomes openai_compat and reports the name
// as given. Without a base_url it must be in the catalog, whose base URL can differ by model.
std::vector<ChoiceCase> choice_cases() {
  using U = std::unexpected<std::string>;
  // Protocols are trimmed and folded before matching, and blank means chat. codex_responses
  // selects chatgpt_responses. A Responses choice reports the name as given and needs a base_url
  // for any name the catalog does not decide, even claude.
  const std::string protocols =
      "; expected 'chat_completions', 'responses', or 'chatgpt_responses'";
  const std::string schemes = "; expected 'api_key' or 'bearer'";
  const std::string anthropic = "https://api.anthropic.com";
  const std::string gemini = "https://generativelanguage.googleapis.com/v1beta";
  return {
      // Native families: names trimmed and folded; the reported name is the family's.
      {"anthropic_trimmed",
       {.provider = " Anthropic ", .model = "m"},
       made(Constructor::anthropic, anthropic, "anthropic")},
      {"claude_alias",
       {.provider = "claude", .model = "m"},
       made(Constructor::anthropic, anthropic, "anthropic")},
      {"google_reports_gemini",
       {.provider = "google", .model = "m"},
       made(Constructor::gemini, gemini, "gemini")},
      {"cohere",
       {.provider = "Cohere", .model = "m"},
       made(Constructor::cohere, "https://api.cohere.com", "cohere")},
      {"ollama",
       {.provider = "ollama", .model = "m"},
       made(Constructor::ollama, "http://localhost:11434", "ollama")},
      {"native_base_url_as_passed",
       {.provider = "anthropic", .model = "m", .base_url = " http://x/ "},
       made(Constructor::anthropic, " http://x/ ", "anthropic")},
      // Auth schemes.
      {"anthropic_bearer_any_case",
       {.provider = "claude", .model = "m", .auth_scheme = " Bearer "},
       made(Constructor::anthropic, anthropic, "anthropic", true)},
      {"anthropic_api_key",
       {.provider = "claude", .model = "m", .auth_scheme = "API_KEY"},
       made(Constructor::anthropic, anthropic, "anthropic")},
      {"gemini_blank_scheme_uses_key",
       {.provider = "gemini", .model = "m", .auth_scheme = ""},
       made(Constructor::gemini, gemini, "gemini")},
      {"gemini_token_refused",
       {.provider = "gemini", .model = "m", .auth_scheme = " Token "},
       U("unsupported Gemini auth_scheme \"token\"" + schemes)},
      {"anthropic_scheme_refused",
       {.provider = "anthropic", .model = "m", .auth_scheme = "x\ty"},
       U("unsupported Anthropic auth_scheme \"x\\ty\"" + schemes)},
      {"openai_api_key_pre_check",
       {.provider = "openai", .model = "m", .auth_scheme = "api_key"},
       U("auth_scheme \"api_key\"" + pre_check_tail)},
      {"openai_capital_bearer_refused",
       {.provider = "openai", .model = "m", .auth_scheme = "Bearer"},
       U("auth_scheme \"Bearer\"" + pre_check_tail)},
      {"openai_bearer_no_op",
       {.provider = "openai", .model = "m", .auth_scheme = " bearer "},
       made(Constructor::known_openai_compat, "https://api.openai.com/v1", "openai")},
      {"cohere_pre_check",
       {.provider = "cohere", .model = "m", .auth_scheme = "api_key"},
       U("auth_scheme \"api_key\"" + pre_check_tail)},
      // OpenAI-compatible chat.
      {"unknown_name_with_base_url_kept",
       {.provider = "My Proxy", .model = "m", .base_url = ""},
       made(Constructor::openai_compat, "", "My Proxy")},
      {"catalog_alias_canonical_slug",
       {.provider = " KIMI ", .model = "kimi-k2"},
       made(Constructor::known_openai_compat, "https://api.moonshot.cn/v1", "moonshot")},
      {"catalog_model_url",
       {.provider = "moonshot", .model = "kimi-k3-x"},
       made(Constructor::known_openai_compat, "https://api.moonshot.ai/v1", "moonshot")},
      {"unknown_catalog_name",
       {.provider = " Nope ", .model = "m"},
       U("invalid request: unknown catalog provider:  Nope ")},
      // Protocols.
      {"blank_protocol_is_chat",
       {.provider = "ollama", .model = "m", .protocol = "  "},
       made(Constructor::ollama, "http://localhost:11434", "ollama")},
      {"responses_trimmed",
       {.provider = "Claude", .model = "m", .base_url = "http://r", .protocol = " Responses "},
       made(Constructor::openai_responses, "http://r", "Claude")},
      {"codex_profile",
       {.provider = "openai", .model = "m", .protocol = "codex_responses"},
       made(Constructor::chatgpt_responses, "https://api.openai.com/v1", "openai")},
      {"responses_catalog_decides",
       {.provider = "claude", .model = "m", .protocol = "openai_responses"},
       U("Responses protocol requires base_url for an unknown provider")},
      {"protocol_refused",
       {.provider = "openai", .model = "m", .protocol = " Chat "},
       U("unsupported protocol \"chat\"" + protocols)},
      // Headers.
      {"headers_read",
       {.provider = "x", .model = "m", .base_url = "u", .headers_json = R"({"X-A":"1"})"},
       made(Constructor::openai_compat, "u", "x", false, {{"x-a", "1"}})},
      // The order of the checks when several fail.
      {"protocol_before_auth",
       {.provider = "openai", .model = "m", .auth_scheme = "api_key", .protocol = "chat"},
       U("unsupported protocol \"chat\"" + protocols)},
      {"auth_before_headers",
       {.provider = "openai", .model = "m", .headers_json = "[]", .auth_scheme = "api_key"},
       U("auth_scheme \"api_key\"" + pre_check_tail)},
      {"family_scheme_before_headers",
       {.provider = "gemini", .model = "m", .headers_json = "[]", .auth_scheme = "token"},
       U("unsupported Gemini auth_scheme \"token\"" + schemes)},
      {"unknown_responses_before_headers",
       {.provider = "nope", .model = "m", .headers_json = "[]", .protocol = "responses"},
       U("Responses protocol requires base_url for an unknown provider")},
      {"headers_before_unknown_catalog",
       {.provider = "nope", .model = "m", .headers_json = R"({"a b":"1"})"},
       U(bad_name)},
  };
}

// When several checks fail, the first in this order wins: protocol, the bearer pre-check, the
// family's scheme, the Responses base_url rule, headers, and last the catalog lookup.
TEST(ProviderChoice, Table) {
  for (const auto& c : choice_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_provider(c.args), c.want);
  }
}

}  // namespace

/*
 * The per-family table and its lookups: one constant row per TransportKind, each holding the
 * family's names, defaults, wire settings and two maker functions that build its transport and its
 * codec. The table is indexed by the enum's numeric code, and two compile-time checks hold it to
 * that order and size, so of() can index it directly and all() can hand it out as a span. named()
 * scans the rows in order, matching a name against each slug and its aliases. Families that need
 * only the shared constructor arguments reuse the template makers; the rest use lambdas that set
 * extra flags.
 */
#include "providers/family.hpp"

#include <iterator>
#include <cstddef>
#include <utility>

#include "providers/anthropic.hpp"
#include "providers/anthropic_typed.hpp"
#include "providers/catalog.hpp"
#include "providers/cohere.hpp"
#include "providers/cohere_typed.hpp"
#include "providers/gemini.hpp"
#include "providers/gemini_typed.hpp"
#include "providers/local.hpp"
#include "providers/ollama_typed.hpp"
#include "providers/openai.hpp"
#include "providers/openai_responses.hpp"
#include "providers/openai_responses_typed.hpp"
#include "providers/openai_typed.hpp"

namespace velmar_providers::family {
namespace {

namespace chat = velmar_core::chat;
using velmar_core::usage::UsageFamily;
using Config = ProviderTransportConfig;
using TransportPtr = std::shared_ptr<transport::HttpTransport>;
using CodecPtr = std::shared_ptr<const typed::ChatProvider>;
using Inner = std::shared_ptr<const Provider>;

// A transport made from base URL and key.
template <typename Transport>
TransportPtr keyed(const Config& c) {
  // Passes the config's base URL and key straight to the transport's two-argument constructor.
  return std::make_shared<Transport>(c.base_url, c.api_key);
}

// A transport made from base URL and key whose key travels as a bearer token
// when the config's `bearer` flag says so.
template <typename Transport, bool Config::*bearer>
TransportPtr keyed_or_bearer(const Config& c) {
  // The member pointer in the template argument picks which config flag this family reads; it is
  // the same member the row records as its bearer_flag.
  auto made = std::make_shared<Transport>(c.base_url, c.api_key);
  made->set_use_bearer(c.*bearer);
  return made;
}

// A codec made from the transport alone.
template <typename Codec>
CodecPtr codec_over(const Config&, Inner transport) {
  // The config is unused: these codecs take only the decorated transport.
  return std::make_shared<const Codec>(std::move(transport));
}

// These arrays are constexpr objects at namespace scope, so the spans that rows hold over them
// stay valid for the whole process.
constexpr std::string_view anthropic_aliases[] = {"claude"};
constexpr std::string_view gemini_aliases[] = {"google"};

// One row per family, in the order of TransportKind.
constexpr Row rows[] = {
    {.kind = TransportKind::OpenAiCompat,
     .endpoint_family = chat::EndpointFamilyV1::OpenAiChatCompletions,
     .wire = {.usage_family = UsageFamily::OpenAiChat,
              .sniffer = &openai::sniff_usage_line,
              .track_done_marker = true},
     .make_transport = [](const Config& c) -> TransportPtr {
       // This row has no slug, so the transport and codec take the slug the caller put in the
       // config.
       return std::make_shared<openai::OpenAiCompat>(c.slug, c.base_url, c.api_key);
     },
     .make_codec = [](const Config& c, Inner transport) -> CodecPtr {
       return std::make_shared<const typed::TypedOpenAiCompat>(c.slug, std::move(transport));
     }},
    {.kind = TransportKind::OpenAiResponses,
     .endpoint_family = chat::EndpointFamilyV1::OpenAiResponses,
     .wire = {.usage_family = UsageFamily::OpenAiResponses,
              .sniffer = &openai_responses::sniff_responses_usage_line},
     .make_transport = [](const Config& c) -> TransportPtr {
       auto made =
           std::make_shared<openai_responses::OpenAiResponses>(c.slug, c.base_url, c.api_key);
       // The codex flag is set on both the transport and the codec, so the two always agree on the
       // profile.
       made->set_chatgpt_codex(c.codex_profile);
       return made;
     },
     .make_codec = [](const Config& c, Inner transport) -> CodecPtr {
       using openai_responses_typed::ResponsesProfile;
       return std::make_shared<const openai_responses_typed::TypedOpenAiResponses>(
           c.slug, std::move(transport),
           c.codex_profile ? ResponsesProfile::ChatGptCodex : ResponsesProfile::Standard);
     }},
    {.kind = TransportKind::Anthropic,
     .slug = "anthropic",
     .aliases = anthropic_aliases,
     .label = "Anthropic",
     .base_url = catalog::anthropic_base_url,
     .endpoint_family = chat::EndpointFamilyV1::AnthropicMessages,
     .capabilities = catalog::anthropic_capabilities,
     .wire = {.usage_family = UsageFamily::Anthropic,
              .sniffer = &anthropic::sniff_usage_line,
              .request_id_header = "anthropic-request-id"},
     .bearer_flag = &Config::anthropic_bearer,
     .make_transport = &keyed_or_bearer<anthropic::Anthropic, &Config::anthropic_bearer>,
     .make_codec = &codec_over<anthropic_typed::TypedAnthropic>},
    {.kind = TransportKind::Cohere,
     .slug = "cohere",
     .label = "Cohere",
     .base_url = catalog::cohere_base_url,
     .endpoint_family = chat::EndpointFamilyV1::CohereChat,
     .capabilities = catalog::cohere_capabilities,
     .wire = {.usage_family = UsageFamily::Cohere, .sniffer = &cohere::sniff_usage_line},
     .make_transport = &keyed<cohere::Cohere>,
     .make_codec = &codec_over<cohere_typed::TypedCohere>},
    {.kind = TransportKind::Gemini,
     .slug = "gemini",
     .aliases = gemini_aliases,
     .label = "Gemini",
     .base_url = catalog::gemini_base_url,
     .endpoint_family = chat::EndpointFamilyV1::GeminiGenerateContent,
     .capabilities = catalog::gemini_capabilities,
     .wire = {.usage_family = UsageFamily::Gemini, .sniffer = &gemini::sniff_usage_line},
     .bearer_flag = &Config::gemini_bearer,
     .make_transport = &keyed_or_bearer<gemini::Gemini, &Config::gemini_bearer>,
     .make_codec = &codec_over<gemini_typed::TypedGemini>},
    {.kind = TransportKind::Ollama,
     .slug = "ollama",
     .label = "Ollama",
     .base_url = catalog::ollama_base_url,
     .endpoint_family = chat::EndpointFamilyV1::OllamaChat,
     .capabilities = catalog::ollama_capabilities,
     .wire = {.usage_family = UsageFamily::Ollama, .sniffer = &local::sniff_usage_line},
     // A local server usually wants no credential: an empty key sends none.
     .make_transport = [](const Config& c) -> TransportPtr {
       // Only the base URL goes to the constructor; the key is applied separately.
       auto made = std::make_shared<local::Ollama>(c.base_url);
       if (!c.api_key.empty()) made->set_api_key(c.api_key);
       return made;
     },
     .make_codec = &codec_over<ollama_typed::TypedOllama>},
};

// Checks that each row's code equals its position: Cohere's code 3 must be rows[3].
constexpr bool in_kind_order() {
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    if (std::to_underlying(rows[i].kind) != i) return false;
  }
  return true;
}
static_assert(in_kind_order(), "a row sits at its TransportKind code");
// With six enumerators coded 0 to 5, the table must hold exactly 6 rows. Together with the order
// check, every declared kind maps to its own row.
static_assert(std::size(rows) == std::to_underlying(TransportKind::Ollama) + 1,
              "every TransportKind has a row");

}  // namespace

// Indexes by the enum's numeric code, so the argument must be a declared enumerator.
const Row& of(TransportKind kind) noexcept {
  return rows[std::to_underlying(kind)];
}

std::span<const Row> all() noexcept {
  return rows;
}

// Rows without a slug are skipped, so neither OpenAI kind is ever found, not even by an empty
// name. Matching is exact and case-sensitive: "claude" finds Anthropic, but "Claude" returns
// nullptr.
const Row* named(std::string_view name) noexcept {
  for (const Row& row : rows) {
    if (row.slug.empty()) continue;
    if (row.slug == name) return &row;
    for (std::string_view alias : row.aliases) {
      if (alias == name) return &row;
    }
  }
  return nullptr;
}

}  // namespace velmar_providers::family

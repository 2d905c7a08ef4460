/*
 * Defines the module-level Python functions of velmar_gateway and the usage helpers they share.
 * Each exported function follows one pattern: args::parse checks the call against a Signature and
 * fills `given`, the convert readers turn the objects into views, core or catalog code computes
 * the answer, and a convert builder makes the returned object. Any failure returns nullptr with an
 * exception set. parse_for and usage_dict serve parse_usage, observation_to_pydict writes the
 * two-key observation dict, and observation_from_pyobj reads that same shape back.
 * module_functions exposes the method table that registers the functions.
 */
#include "gateway/functions.hpp"

#include <array>
#include <string>

#include "core/chat_descriptor.hpp"
#include "core/contract.hpp"
#include "core/schema.hpp"
#include "gateway/args.hpp"
#include "gateway/convert.hpp"
#include "providers/catalog.hpp"

namespace velmar_gateway::functions {
namespace {

namespace usage = velmar_core::usage;
namespace cache_read = velmar_core::cache_read;
namespace json = velmar_platform::json;
namespace chat = velmar_core::chat;
namespace catalog = velmar_providers::catalog;
using convert::Key;

// A signature with an empty parameter list, used by the functions that take no arguments;
// `qualname` is the name it carries.
constexpr args::Signature no_params(const char* qualname) {
  return args::Signature{qualname, false, {}, 0};
}

// Shared body of two exported functions: both names return the same chat_contract_version string
// and differ only in the qualname their signature carries.
PyObject* contract_version(PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames,
                           const char* qualname) {
  if (!args::parse(no_params(qualname), argv, nargs, kwnames, nullptr)) return nullptr;
  return convert::str(velmar_core::contract::chat_contract_version).release();
}

PyObject* wire_contract_version(PyObject*, PyObject* const* argv, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return contract_version(argv, nargs, kwnames, "wire_contract_version");
}

PyObject* chat_contract_version(PyObject*, PyObject* const* argv, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return contract_version(argv, nargs, kwnames, "chat_contract_version");
}

PyObject* chat_contract_minor(PyObject*, PyObject* const* argv, Py_ssize_t nargs,
                              PyObject* kwnames) {
  if (!args::parse(no_params("chat_contract_minor"), argv, nargs, kwnames, nullptr)) {
    return nullptr;
  }
  return convert::u64(velmar_core::contract::chat_contract_minor).release();
}

using convert::set_item;

// Builds the result of parse_usage; on any failed creation or insertion the partly filled dict is
// dropped and an empty PyRef is returned with the exception set.
PyRef usage_dict(const usage::ParsedUsage& u) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return dict;
  PyObject* d = dict.get();
  if (!set_item(d, Key::tokens_in, convert::u64(u.tokens_in)) ||
      !set_item(d, Key::tokens_out, convert::u64(u.tokens_out)) ||
      !set_item(d, Key::cache_creation_tokens, convert::u64(u.cache_creation_tokens)) ||
      !set_item(d, Key::cache_read_tokens, convert::u64(u.cache_read_tokens))) {
    return PyRef();
  }
  // The cache_read_observation key is written only when coherent accepts the observation; every
  // other key is always written, with None standing for an absent optional value.
  if (const auto o = cache_read::coherent(u.cache_read_observation)) {
    if (!set_item(d, Key::cache_read_observation, observation_to_pydict(*o))) return PyRef();
  }
  if (!set_item(d, Key::reasoning_tokens, convert::u64(u.reasoning_tokens)) ||
      !set_item(d, Key::reasoning_included, convert::optional_bool(u.reasoning_included)) ||
      !set_item(d, Key::duration_ms, convert::optional_u64(u.duration_ms)) ||
      !set_item(d, Key::time_to_first_token_ms,
                convert::optional_u64(u.time_to_first_token_ms))) {
    return PyRef();
  }
  return dict;
}

constexpr const char* parse_usage_params[] = {"provider", "response_json"};
constexpr args::Signature parse_usage_sig{"parse_usage", false, parse_usage_params, 2};

PyObject* parse_usage(PyObject*, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* given[2];
  if (!args::parse(parse_usage_sig, argv, nargs, kwnames, given)) return nullptr;
  std::string_view provider;
  std::string_view body_text;
  if (!convert::to_utf8(given[0], "provider", provider) ||
      !convert::to_utf8(given[1], "response_json", body_text)) {
    return nullptr;
  }
  const auto parsed = parse_for(provider, body_text);
  // A nullopt from parse_for already carries its ValueError.
  if (!parsed) return nullptr;
  return usage_dict(*parsed).release();
}

void raise_unknown_provider(PyObject* given) {
  // The message formats the object as passed (%U), not its converted view; if formatting fails,
  // that failure is the exception left set.
  PyRef message = PyRef::steal(PyUnicode_FromFormat("unknown provider: %U", given));
  if (message) PyErr_SetObject(PyExc_KeyError, message.get());
}

constexpr const char* provider_spec_params[] = {"provider", "model"};
constexpr args::Signature provider_spec_sig{"provider_spec", false, provider_spec_params, 1};

PyObject* provider_spec(PyObject*, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* given[2];
  if (!args::parse(provider_spec_sig, argv, nargs, kwnames, given)) return nullptr;
  std::string_view provider;
  std::optional<std::string_view> model;
  // given[1] may be nullptr when `model` is omitted; to_optional_utf8 turns that, like None, into
  // an empty optional.
  if (!convert::to_utf8(given[0], "provider", provider) ||
      !convert::to_optional_utf8(given[1], "model", model)) {
    return nullptr;
  }
  const catalog::OpenAiCompatProviderSpec* row = catalog::resolve_openai_compat_provider(provider);
  if (row == nullptr) {
    raise_unknown_provider(given[0]);
    return nullptr;
  }
  PyRef aliases = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(row->aliases.size())));
  if (!aliases) return nullptr;
  // PyList_SetItem takes over the alias reference, hence release(); if a later alias fails, the
  // list with its unfilled slots is dropped and the error stays set.
  for (std::size_t i = 0; i < row->aliases.size(); ++i) {
    PyRef alias = convert::str(row->aliases[i]);
    if (!alias) return nullptr;
    PyList_SetItem(aliases.get(), static_cast<Py_ssize_t>(i), alias.release());
  }
  // With a model, the catalog chooses the base URL for that model; without one, the provider's own
  // base_url applies.
  const std::string_view base_url =
      model ? catalog::base_url_for_model(*row, *model) : row->base_url;
  PyRef dict = PyRef::steal(PyDict_New());
  // A single condition covers the dict creation and all three insertions, including a str creation
  // that returned null.
  if (!dict || !set_item(dict.get(), Key::slug, convert::str(row->slug)) ||
      !set_item(dict.get(), Key::aliases, std::move(aliases)) ||
      !set_item(dict.get(), Key::base_url, convert::str(base_url))) {
    return nullptr;
  }
  return dict.release();
}

constexpr const char* provider_params[] = {"provider"};
constexpr args::Signature descriptor_sig{"provider_descriptor_json", false, provider_params, 1};
constexpr args::Signature models_sig{"provider_models_json", false, provider_params, 1};

// The descriptor of `given[0]`, or nothing with KeyError set.
std::optional<chat::ProviderDescriptorV1> descriptor_for(const args::Signature& sig,
                                                         PyObject* const* argv, Py_ssize_t nargs,
                                                         PyObject* kwnames) {
  PyObject* given[1];
  // Besides the catalog's KeyError, a nullopt here can also come from a failed parse or a failed
  // str conversion, each with its own exception set.
  if (!args::parse(sig, argv, nargs, kwnames, given)) return std::nullopt;
  std::string_view provider;
  if (!convert::to_utf8(given[0], "provider", provider)) return std::nullopt;
  std::optional<chat::ProviderDescriptorV1> descriptor = catalog::provider_descriptor(provider);
  if (!descriptor) raise_unknown_provider(given[0]);
  return descriptor;
}

PyObject* provider_descriptor_json(PyObject*, PyObject* const* argv, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  const auto descriptor = descriptor_for(descriptor_sig, argv, nargs, kwnames);
  if (!descriptor) return nullptr;
  std::string out;
  out.reserve(128);
  // The whole descriptor is serialized here; provider_models_json below serializes only its
  // models.
  chat::serialize(*descriptor, out);
  return convert::str(out).release();
}

PyObject* provider_models_json(PyObject*, PyObject* const* argv, Py_ssize_t nargs,
                               PyObject* kwnames) {
  const auto descriptor = descriptor_for(models_sig, argv, nargs, kwnames);
  if (!descriptor) return nullptr;
  std::string out;
  out.reserve(128);
  // A span over the models vector is serialized, which gives a JSON list rather than the
  // descriptor object.
  chat::serialize(std::span<const chat::ModelDescriptorV1>(descriptor->models), out);
  return convert::str(out).release();
}

constexpr const char* schema_params[] = {"name"};
constexpr args::Signature schema_sig{"chat_contract_schema_json", false, schema_params, 1};

PyObject* chat_contract_schema_json(PyObject*, PyObject* const* argv, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  PyObject* given[1];
  if (!args::parse(schema_sig, argv, nargs, kwnames, given)) return nullptr;
  std::string_view name;
  if (!convert::to_utf8(given[0], "name", name)) return nullptr;
  std::string key(name);
  // The suffix is appended only when missing, so a name X and X.schema.json find the same
  // document; otherwise the lookup is exact.
  if (!name.ends_with(chat::schema_file_suffix)) key += chat::schema_file_suffix;
  const chat::SchemaTexts documents = chat::contract_schema_documents();
  const auto found = documents.find(key);
  if (found == documents.end()) {
    // The KeyError shows the name as passed, not the suffixed key that was looked up.
    PyRef message =
        PyRef::steal(PyUnicode_FromFormat("unknown chat contract schema: %U", given[0]));
    if (message) PyErr_SetObject(PyExc_KeyError, message.get());
    return nullptr;
  }
  return convert::str(found->second).release();
}

// Each docstring starts with "name(params)\n--\n\n", the form from which CPython derives the
// function's __text_signature__; the table is handed out through module_functions.
PyMethodDef function_defs[] = {
    {"wire_contract_version", args::fastcall<wire_contract_version>(), args::fastcall_flags,
     "wire_contract_version()\n--\n\n"
     "Usage-event wire-contract major version that this build targets."},
    {"chat_contract_version", args::fastcall<chat_contract_version>(), args::fastcall_flags,
     "chat_contract_version()\n--\n\n"
     "Major version of the neutral chat contract (ChatRequestV1, ChatStreamEventV1) that this "
     "build targets. Today equal to the wire-contract version; exported separately so that a "
     "later split cannot silently break consumers that check the chat contract."},
    {"chat_contract_minor", args::fastcall<chat_contract_minor>(), args::fastcall_flags,
     "chat_contract_minor()\n--\n\n"
     "Additive growth counter within chat contract version 1. Consumers feature-detect it (a "
     "binding without it reads as minor 0) and trust newer additive fields only from a minimum "
     "minor on."},
    {"parse_usage", args::fastcall<parse_usage>(), args::fastcall_flags,
     "parse_usage(provider, response_json)\n--\n\n"
     "Parse a provider response body (JSON text) into the neutral token breakdown; `provider` "
     "selects the parser."},
    {"provider_spec", args::fastcall<provider_spec>(), args::fastcall_flags,
     "provider_spec(provider, model=None)\n--\n\n"
     "Return the Velmar-owned wire facts (slug, aliases, base_url) of a known OpenAI-compatible "
     "provider."},
    {"provider_descriptor_json", args::fastcall<provider_descriptor_json>(), args::fastcall_flags,
     "provider_descriptor_json(provider)\n--\n\n"
     "Return the versioned typed descriptor of a known provider as JSON."},
    {"provider_models_json", args::fastcall<provider_models_json>(), args::fastcall_flags,
     "provider_models_json(provider)\n--\n\n"
     "Return the curated model descriptors of a known provider as a JSON list; facts only "
     "(identifier, context window, maximum output, capabilities), no pricing."},
    {"chat_contract_schema_json", args::fastcall<chat_contract_schema_json>(), args::fastcall_flags,
     "chat_contract_schema_json(name)\n--\n\n"
     "Return one chat-contract JSON Schema document, looked up by its file name with or without "
     "the \".schema.json\" ending."},
};

}  // namespace

std::span<PyMethodDef> module_functions() { return function_defs; }

// Maps a provider name to its usage parser family by exact, case-sensitive match. Any name not
// listed falls back to OpenAiChat, so parse_usage raises no error for an unknown provider. For
// example, "responses" and "openai_responses" both give OpenAiResponses, while "openai" gives
// OpenAiChat.
usage::UsageFamily family_for(std::string_view provider) {
  struct Entry {
    std::string_view name;
    usage::UsageFamily family;
  };
  static constexpr Entry table[] = {
      {"openai_responses", usage::UsageFamily::OpenAiResponses},
      {"responses", usage::UsageFamily::OpenAiResponses},
      {"anthropic", usage::UsageFamily::Anthropic},
      {"gemini", usage::UsageFamily::Gemini},
      {"cohere", usage::UsageFamily::Cohere},
      {"ollama", usage::UsageFamily::Ollama},
      {"bedrock", usage::UsageFamily::Bedrock},
  };
  for (const Entry& e : table) {
    if (e.name == provider) return e.family;
  }
  return usage::UsageFamily::OpenAiChat;
}

std::optional<usage::ParsedUsage> parse_for(std::string_view provider,
                                            std::string_view response_json) {
  const usage::UsageFamily family = family_for(provider);
  // Only the members that usage::body_members lists for the family are parsed, and the replace
  // Unicode mode is passed to the parser.
  auto body =
      json::parse_members(response_json, usage::body_members(family), json::Unicode::replace);
  if (!body) {
    // A parse failure becomes a ValueError carrying the parser's own error text.
    std::string message = "response_json is not valid JSON: ";
    message += body.error().text();
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return std::nullopt;
  }
  usage::ObservedUsage observed = usage::observe_usage(family, *body);
  // A body without usable usage still yields a result: a default-constructed ParsedUsage. The
  // observation is attached whether or not usage was found.
  usage::ParsedUsage result = observed.usage.value_or(usage::ParsedUsage{});
  result.cache_read_observation = observed.observation;
  return result;
}

// Produces a dict with the keys status and source, each holding the name of an enum value;
// observation_from_pyobj reads this same shape back.
PyRef observation_to_pydict(const cache_read::CacheReadObservation& o) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return dict;
  if (!set_item(dict.get(), Key::status, convert::str(cache_read::name(o.status))) ||
      !set_item(dict.get(), Key::source, convert::str(cache_read::name(o.source)))) {
    return PyRef();
  }
  return dict;
}

std::optional<cache_read::CacheReadObservation> observation_from_pyobj(PyObject* object) {
  // Reads one key through PyObject_GetItem, so any mapping is accepted. A missing key, a value
  // that is not a str or a failed UTF-8 conversion yields nothing; any exception this leaves is
  // removed by the PyErr_Clear at the end.
  auto text_item = [&](Key key) -> std::optional<std::string> {
    PyObject* name = convert::key(key);
    if (name == nullptr) return std::nullopt;
    PyRef item = PyRef::steal(PyObject_GetItem(object, name));
    if (!item || !PyUnicode_Check(item.get())) return std::nullopt;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(item.get(), &size);
    if (data == nullptr) return std::nullopt;
    return std::string(data, static_cast<std::size_t>(size));
  };
  std::optional<cache_read::CacheReadObservation> result;
  if (object != nullptr) {
    const auto status = text_item(Key::status);
    // Source is looked up only when status was found.
    const auto source = status ? text_item(Key::source) : std::nullopt;
    if (status && source) {
      // The two strings are rebuilt as a JSON array [status, source] so that read_observation
      // decides whether they are valid; coherent then filters what it reads.
      json::Value pair(json::Array{json::Value(*status), json::Value(*source)});
      if (auto read = cache_read::read_observation(pair)) result = cache_read::coherent(*read);
    }
  }
  // Every lookup error is swallowed, so nullopt means the observation was absent or unusable,
  // never a raised error. This also clears any exception that was already pending when the call
  // began.
  PyErr_Clear();
  return result;
}

}  // namespace velmar_gateway::functions

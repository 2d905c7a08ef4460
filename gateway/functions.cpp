#include "gateway/functions.hpp"

#include <array>
#include <string>

#include "core/contract.hpp"
#include "gateway/args.hpp"
#include "gateway/convert.hpp"

namespace velmar_gateway::functions {
namespace {

namespace usage = velmar_core::usage;
namespace cache_read = velmar_core::cache_read;
namespace json = velmar_platform::json;
using convert::Key;

constexpr args::Signature no_params(const char* qualname) {
  return args::Signature{qualname, false, {}, 0};
}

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
  auto body = json::parse(body_text);
  if (!body) {
    const std::string message = "response_json is not valid JSON: " + body.error().text();
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return nullptr;
  }
  return usage_dict(parse_for(provider, *body)).release();
}

template <auto fn>
PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

constexpr int fastcall_flags = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef function_defs[] = {
    {"wire_contract_version", fastcall<wire_contract_version>(), fastcall_flags,
     "wire_contract_version()\n--\n\n"
     "Usage-event wire-contract major version that this build targets."},
    {"chat_contract_version", fastcall<chat_contract_version>(), fastcall_flags,
     "chat_contract_version()\n--\n\n"
     "Major version of the neutral chat contract (ChatRequestV1, ChatStreamEventV1) that this "
     "build targets. Today equal to the wire-contract version; exported separately so that a "
     "later split cannot silently break consumers that check the chat contract."},
    {"chat_contract_minor", fastcall<chat_contract_minor>(), fastcall_flags,
     "chat_contract_minor()\n--\n\n"
     "Additive growth counter within chat contract version 1. Consumers feature-detect it (a "
     "binding without it reads as minor 0) and trust newer additive fields only from a minimum "
     "minor on."},
    {"parse_usage", fastcall<parse_usage>(), fastcall_flags,
     "parse_usage(provider, response_json)\n--\n\n"
     "Parse a provider response body (JSON text) into the neutral token breakdown; `provider` "
     "selects the parser."},
};

}  // namespace

std::span<PyMethodDef> module_functions() { return function_defs; }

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

usage::ParsedUsage parse_for(std::string_view provider, const json::Value& body) {
  usage::ObservedUsage observed = usage::observe_usage(family_for(provider), body);
  usage::ParsedUsage result = observed.usage.value_or(usage::ParsedUsage{});
  result.cache_read_observation = observed.observation;
  return result;
}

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
    const auto source = status ? text_item(Key::source) : std::nullopt;
    if (status && source) {
      json::Value pair(json::Array{json::Value(*status), json::Value(*source)});
      if (auto read = cache_read::read_observation(pair)) result = cache_read::coherent(*read);
    }
  }
  PyErr_Clear();
  return result;
}

}  // namespace velmar_gateway::functions

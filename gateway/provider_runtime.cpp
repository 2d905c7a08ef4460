/*
 * Exposes the ProviderRuntime class, whose three methods turn Python arguments into a
 * TypedProvider handle. Each method reads its arguments against one signature table, converts them
 * to strings and settings, and stops at the first conversion that fails, with that exception
 * already set. openai_compat and openai_responses parse the header map themselves and pass the
 * endpoint straight through, while provider lets choose_provider decide family and endpoint before
 * building. A refusal of the headers, the choice or the build surfaces as ValueError.
 */
#include "gateway/provider_runtime.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "gateway/args.hpp"
#include "gateway/convert.hpp"
#include "gateway/heap_type.hpp"
#include "gateway/typed_provider.hpp"
#include "providers/provider_choice.hpp"
#include "providers/runtime.hpp"

namespace velmar_gateway::provider_runtime {
namespace {

namespace provider_choice = velmar_providers::provider_choice;
using velmar_providers::typed::HandleResult;
using velmar_providers::typed::HandleSettings;
using velmar_providers::typed::ProviderRuntime;

// Instances carry nothing beyond the object header, so the handles they create are not stored on
// the runtime object.
struct RuntimeObject {
  PyObject_HEAD
};

// Converts the three tuning arguments in order and stops at the first failure, so a bad
// timeout_secs is reported before max_retries is looked at.
bool read_settings(PyObject* timeout, PyObject* idle, PyObject* retries, HandleSettings& out) {
  return convert::to_optional_f64(timeout, "timeout_secs", out.timeout_secs) &&
         convert::to_optional_f64(idle, "stream_idle_timeout_secs", out.stream_idle_timeout_secs) &&
         convert::to_optional_u32(retries, "max_retries", out.max_retries);
}

// Returns nullptr so that callers can raise and return in one statement.
PyObject* raise_value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return nullptr;
}

// A built handle as a new TypedProvider; a refused one as ValueError with the
// error's display text.
PyObject* wrap(HandleResult handle, std::string name) {
  if (!handle) return raise_value_error(handle.error().display());
  return typed_provider::wrap(std::move(*handle), std::move(name));
}

// `openai_compat` and `openai_responses`: the slug and the endpoint exactly as passed.
template <bool responses>
PyObject* explicit_endpoint(PyObject*, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
  // The third name depends on the flavour, so keyword calls and argument errors say bearer_token
  // for Responses and api_key otherwise.
  static constexpr const char* params[] = {"provider",
                                           "base_url",
                                           responses ? "bearer_token" : "api_key",
                                           "timeout_secs",
                                           "stream_idle_timeout_secs",
                                           "max_retries",
                                           "headers_json"};
  static constexpr args::Signature sig{
      responses ? "ProviderRuntime.openai_responses" : "ProviderRuntime.openai_compat", true,
      params, 3};
  PyObject* given[7];
  if (!args::parse(sig, argv, nargs, kwnames, given)) return nullptr;
  std::string_view provider, base_url, key;
  std::optional<std::string_view> headers_json;
  HandleSettings settings;
  if (!convert::to_utf8(given[0], "provider", provider) ||
      !convert::to_utf8(given[1], "base_url", base_url) ||
      !convert::to_utf8(given[2], params[2], key) ||
      !read_settings(given[3], given[4], given[5], settings) ||
      !convert::to_optional_utf8(given[6], "headers_json", headers_json)) {
    return nullptr;
  }
  // The header map is read and checked before any handle is built, so a malformed map fails before
  // the runtime is called.
  auto headers = provider_choice::parse_headers_json(headers_json);
  if (!headers) return raise_value_error(headers.error());
  settings.headers = std::move(*headers);
  // Both constructors take the same arguments, so the template flag only decides which one is
  // called.
  auto make = responses ? &ProviderRuntime::openai_responses : &ProviderRuntime::openai_compat;
  // The provider slug, as passed, is also the name handed to the TypedProvider wrapper.
  return wrap(
      make(std::string(provider), std::string(base_url), std::string(key), std::move(settings)),
      std::string(provider));
}

// The parameter order for provider(...): the first three match the three names without defaults in
// its docstring, and the rest are optional.
constexpr const char* provider_params[] = {"provider",     "model",
                                           "api_key",      "base_url",
                                           "timeout_secs", "stream_idle_timeout_secs",
                                           "max_retries",  "headers_json",
                                           "auth_scheme",  "protocol"};
constexpr args::Signature provider_sig{"ProviderRuntime.provider", true, provider_params, 3};

PyObject* provider(PyObject*, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* given[10];
  if (!args::parse(provider_sig, argv, nargs, kwnames, given)) return nullptr;
  provider_choice::ProviderArgs a;
  std::string_view key;
  HandleSettings settings;
  if (!convert::to_utf8(given[0], "provider", a.provider) ||
      !convert::to_utf8(given[1], "model", a.model) ||
      !convert::to_utf8(given[2], "api_key", key) ||
      !convert::to_optional_utf8(given[3], "base_url", a.base_url) ||
      !read_settings(given[4], given[5], given[6], settings) ||
      !convert::to_optional_utf8(given[7], "headers_json", a.headers_json) ||
      !convert::to_optional_utf8(given[8], "auth_scheme", a.auth_scheme) ||
      !convert::to_optional_utf8(given[9], "protocol", a.protocol)) {
    return nullptr;
  }
  auto choice = provider_choice::choose_provider(a);
  if (!choice) return raise_value_error(choice.error());
  // The reported name is moved out before the choice is moved into build, because wrap still needs
  // the name after build has consumed the choice.
  std::string name = std::move(choice->reported_name);
  return wrap(provider_choice::build(std::move(*choice), a, std::string(key), std::move(settings)),
              std::move(name));
}

// Takes no arguments, positional or keyword; a call with any fails in parse_classic before
// anything is allocated.
PyObject* runtime_new(PyTypeObject* type, PyObject* args_tuple, PyObject* kwargs) {
  return entry::guarded([&]() -> PyObject* {
    static constexpr args::Signature sig{"ProviderRuntime", false, {}, 0};
    PyObject* none[1];
    if (!args::parse_classic(sig, args_tuple, kwargs, none)) return nullptr;
    return heap_type::allocate(reinterpret_cast<PyObject*>(type));
  });
}

// The object holds no fields to release, so only its memory and the type reference go.
void runtime_dealloc(PyObject* self) {
  heap_type::release(self);
}

// Each docstring opens with a text signature ending in "--" and a blank line, which CPython
// exposes as __text_signature__ so that inspect shows the parameters; $self marks the bound
// receiver.
PyMethodDef methods[] = {
    {"openai_compat", args::fastcall<explicit_endpoint<false>>(), args::fastcall_flags,
     "openai_compat($self, provider, base_url, api_key, timeout_secs=None, "
     "stream_idle_timeout_secs=None, max_retries=None, headers_json=None)\n--\n\n"},
    {"openai_responses", args::fastcall<explicit_endpoint<true>>(), args::fastcall_flags,
     "openai_responses($self, provider, base_url, bearer_token, timeout_secs=None, "
     "stream_idle_timeout_secs=None, max_retries=None, headers_json=None)\n--\n\n"},
    {"provider", args::fastcall<provider>(), args::fastcall_flags,
     "provider($self, provider, model, api_key, base_url=None, timeout_secs=None, "
     "stream_idle_timeout_secs=None, max_retries=None, headers_json=None, auth_scheme=None, "
     "protocol=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>("ProviderRuntime()\n--\n\n"
                       "A persistent typed provider factory. The provider handles it creates keep "
                       "their HTTP connection pool and resilience state across calls.")},
    {Py_tp_new, reinterpret_cast<void*>(runtime_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(runtime_dealloc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Default flags only: the type is not tracked by the garbage collector and cannot be subclassed,
// which suits an object that holds no references to traverse.
PyType_Spec spec = {
    "builtins.ProviderRuntime", sizeof(RuntimeObject), 0, Py_TPFLAGS_DEFAULT, slots,
};

PyObject* type_object = nullptr;

}  // namespace

PyObject* provider_runtime_type() {
  return heap_type::once(type_object, spec);
}

}  // namespace velmar_gateway::provider_runtime

/*
 * Creates, on first use, the exception class that carries provider failures to Python, derived
 * from RuntimeError, and turns a provider error into the JSON text that becomes that exception's
 * message.
 */
#include "gateway/provider_error.hpp"

#include "core/chat_response.hpp"

namespace velmar_gateway::provider_error {
namespace {

constexpr const char* error_doc =
    "Provider-boundary error. The exception message is a serialized ProviderErrorV1 JSON payload "
    "(code, message, retryable, http_status, provider, request_id, details) so consumers can "
    "branch on typed fields without string-sniffing arbitrary RuntimeErrors. Subclasses "
    "RuntimeError, so pre-typed consumers keep working.";

// Holds the class's only strong reference for the rest of the process; error_class hands it out
// borrowed and never releases it.
constinit PyObject* the_class = nullptr;

}  // namespace

PyObject* error_class() {
  if (the_class == nullptr) {
    PyObject* created = PyErr_NewExceptionWithDoc("velmar_gateway.VelmarProviderError", error_doc,
                                                  PyExc_RuntimeError, nullptr);
    // Creating the class can run Python code; another thread may have won meanwhile.
    if (created != nullptr && the_class == nullptr) {
      the_class = created;
    } else {
      Py_XDECREF(created);
    }
  }
  return the_class;
}

// Converts to the typed form naming the provider, then serializes that form.
std::string document(const velmar_providers::ProviderError& error, std::string_view provider) {
  return velmar_core::chat::to_json(error.as_typed(provider));
}

}  // namespace velmar_gateway::provider_error

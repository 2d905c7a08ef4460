// The module object: one exported entry function and the execution step that
// fills the module, in a fixed order, keeping `__all__` in step.
#include <array>
#include <string_view>

#include "core/contract.hpp"
#include "gateway/args.hpp"
#include "gateway/python.hpp"

namespace velmar_gateway {
namespace {

constexpr const char* module_doc =
    "Velmar \xe2\x80\x94 the metering layer for AI agents (in-process Python middleware).";

constexpr const char* provider_error_doc =
    "Provider-boundary error. The exception message is a serialized ProviderErrorV1 JSON payload "
    "(code, message, retryable, http_status, provider, request_id, details) so consumers can "
    "branch on typed fields without string-sniffing arbitrary RuntimeErrors. Subclasses "
    "RuntimeError, so pre-typed consumers keep working.";

// Created on first use and kept for the life of the process, so every module
// object made from this definition raises the same class.
PyObject* provider_error_class = nullptr;

PyObject* get_provider_error_class() {
  if (provider_error_class == nullptr) {
    PyObject* created = PyErr_NewExceptionWithDoc("velmar_gateway.VelmarProviderError",
                                                  provider_error_doc, PyExc_RuntimeError, nullptr);
    // Creating the class can run Python code; another thread may have won meanwhile.
    if (created != nullptr && provider_error_class == nullptr) {
      provider_error_class = created;
    } else {
      Py_XDECREF(created);
    }
  }
  return provider_error_class;
}

// ---------------------------------------------------------------------------
// Functions without parameters.

constexpr args::Signature no_params(const char* qualname) {
  return args::Signature{qualname, false, {}, 0};
}

PyObject* contract_version(PyObject*, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames,
                           const char* qualname) {
  if (!args::parse(no_params(qualname), argv, nargs, kwnames, nullptr)) return nullptr;
  const std::string_view version = velmar_core::contract::chat_contract_version;
  return PyUnicode_FromStringAndSize(version.data(), static_cast<Py_ssize_t>(version.size()));
}

PyObject* wire_contract_version(PyObject* self, PyObject* const* argv, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return contract_version(self, argv, nargs, kwnames, "wire_contract_version");
}

PyObject* chat_contract_version(PyObject* self, PyObject* const* argv, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return contract_version(self, argv, nargs, kwnames, "chat_contract_version");
}

PyObject* chat_contract_minor(PyObject*, PyObject* const* argv, Py_ssize_t nargs,
                              PyObject* kwnames) {
  if (!args::parse(no_params("chat_contract_minor"), argv, nargs, kwnames, nullptr)) {
    return nullptr;
  }
  return PyLong_FromUnsignedLong(velmar_core::contract::chat_contract_minor);
}

template <auto fn>
constexpr PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

constexpr int fastcall_flags = METH_FASTCALL | METH_KEYWORDS;

// The module's functions, in the order in which they are added.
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
};

// ---------------------------------------------------------------------------
// The execution step.

// Sets `name` on the module and appends it to `__all__`, creating the list
// when it is missing. Returns -1 with an exception set on failure.
int add_name(PyObject* module, const char* name, PyObject* value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  } else if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return -1;
  }
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return -1;
  return PyObject_SetAttrString(module, name, value);
}

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "velmar_gateway: exec slot needs a module object");
    return -1;
  }
  PyRef doc = PyRef::steal(PyUnicode_FromString(module_doc));
  if (!doc || add_name(module, "__doc__", doc.get()) < 0) return -1;

  PyObject* error_class = get_provider_error_class();
  if (error_class == nullptr || add_name(module, "VelmarProviderError", error_class) < 0) {
    return -1;
  }

  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  for (PyMethodDef& def : function_defs) {
    PyRef function = PyRef::steal(PyCFunction_NewEx(&def, module, module_name.get()));
    if (!function || add_name(module, def.ml_name, function.get()) < 0) return -1;
  }
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "velmar_gateway",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace velmar_gateway

extern "C" [[gnu::visibility("default")]] PyObject* PyInit_velmar_gateway() {
  return PyModuleDef_Init(&velmar_gateway::module_def);
}

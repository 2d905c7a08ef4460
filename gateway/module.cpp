// The module object: one exported entry function and the execution step that
// fills the module, in a fixed order, keeping `__all__` in step.
#include "gateway/bridge.hpp"
#include "gateway/functions.hpp"
#include "gateway/gateway.hpp"
#include "gateway/provider_error.hpp"
#include "gateway/provider_runtime.hpp"
#include "gateway/python.hpp"
#include "gateway/stream_iter.hpp"
#include "gateway/typed_provider.hpp"

namespace velmar_gateway {
namespace {

constexpr const char* module_doc =
    "Velmar \xe2\x80\x94 the metering layer for AI agents (in-process Python middleware).";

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
  // The classes, the cached callables and the hand-over to asyncio loops are
  // per process; a second interpreter would share them with the first.
  if (!bridge::in_main_interpreter()) {
    PyErr_SetString(PyExc_ImportError,
                    "velmar_gateway cannot be imported in a sub-interpreter; import it in the "
                    "main interpreter");
    return -1;
  }
  PyRef doc = PyRef::steal(PyUnicode_FromString(module_doc));
  if (!doc || add_name(module, "__doc__", doc.get()) < 0) return -1;

  PyObject* error_class = provider_error::error_class();
  if (error_class == nullptr || add_name(module, "VelmarProviderError", error_class) < 0) {
    return -1;
  }

  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  for (PyMethodDef& def : functions::module_functions()) {
    PyRef function = PyRef::steal(PyCFunction_NewEx(&def, module, module_name.get()));
    if (!function || add_name(module, def.ml_name, function.get()) < 0) return -1;
  }

  // The classes, in the order they are added.
  struct Class {
    const char* name;
    PyObject* (*type)();
  };
  static constexpr Class classes[] = {
      {"ProviderRuntime", provider_runtime::provider_runtime_type},
      {"TypedProvider", typed_provider::typed_provider_type},
      {"TypedEventStreamIter", stream_iter::stream_iter_type},
      {"Gateway", gateway::gateway_type},
  };
  for (const Class& c : classes) {
    PyObject* type = c.type();
    if (type == nullptr || add_name(module, c.name, type) < 0) return -1;
  }
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "velmar_gateway", "",      0,       nullptr,
    module_slots,          nullptr,          nullptr, nullptr,
};

}  // namespace
}  // namespace velmar_gateway

extern "C" [[gnu::visibility("default")]] PyObject* PyInit_velmar_gateway() {
  return PyModuleDef_Init(&velmar_gateway::module_def);
}

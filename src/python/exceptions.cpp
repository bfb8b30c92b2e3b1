#include "python/exceptions.hpp"

#include <string>

#include "python/module_registry.hpp"
#include "python/py_ref.hpp"

namespace welko::python {

namespace {

struct ClassInfo {
  const char* qualified;
  const char* doc;
};

// Index 0 is the base; index 1 + kind is the class of that kind. Kept in ErrorKind order.
// Memory that runs out reaches the caller in two forms only: APICallError with an "out of
// memory: ..." text where a call's request or response ran out (core/out_of_memory.hpp), and
// Python's own MemoryError anywhere else (python/entry.hpp). After a stream's first part it is
// neither, but the stream's Error part.
constexpr ClassInfo kClasses[1 + core::kErrorKindCount] = {
    {"welko.WelkoError", "Engine or binding failure"},
    {"welko.APICallError", "API call failure"},
    {"welko.JSONParseError", "JSON parse/serialize failure"},
    {"welko.InvalidResponseDataError", "Invalid response data"},
    {"welko.ToolError", "Tool-related failure"},
    {"welko.InvalidArgumentError", "Invalid argument"},
    {"welko.InvalidPromptError", "Invalid prompt"},
    {"welko.TokenExpiredError", "Access token expired"},
    {"welko.UnsupportedFunctionalityError", "Unsupported functionality"},
    {"welko.NoSuchModelError", "No such model in registry"},
    {"welko.NoSuchProviderError", "No such provider in registry"},
    {"welko.APITimeoutError", "Request timed out"},
    {"welko.RequestAbortedError", "Request aborted"},
    {"welko.OtherError", "Unclassified failure"},
};

// Created once under the interpreter lock and kept for the life of the process.
PyObject* g_classes[1 + core::kErrorKindCount] = {};
PyObject* g_panic = nullptr;

PyObject* class_at(int index) {
  if (g_classes[index] == nullptr) {
    PyObject* base = index == 0 ? PyExc_Exception : class_at(0);
    if (base == nullptr) return nullptr;
    g_classes[index] =
        PyErr_NewExceptionWithDoc(kClasses[index].qualified, kClasses[index].doc, base, nullptr);
  }
  return g_classes[index];
}

PyObject* panic_class() {
  if (g_panic == nullptr) {
    g_panic = PyErr_NewExceptionWithDoc(
        "welko.PanicException",
        "An internal invariant of the library failed; the library stays usable.",
        PyExc_BaseException, nullptr);
  }
  return g_panic;
}

// Texts here come from servers and callers; invalid UTF-8 must not turn the library error into a
// UnicodeDecodeError, so every text is decoded with replacement.
PyObject* str_or_none(const std::optional<std::string>& s) {
  if (!s) return Py_NewRef(Py_None);
  return PyUnicode_DecodeUTF8(s->data(), static_cast<Py_ssize_t>(s->size()), "replace");
}

// Steals `value`; a null value means building it failed and the Python error is set.
bool set_attr(PyObject* obj, const char* name, PyObject* value) {
  PyRef v = PyRef::steal(value);
  if (!v) return false;
  return PyObject_SetAttrString(obj, name, v.get()) == 0;
}

PyObject* current_exception_or_system_error() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) {
    return PyObject_CallFunction(PyExc_SystemError, "s", "failed to build the exception");
  }
  PyErr_NormalizeException(&type, &value, &tb);
  Py_XDECREF(type);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(tb);
  return value;
}

PyObject* build_exception(const core::CoreError& error) {
  PyObject* cls = class_at(1 + static_cast<int>(error.kind()));
  if (cls == nullptr) return current_exception_or_system_error();
  std::string message = core::fmt_core_error(error);
  PyRef text = PyRef::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return current_exception_or_system_error();
  PyRef inst = PyRef::steal(PyObject_CallFunctionObjArgs(cls, text.get(), nullptr));
  if (!inst) return current_exception_or_system_error();

  const core::ApiCallInfo* api = error.api();
  bool expired = error.kind() == core::ErrorKind::TokenExpired;
  PyObject* o = inst.get();
  bool ok =
      set_attr(o, "status",
               api && api->status_code ? PyLong_FromLong(*api->status_code)
               : expired               ? PyLong_FromLong(401)
                                       : Py_NewRef(Py_None)) &&
      set_attr(o, "retry_ms",
               api && api->retry_after_ms ? PyLong_FromUnsignedLongLong(*api->retry_after_ms)
                                          : Py_NewRef(Py_None)) &&
      set_attr(o, "retryable", PyBool_FromLong(api ? api->is_retryable : 0)) &&
      set_attr(o, "provider_code", api ? str_or_none(api->provider_code) : Py_NewRef(Py_None)) &&
      set_attr(o, "response_body", api ? str_or_none(api->response_body) : Py_NewRef(Py_None)) &&
      set_attr(o, "request_id", api ? str_or_none(api->request_id) : Py_NewRef(Py_None));
  if (ok) {
    std::string json = core::core_error_to_json(error);
    ok = set_attr(
        o, "error_value",
        PyUnicode_DecodeUTF8(json.data(), static_cast<Py_ssize_t>(json.size()), "replace"));
  }
  if (!ok) return current_exception_or_system_error();
  return inst.release();
}

}  // namespace

int register_exceptions(PyObject* module) {
  for (int i = 0; i < 1 + core::kErrorKindCount; ++i) {
    PyObject* cls = class_at(i);
    if (cls == nullptr) return -1;
    // The short name is what follows "welko.".
    if (add_to_module(module, kClasses[i].qualified + 6, cls) != 0) return -1;
  }
  return panic_class() == nullptr ? -1 : 0;
}

PyObject* to_py_err(const core::CoreError& error) {
  PyGILState_STATE st = PyGILState_Ensure();
  PyObject* e = build_exception(error);
  PyGILState_Release(st);
  return e;
}

PyObject* raise_core_error(const core::CoreError& error) {
  // A signal handler's exception raised while the call waited (KeyboardInterrupt) is what the
  // caller gets: the call's own outcome is only the cancellation it caused.
  if (PyErr_Occurred() != nullptr) return nullptr;
  PyRef e = PyRef::steal(to_py_err(error));
  if (e) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.get())), e.get());
  return nullptr;
}

PyObject* raise_panic(std::string_view message) {
  PyObject* cls = panic_class();
  if (cls == nullptr) return nullptr;
  PyRef msg = PyRef::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (msg) PyErr_SetObject(cls, msg.get());
  return nullptr;
}

}  // namespace welko::python

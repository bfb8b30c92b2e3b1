/*
 * Out-of-line helpers shared by the binding's classes. They provide the refusing tp_new, the
 * RuntimeError raised when an exclusive borrow fails, and create_class, which builds a heap type
 * and registers it on the module.
 */
#include "python/py_class.hpp"

#include <string>

#include "python/arg_binder.hpp"
#include "python/module_registry.hpp"
#include "python/py_ref.hpp"

namespace welko::python {

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  std::string msg = "No constructor defined for ";
  // If reading `__name__` or viewing it as text fails, that error is returned instead of the
  // TypeError.
  PyRef name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
  if (!name) return nullptr;
  auto s = str_view(name.get());
  if (!s) return nullptr;
  msg += *s;
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return nullptr;
}

PyObject* raise_already_borrowed() {
  PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
  return nullptr;
}

PyTypeObject* create_class(PyObject* module, PyType_Spec* spec, const char* name) {
  PyObject* type = PyType_FromModuleAndSpec(module, spec, nullptr);
  if (type == nullptr) return nullptr;
  if (add_to_module(module, name, type) != 0) {
    // The module attribute was not set, so the only reference to the new type is dropped here.
    Py_DECREF(type);
    return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace welko::python

/*
 * Registers public names on a module. add_to_module fetches `__all__`, creating and attaching an
 * empty list when it is missing, then sets the object as an attribute and appends its name.
 * add_function wraps a method definition as a builtin bound to the module and passes it to
 * add_to_module.
 */
#include "python/module_registry.hpp"

#include "python/py_ref.hpp"

namespace welko::python {

int add_to_module(PyObject* module, const char* name, PyObject* obj) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Any failure other than a missing attribute is returned unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) != 0) return -1;
  }
  if (PyModule_AddObjectRef(module, name, obj) != 0) return -1;
  PyRef n = PyRef::steal(PyUnicode_FromString(name));
  if (!n) return -1;
  return PyList_Append(all.get(), n.get());
}

int add_function(PyObject* module, PyMethodDef* def) {
  PyRef modname = PyRef::steal(PyModule_GetNameObject(module));
  if (!modname) return -1;
  PyRef fn = PyRef::steal(PyCFunction_NewEx(def, module, modname.get()));
  if (!fn) return -1;
  return add_to_module(module, def->ml_name, fn.get());
}

}  // namespace welko::python

#pragma once
// Registration of the module's public names: each object becomes a module attribute and its name
// is appended to `__all__` (created by the first registration), so `__all__` lists the names in
// registration order. Interpreter lock required.

#include <Python.h>

namespace welko::python {

// Adds `obj` (borrowed) under `name`. Returns 0, or -1 with the Python error set.
int add_to_module(PyObject* module, const char* name, PyObject* obj);

// Creates a builtin function from `def` bound to `module` (its `__module__` is "welko") and adds it
// under def->ml_name. `def` must outlive the module (a static table). Returns 0 or -1.
int add_function(PyObject* module, PyMethodDef* def);

}  // namespace welko::python

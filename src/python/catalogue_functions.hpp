#pragma once
// The model-catalogue module function. Takes the interpreter lock as given and returns a new
// reference or nullptr with an exception set.

#include <Python.h>

namespace welko::python {

PyObject* get_model_specs(PyObject*, PyObject* args, PyObject* kwargs);

}  // namespace welko::python

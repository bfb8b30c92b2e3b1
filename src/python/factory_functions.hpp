#pragma once
// Module functions that create chat models and provider handles. Each takes the interpreter lock
// as given and returns a new reference or nullptr with an exception set.

#include <Python.h>

namespace welko::python {

PyObject* openai(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* deepseek(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* azure(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* provider(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* create_provider(PyObject*, PyObject* args, PyObject* kwargs);

}  // namespace welko::python

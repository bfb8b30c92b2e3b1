#pragma once
// Module functions that install process-wide settings: logging, the proxy, external provider
// registrations. Each takes the interpreter lock as given and returns a new reference or nullptr
// with an exception set.

#include <Python.h>

namespace welko::python {

PyObject* init_logging(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* init_proxy(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* register_providers(PyObject*, PyObject* args, PyObject* kwargs);

}  // namespace welko::python

#pragma once
// Module functions that create the Google chat models: `google` (Gemini API, key) and `vertex`
// (Vertex AI, bearer token). Each takes the interpreter lock as given and returns a new reference
// or nullptr with an exception set. No network traffic.

#include <Python.h>

namespace welko::python {

PyObject* google(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* vertex(PyObject*, PyObject* args, PyObject* kwargs);

}  // namespace welko::python

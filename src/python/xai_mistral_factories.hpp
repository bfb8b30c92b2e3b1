#pragma once
// Module functions `xai` and `mistral`: chat models of the xAI and Mistral services. Each binds
// (api_key, model_id, base_url=None), builds the service's settings (the public endpoint unless
// `base_url` replaces it, one trailing "/" dropped) and returns a new `Model`. No network traffic;
// no error once the arguments are converted. Interpreter lock held throughout; each returns a new
// reference or nullptr with the exception set.

#include <Python.h>

namespace welko::python {

PyObject* mistral(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* xai(PyObject*, PyObject* args, PyObject* kwargs);

}  // namespace welko::python

#pragma once
// Module functions that create Anthropic chat models, direct and hosted on AWS. Each takes the
// interpreter lock as given and returns a new reference or nullptr with an exception set. Neither
// sends anything.

#include <Python.h>

namespace welko::python {

// anthropic(api_key, model_id, base_url=None)
PyObject* anthropic(PyObject*, PyObject* args, PyObject* kwargs);
// anthropic_aws(api_key, region, model_id, base_url=None)
PyObject* anthropic_aws(PyObject*, PyObject* args, PyObject* kwargs);

}  // namespace welko::python

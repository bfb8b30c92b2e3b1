#pragma once
// The `bedrock` module function: a Bedrock Converse chat model signed with SigV4. Takes the
// interpreter lock as given and returns a new reference or nullptr with an exception set.

#include <Python.h>

namespace welko::python {

// bedrock(access_key_id, secret_access_key, region, model_id, base_url=None) -> Model. Raises only
// the binder's TypeError; the texts are stored unchanged and nothing is sent.
PyObject* bedrock(PyObject*, PyObject* args, PyObject* kwargs);

}  // namespace welko::python

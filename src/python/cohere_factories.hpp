#pragma once
// The `cohere` module function: a Cohere v2 chat model. Takes the interpreter lock as given and
// returns a new reference or nullptr with an exception set.

#include <Python.h>

namespace welko::python {

// cohere(api_key, model_id, base_url=None): the key is stored as given (no environment variable is
// read); `base_url` replaces the public endpoint, less one trailing "/". Nothing is sent.
PyObject* cohere(PyObject*, PyObject* args, PyObject* kwargs);

}  // namespace welko::python

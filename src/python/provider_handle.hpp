#pragma once
// The Python class `ProviderHandle`: a registry-backed ModelProvider not yet bound to a model id.
// `list_models()` asks the service (waiting with the interpreter lock held); `model(id)` builds a
// `Model` locally. Interpreter lock required.

#include <Python.h>

#include <memory>

#include "core/model_provider.hpp"
#include "python/py_class.hpp"

namespace welko::python {

struct ProviderHandleObject : ObjectBase {
  struct Fields {
    std::shared_ptr<core::ModelProvider> model_provider;
  } fields;
};

// Creates the `ProviderHandle` type and adds it to `module`. Returns 0 or -1.
int add_provider_handle_class(PyObject* module);

// A new `ProviderHandle` over `provider` (new reference), or nullptr with the panic exception set.
PyObject* new_provider_handle_object(std::shared_ptr<core::ModelProvider> provider);

}  // namespace welko::python

#pragma once
// The Python class `Model`: an immutable wrapper over one shared LanguageModel. Several Python
// objects may share one model; no method changes the fields. Interpreter lock required.

#include <Python.h>

#include <memory>

#include "python/py_class.hpp"

namespace welko::core {
class LanguageModel;
}
namespace welko::engine {
class TraceStore;
}

namespace welko::python {

struct ModelObject : ObjectBase {
  struct Fields {
    std::shared_ptr<core::LanguageModel> inner_model;
    // Present only on a model made by trace() / trace_audited(); read by the other trace methods.
    std::shared_ptr<engine::TraceStore> trace_store;
  } fields;
};

// Creates the `Model` type and adds it to `module`. Returns 0 or -1 with the Python error set.
int add_model_class(PyObject* module);

// A new Python `Model` over `model` (a new reference), or nullptr with the panic exception set
// when the object cannot be made.
PyObject* new_model_object(std::shared_ptr<core::LanguageModel> model);
// The same with a trace store (a traced model and the store its records go to).
PyObject* new_model_object(std::shared_ptr<core::LanguageModel> model,
                           std::shared_ptr<engine::TraceStore> trace_store);

// The model inside `obj` when it is a `Model`, else nullptr (no Python error set).
ModelObject* as_model(PyObject* obj);

}  // namespace welko::python

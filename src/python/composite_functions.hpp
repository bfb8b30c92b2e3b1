#pragma once
// The module functions that compose existing `Model` objects into a new one: router(models,
// config_json=None) and moa(references, aggregator, config_json=None). Both run with the
// interpreter lock held, touch no network and return a new `Model` without a trace store.

#include <Python.h>

namespace welko::python {

PyObject* router(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* moa(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace welko::python

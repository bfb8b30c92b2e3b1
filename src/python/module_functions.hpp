#pragma once
// The module functions of the binding core (model factories, process-wide settings, the model
// catalogue), registered in their fixed order. Interpreter lock required.

#include <Python.h>

namespace welko::python {

// Adds every module function to `module` in registration order. Returns 0 or -1.
int add_module_functions(PyObject* module);

// Adds the media factory functions, which follow the media classes. Returns 0 or -1.
int add_media_functions(PyObject* module);

}  // namespace welko::python

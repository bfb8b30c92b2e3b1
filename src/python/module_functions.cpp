#include "python/module_functions.hpp"

#include "python/module_registry.hpp"

namespace welko::python {

namespace {

PyMethodDef kFunctions[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_module_functions(PyObject* module) {
  for (PyMethodDef* def = kFunctions; def->ml_name != nullptr; ++def) {
    if (add_function(module, def) != 0) return -1;
  }
  return 0;
}

}  // namespace welko::python

#pragma once
// Entry wrappers: every Python-callable function and method runs its body through one of these.
// Library code does not throw: std::bad_alloc reaching here is raised as Python's own MemoryError,
// any other C++ exception (a bug) as the module's panic exception (a BaseException), so the
// process does not stop.

#include <Python.h>

#include <exception>
#include <new>

#include "python/exceptions.hpp"

namespace welko::python {

template <PyObject* (*Body)(PyObject*, PyObject*, PyObject*)>
PyObject* entry_kw(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  try {
    return Body(self, args, kwargs);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_panic(e.what());
  } catch (...) {
    return raise_panic("unknown panic");
  }
}

template <PyObject* (*Body)(PyObject*)>
PyObject* entry_self(PyObject* self) noexcept {
  try {
    return Body(self);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_panic(e.what());
  } catch (...) {
    return raise_panic("unknown panic");
  }
}

template <PyObject* (*Body)(PyObject*)>
PyObject* entry_noargs(PyObject* self, PyObject*) noexcept {
  return entry_self<Body>(self);
}

// PyMethodDef's ml_meth for a METH_VARARGS | METH_KEYWORDS function.
#define WELKO_KW_METH(body) \
  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&::welko::python::entry_kw<body>))
#define WELKO_NOARGS_METH(body) (&::welko::python::entry_noargs<body>)

}  // namespace welko::python

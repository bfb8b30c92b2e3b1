#pragma once
// Entry wrappers: every Python-callable function and method runs its body through one of these,
// so that no C++ exception crosses into the interpreter. Library code does not throw; what still
// reaches here is raised:
// - std::bad_alloc (memory ran out where no error value could say so) as Python's own
//   MemoryError, which a host's `except Exception` catches, as it catches the interpreter's own
//   failures to allocate; but a thread of welko's that could not start (core::ThreadStartFailure)
//   as the out-of-memory APICallError, whose text says which thread and what ran out; Asio's
//   boost::asio::multiple_exceptions as the first exception it keeps;
// - anything else (a bug) as the module's panic exception (a BaseException).
// The process does not stop either way, and the library stays usable.

#include <Python.h>

#include <exception>
#include <new>

#include <boost/asio/multiple_exceptions.hpp>

#include "core/out_of_memory.hpp"
#include "core/runtime/thread_start_failure.hpp"
#include "python/exceptions.hpp"

namespace welko::python {

// Raises the exception for a C++ exception that reached an entry point (the one being handled).
// Returns nullptr.
inline PyObject* raise_escaped_exception() noexcept {
  try {
    throw;
  } catch (const core::ThreadStartFailure& e) {
    return raise_core_error(core::out_of_memory_error(e.what()));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const boost::asio::multiple_exceptions& many) {
    // A context's run that two handlers threw in (both std::bad_alloc while memory stays short)
    // keeps the first: that one is the cause, and is raised as it would have been alone.
    if (std::exception_ptr first = many.first_exception()) {
      try {
        std::rethrow_exception(first);
      } catch (...) {
        return raise_escaped_exception();
      }
    }
    return raise_panic(many.what());
  } catch (const std::exception& e) {
    return raise_panic(e.what());
  } catch (...) {
    return raise_panic("unknown panic");
  }
}

// The C++ runtime keeps a thread's exception data (libstdc++'s __cxa_get_globals) in thread-local
// storage of a library the host loaded after the thread started, so glibc makes the thread's block
// on its first use and ends the process ("cannot allocate memory for thread-local data") when that
// finds no memory. Left to itself, the first use is the thread's first exception: a std::bad_alloc,
// exactly when memory is short. Every entry asks for it (a thread's first call makes the block, a
// later one finds it: one call into the runtime), so that a host thread's first welko call is
// where its blocks are made, as for welko's own thread-local data.
inline void make_thread_exception_data() noexcept {
  // The runtime declares the function pure: without a use of its result the call would go.
  const int uncaught = std::uncaught_exceptions();
  asm volatile("" : : "r"(uncaught));
}

template <PyObject* (*Body)(PyObject*, PyObject*, PyObject*)>
PyObject* entry_kw(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  make_thread_exception_data();
  try {
    return Body(self, args, kwargs);
  } catch (...) {
    return raise_escaped_exception();
  }
}

template <PyObject* (*Body)(PyObject*)>
PyObject* entry_self(PyObject* self) noexcept {
  make_thread_exception_data();
  try {
    return Body(self);
  } catch (...) {
    return raise_escaped_exception();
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

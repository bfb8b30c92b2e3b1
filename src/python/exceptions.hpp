#pragma once
// The module's exception classes and the one conversion of a CoreError into a Python exception.
//
// WelkoError (base, subclass of Exception) and one subclass per ErrorKind, in kind order. They are
// ordinary exception classes (PyErr_NewExceptionWithDoc): the limited API gives exception types no
// C fields, so the error's details are set as attributes on each raised instance.
//
// All functions here need the interpreter lock unless stated otherwise.

#include <Python.h>

#include <string_view>

#include "core/core_error.hpp"

namespace welko::python {

// Creates the 14 classes if not yet made and adds them to `module` in registration order
// (WelkoError first). Returns 0, or -1 with the Python error set.
int register_exceptions(PyObject* module);

// The Python exception for `error` (a new reference to an instance of the class of its kind), with
// `status`, `retry_ms`, `retryable`, `provider_code`, `response_body`, `request_id` and
// `error_value` set. If building it fails, the exception of that failure instead. Callable from any
// thread: it takes the interpreter lock when the calling thread does not hold it.
PyObject* to_py_err(const core::CoreError& error);

// Sets `error` as the current Python exception; returns nullptr so bodies can `return raise(...)`.
// When an exception is already set (a signal handler's, raised during a wait), that one stands.
PyObject* raise_core_error(const core::CoreError& error);

// Raises the panic exception (a BaseException subclass, never caught by `except Exception`)
// carrying `message`: an internal invariant failed (or the interpreter could not create one of
// the module's objects), the interpreter and the library stay usable. Never for memory that ran
// out in the library: that is an APICallError or MemoryError (see exceptions.cpp).
PyObject* raise_panic(std::string_view message);

}  // namespace welko::python

#pragma once
// PyRef: owns one strong reference to a Python object (or none) and drops it when destroyed.
// The limited API has no Py_XSETREF at 3.10 and we never want a leaked or doubly-dropped
// reference on an error path, so every new reference the binding makes lands in one of these.
// Use only while holding the interpreter lock.

#include <Python.h>

#include <utility>

namespace welko::python {

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (may be null, e.g. the result of a failed C API call).
  static PyRef steal(PyObject* o) { return PyRef(o); }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* o) {
    Py_XINCREF(o);
    return PyRef(o);
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    if (this != &o) {
      PyObject* old = std::exchange(p_, std::exchange(o.p_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference to the caller (for returning to the interpreter or a stealing call).
  PyObject* release() { return std::exchange(p_, nullptr); }

 private:
  explicit PyRef(PyObject* o) : p_(o) {}
  PyObject* p_ = nullptr;
};

}  // namespace welko::python

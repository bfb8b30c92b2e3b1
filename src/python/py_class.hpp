#pragma once
// Pieces shared by the binding's classes (Model, StreamIterator, ProviderHandle and the media
// classes). Each is a heap type from PyType_FromModuleAndSpec with these properties:
//  - no Py_TPFLAGS_BASETYPE: a Python subclass would bypass our tp_new and see half-built native
//    fields, so the types are final;
//  - no instance dict and no weak-reference slot;
//  - a tp_new that refuses ("No constructor defined for {}"): instances are made only by the
//  library;
//  - a borrow counter: methods take shared access, StreamIterator.__next__ exclusive access, which
//    fails at once with RuntimeError "Already borrowed" while another call holds the instance.
// Interpreter lock required for everything here.

#include <Python.h>

#include <new>
#include <utility>

#include "python/entry.hpp"

namespace welko::python {

// tp_new of every class: raises TypeError "No constructor defined for {type name}".
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Native fields follow the object header. `borrow`: 0 free, > 0 shared holders, -1 exclusive.
struct ObjectBase {
  PyObject_HEAD int borrow;
};

// Allocates an instance of `type` and constructs T's native part from `args`. Returns a new
// reference, or nullptr with the Python error set.
template <class T, class... Args>
PyObject* new_instance(PyTypeObject* type, Args&&... args) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  T* obj = reinterpret_cast<T*>(self);
  obj->borrow = 0;
  new (&obj->fields) typename T::Fields{std::forward<Args>(args)...};
  return self;
}

// tp_dealloc of every class: destroys the native part, frees the object and drops the reference a
// heap type's instance holds on its type. A drop is an entry too: the last reference may go on a
// thread that never called welko, and the native part's teardown may meet its first exception
// there (see make_thread_exception_data).
template <class T>
void dealloc_instance(PyObject* self) {
  make_thread_exception_data();
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<T*>(self)->fields.~Fields();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(reinterpret_cast<PyObject*>(type));
}

// Shared access for the length of a method call. Never fails: nothing in this module holds an
// instance exclusively while a shared method could run on it.
class SharedBorrow {
 public:
  explicit SharedBorrow(ObjectBase* o) : o_(o) { ++o_->borrow; }
  ~SharedBorrow() { --o_->borrow; }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  ObjectBase* o_;
};

// Exclusive access; check ok() and raise with raise_already_borrowed() when it failed. The counter
// is only touched with the interpreter lock held, so a plain int suffices even though the holder
// releases the lock while it waits.
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(ObjectBase* o) : o_(o->borrow == 0 ? o : nullptr) {
    if (o_) o_->borrow = -1;
  }
  ~ExclusiveBorrow() {
    if (o_) o_->borrow = 0;
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  bool ok() const { return o_ != nullptr; }

 private:
  ObjectBase* o_;
};

PyObject* raise_already_borrowed();

// Creates a heap type from `spec` bound to `module` and adds it to the module under `name`.
// Returns the new type (a strong reference kept by the caller for the process), or nullptr.
PyTypeObject* create_class(PyObject* module, PyType_Spec* spec, const char* name);

}  // namespace welko::python

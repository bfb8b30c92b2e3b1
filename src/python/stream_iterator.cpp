/*
 * Defines the Python `StreamIterator` type over a StreamReceiver. `__iter__` returns the iterator
 * itself. `__next__` holds an exclusive borrow, refuses to read in a forked child, and then takes
 * the first item it can find: a buffered text read in place, then any other buffered item, and
 * only then a wait with the interpreter lock released. add_stream_iterator_class must run before
 * new_stream_iterator_object, because it sets the type that new_stream_iterator_object
 * instantiates.
 */
#include "python/stream_iterator.hpp"

#include "engine/generation/stream_tasks.hpp"
#include "python/entry.hpp"
#include "python/exceptions.hpp"
#include "python/runtime_waits.hpp"

namespace welko::python {

namespace {

// Set by the first add_stream_iterator_class call and reused by every later one.
PyTypeObject* g_stream_iterator_type = nullptr;

PyObject* stream_iter(PyObject* self) { return Py_NewRef(self); }

PyObject* stream_next(PyObject* self) {
  auto* it = reinterpret_cast<StreamIteratorObject*>(self);
  ExclusiveBorrow borrow(it);
  // A second `__next__` on the same iterator, for example from another thread while this one waits
  // without the lock, raises here instead of reading the receiver at the same time.
  if (!borrow.ok()) return raise_already_borrowed();
  if (it->fields.fork_generation != core::fork_generation()) {
    return raise_core_error(core::CoreError::other(
        "stream belongs to the parent process: it cannot be read after fork()"));
  }
  // An item already buffered is taken with the lock held; the lock is released only to wait.
  StreamReceiver& receiver = *it->fields.receiver;
  if (const std::string* text = receiver.peek_text()) {
    PyObject* out =
        PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
    // The text is consumed even when the str could not be made: the item is dropped and the error
    // set by the failed call propagates.
    receiver.consume_text();
    return out;
  }
  // An outer nullopt means nothing is buffered yet, so only then is the lock released to wait.
  std::optional<std::optional<StreamItem>> ready = receiver.try_recv();
  std::optional<StreamItem> item =
      ready ? std::move(*ready) : recv_stream_item_without_gil(receiver);
  if (!item) return nullptr;  // end of iteration: nullptr without an error set
  if (!item->ok()) return raise_core_error(item->error());
  std::string& text = item->value();
  PyObject* out = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  // The buffer goes back to the producer for a later item (see engine::recycle_item_buffer).
  engine::recycle_item_buffer(std::move(text));
  return out;
}

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("Python iterator that yields `StreamPart` JSON strings from an "
                                  "asynchronous channel.")},
    {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<StreamIteratorObject>)},
    {Py_tp_iter, reinterpret_cast<void*>(&entry_self<stream_iter>)},
    {Py_tp_iternext, reinterpret_cast<void*>(&entry_self<stream_next>)},
    {0, nullptr},
};

PyType_Spec kSpec = {"welko.StreamIterator", sizeof(StreamIteratorObject), 0, Py_TPFLAGS_DEFAULT,
                     kSlots};

}  // namespace

int add_stream_iterator_class(PyObject* module) {
  if (g_stream_iterator_type == nullptr) {
    g_stream_iterator_type = create_class(module, &kSpec, "StreamIterator");
    return g_stream_iterator_type ? 0 : -1;
  }
  return 0;
}

PyObject* new_stream_iterator_object(std::unique_ptr<StreamReceiver> receiver) {
  PyObject* o = new_instance<StreamIteratorObject>(g_stream_iterator_type, std::move(receiver));
  if (o == nullptr) return raise_panic("failed to create a StreamIterator object");
  return o;
}

}  // namespace welko::python

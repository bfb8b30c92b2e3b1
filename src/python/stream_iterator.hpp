#pragma once
// The Python class `StreamIterator`: the receiving end of one stream's bounded channel of JSON
// texts. `__next__` takes exclusive access, takes an item already buffered with the interpreter
// lock held (releasing and re-taking it costs more than the item), otherwise waits for the next
// item with the lock released, returns a text, raises an error item through to_py_err, or ends the
// iteration. The iterator keeps no state of its own beyond the receiver: the channel knows when it
// has ended. Releasing the iterator releases the receiver, which stops the producer and its
// request.

#include <Python.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/runtime/fork_guard.hpp"
#include "python/py_class.hpp"

namespace welko::python {

// One item of a stream channel: a JSON text or an error.
using StreamItem = core::Result<std::string>;

// The receiving end as the iterator sees it. An error item comes only before the first text: a
// stream raises only before its first part, and after it a failure ends the stream in the
// stream's own form (an Error part, an "[error] ..." chunk), as texts.
class StreamReceiver {
 public:
  // Destroying the receiver closes the channel: later sends are refused and the producer stops.
  virtual ~StreamReceiver() = default;
  // Waits at most `timeout` for the next item; nullopt once the channel is closed and empty, or
  // with `timed_out` set when the time ran out. Blocks the calling thread; called without the
  // interpreter lock and never from a runtime worker thread.
  virtual std::optional<StreamItem> recv_blocking_for(std::chrono::nanoseconds timeout,
                                                      bool& timed_out) = 0;
  // Gives the stream up now, as destroying the receiver would: the producer and its request stop
  // (the connection is closed) and the channel reads as ended.
  virtual void cancel() = 0;
  // The next item without waiting: an item, or the end (an empty optional); nullopt when nothing
  // is buffered yet. Called with the interpreter lock held; never blocks.
  virtual std::optional<std::optional<StreamItem>> try_recv() = 0;
  // The next item when it is a text already buffered, left in place: null otherwise (nothing
  // buffered, an error item or the end; try_recv takes those). The text stays valid until
  // consume_text(), which must follow before any other call. The iterator's step makes its str
  // from the text where it lies, with no move out of the buffer and no hand-back of the buffer
  // while the interpreter lock is held. Never blocks.
  virtual const std::string* peek_text() = 0;
  virtual void consume_text() = 0;
};

struct StreamIteratorObject : ObjectBase {
  struct Fields {
    std::unique_ptr<StreamReceiver> receiver;
    // The process that started the stream. In a forked child the producer does not exist and the
    // channel's lock may have been held at the fork: the child neither reads nor closes it.
    std::uint64_t fork_generation = core::fork_generation();

    Fields(std::unique_ptr<StreamReceiver> r) : receiver(std::move(r)) {}
    Fields(Fields&&) = default;
    ~Fields() {
      if (fork_generation != core::fork_generation()) (void)receiver.release();
    }
  } fields;
};

// Creates the `StreamIterator` type and adds it to `module`. Returns 0 or -1.
int add_stream_iterator_class(PyObject* module);

// A new `StreamIterator` over `receiver` (new reference), or nullptr with the panic exception set.
PyObject* new_stream_iterator_object(std::unique_ptr<StreamReceiver> receiver);

}  // namespace welko::python

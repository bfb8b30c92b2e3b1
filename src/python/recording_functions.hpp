#pragma once
// Module functions for call recording, replay and sessions: install or remove the process-wide
// recorder (a JSONL file or an in-memory ring) and flush it, build a replay model from recorded
// calls, install the session store and inferer, and query sessions. Each runs with the
// interpreter lock held and returns a new reference or nullptr with an exception set. Only the
// file recorder's waits block: recording_flush, and recording_stop or a replacing install when
// they release the last hold on it (at most 30 s each, keeping the lock; Ctrl-C ends them).
// What the file recorder lost is reported by a RuntimeWarning from the next of these; what a
// Ctrl-C that ended such a wait lost, beside the KeyboardInterrupt (or, when the warnings filter
// turns that warning into an exception, by the next of these).

#include <Python.h>

namespace welko::python {

PyObject* init_session_store(PyObject*);
PyObject* init_session_infer(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* session_calls(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* list_sessions(PyObject*);
PyObject* init_recording(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* init_recording_ring(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* recording_stop(PyObject*);
PyObject* recording_flush(PyObject*);
PyObject* mock_replay(PyObject*, PyObject* args, PyObject* kwargs);

}  // namespace welko::python

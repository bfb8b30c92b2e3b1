#pragma once
// The trace methods of `Model`: trace, trace_audited, trace_aggregate, trace_session_chain,
// trace_export_jsonl and trace_clear. All run with the interpreter lock held and never wait on the
// network; the store guards its records with its own lock.

#include <Python.h>

namespace welko::python {

PyObject* model_trace(PyObject* self);
PyObject* model_trace_audited(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* model_trace_aggregate(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* model_trace_session_chain(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* model_trace_export_jsonl(PyObject* self);
PyObject* model_trace_clear(PyObject* self);

}  // namespace welko::python

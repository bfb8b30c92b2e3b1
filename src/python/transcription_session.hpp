#pragma once
// TranscriptionSession and start_transcription_session: live transcription from Python. Audio is
// pushed with push_audio (bytes), its end marked with input_done, and parts pulled with next_part
// as the JSON text of one TranscriptionStreamPart each; close ends the session early. A detached
// driver on the runtime runs the model's stream (engine/transcription/session_driver.hpp).
//
// push_audio and next_part release the interpreter lock while they wait; the other entry points
// keep it. Dropping the object without close() cancels the driver and the model's stream (its
// socket is closed). Interpreter lock required to enter.

#include <Python.h>

namespace welko::python {

int add_transcription_session_class(PyObject* module);

// start_transcription_session(model, opts_json=None).
PyObject* start_transcription_session(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace welko::python

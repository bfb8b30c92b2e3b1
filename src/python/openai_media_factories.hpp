#pragma once
// The OpenAI media factories: openai_embedding, openai_speech, openai_image, openai_transcription
// and openai_files. Each makes OpenAISettings from the key (no environment variable is read),
// replaces the base URL when `base_url` is a str (one trailing "/" dropped), builds the model and
// returns a new instance of its media class. Nothing is verified or sent here. Interpreter lock
// required.

#include <Python.h>

namespace welko::python {

PyObject* openai_embedding(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* openai_speech(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* openai_image(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* openai_transcription(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* openai_files(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace welko::python

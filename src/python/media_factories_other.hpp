#pragma once
// The media factories of the Cohere, Google and Tavily services: cohere_embedding,
// cohere_reranking, google_embedding, google_image, google_video and tavily_search. Each makes the
// service's settings from the key (no environment variable is read), replaces the base URL when
// `base_url` is a str (one trailing "/" dropped), builds the model and returns a new instance of
// its media class. Nothing is verified or sent here. Interpreter lock required.

#include <Python.h>

namespace welko::python {

PyObject* cohere_embedding(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* cohere_reranking(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* google_embedding(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* google_image(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* google_video(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* tavily_search(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace welko::python

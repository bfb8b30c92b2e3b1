// The extension module's entry: PyInit_welko and the registration of every public name, in a
// fixed order: exception classes, Model, StreamIterator, the module functions (in the order of
// their table in module_functions.cpp), then ProviderHandle. Nothing else happens at import: the
// runtime, the HTTP clients and the provider registry are built on first use.

#include <Python.h>

#include "python/exceptions.hpp"
#include "python/media_classes.hpp"
#include "python/model_object.hpp"
#include "python/module_functions.hpp"
#include "python/provider_handle.hpp"
#include "python/py_ref.hpp"
#include "python/stream_iterator.hpp"
#include "python/transcription_session.hpp"

namespace welko::python {

namespace {

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "welko", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

// The module, kept for the life of the process. Set once; a second initialisation is refused
// because the type objects and exception classes are process-wide.
PyObject* g_module = nullptr;

int init_module(PyObject* module) {
  if (register_exceptions(module) != 0) return -1;
  if (add_model_class(module) != 0) return -1;
  if (add_stream_iterator_class(module) != 0) return -1;
  if (add_module_functions(module) != 0) return -1;
  if (add_provider_handle_class(module) != 0) return -1;
  if (add_embedding_model_class(module) != 0) return -1;
  if (add_speech_model_class(module) != 0) return -1;
  if (add_image_model_class(module) != 0) return -1;
  if (add_transcription_model_class(module) != 0) return -1;
  if (add_transcription_session_class(module) != 0) return -1;
  if (add_reranking_model_class(module) != 0) return -1;
  if (add_video_model_class(module) != 0) return -1;
  if (add_search_model_class(module) != 0) return -1;
  if (add_files_class(module) != 0) return -1;
  if (add_media_functions(module) != 0) return -1;
  return 0;
}

}  // namespace

}  // namespace welko::python

PyMODINIT_FUNC PyInit_welko(void) {
  using namespace welko::python;
  if (g_module != nullptr) {
    PyErr_SetString(PyExc_ImportError,
                    "welko may only be initialised once per interpreter process");
    return nullptr;
  }
  PyRef module = PyRef::steal(PyModule_Create(&kModuleDef));
  if (!module) return nullptr;
  try {
    if (init_module(module.get()) != 0) return nullptr;
  } catch (...) {
    PyErr_SetString(PyExc_ImportError, "welko: module initialisation failed");
    return nullptr;
  }
  g_module = Py_NewRef(module.get());
  return module.release();
}

#pragma once
// The eight media classes of the module: EmbeddingModel, SpeechModel, ImageModel,
// TranscriptionModel, RerankingModel, VideoModel, SearchModel and Files. Each instance holds one
// shared reference to an immutable media model and offers one method, which reads its JSON
// arguments, runs the model's operation on the calling thread with the interpreter lock held
// (block_on_with_gil) and returns the result's JSON text. Instances are made only by the media
// factories. Interpreter lock required for everything here.

#include <Python.h>

#include <memory>

#include "core/media_models.hpp"
#include "python/py_class.hpp"

namespace welko::python {

template <class Model>
struct MediaObject : ObjectBase {
  struct Fields {
    std::shared_ptr<Model> model;
  } fields;
};

using EmbeddingModelObject = MediaObject<core::Embedder>;
using SpeechModelObject = MediaObject<core::SpeechGenerator>;
using ImageModelObject = MediaObject<core::ImageGenerator>;
using TranscriptionModelObject = MediaObject<core::Transcriber>;
using RerankingModelObject = MediaObject<core::Reranker>;
using VideoModelObject = MediaObject<core::VideoGenerator>;
using SearchModelObject = MediaObject<core::Searcher>;
using FilesObject = MediaObject<core::FileUploader>;

// Each creates its class (once) and adds it to `module`. 0, or -1 with the Python error set.
int add_embedding_model_class(PyObject* module);
int add_speech_model_class(PyObject* module);
int add_image_model_class(PyObject* module);
int add_transcription_model_class(PyObject* module);
int add_reranking_model_class(PyObject* module);
int add_video_model_class(PyObject* module);
int add_search_model_class(PyObject* module);
int add_files_class(PyObject* module);

// New instances over `model` (new references), or nullptr with the panic exception set.
PyObject* new_embedding_model_object(std::shared_ptr<core::Embedder> model);
PyObject* new_speech_model_object(std::shared_ptr<core::SpeechGenerator> model);
PyObject* new_image_model_object(std::shared_ptr<core::ImageGenerator> model);
PyObject* new_transcription_model_object(std::shared_ptr<core::Transcriber> model);
PyObject* new_reranking_model_object(std::shared_ptr<core::Reranker> model);
PyObject* new_video_model_object(std::shared_ptr<core::VideoGenerator> model);
PyObject* new_search_model_object(std::shared_ptr<core::Searcher> model);
PyObject* new_files_object(std::shared_ptr<core::FileUploader> model);

// The TranscriptionModel inside `obj`, or nullptr (no Python error set) when it is not one.
TranscriptionModelObject* as_transcription_model(PyObject* obj);

}  // namespace welko::python

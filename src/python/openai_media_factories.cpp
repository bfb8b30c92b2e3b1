/*
 * Python-callable factories that turn OpenAI credentials into media objects. model_state binds
 * (api_key, model_id, base_url) and converts each argument. It builds settings from the key, swaps
 * in the base URL only when one was given, and fills an OpenAIModelState. Each model factory moves
 * that state into a shared model and wraps it in its media class object. openai_files takes the
 * same path without a model id, building a files state from the settings instead.
 */
#include "python/openai_media_factories.hpp"

#include <memory>
#include <optional>
#include <string>

#include "providers/openai/embedding_model.hpp"
#include "providers/openai/files.hpp"
#include "providers/openai/image_model.hpp"
#include "providers/openai/speech_model.hpp"
#include "providers/openai/transcription_model.hpp"
#include "providers/openai_compatible/openai_settings.hpp"
#include "python/arg_binder.hpp"
#include "python/media_classes.hpp"

namespace welko::python {

namespace {

// Parameter names in binding order; bound[0], bound[1] and bound[2] below follow this order.
constexpr const char* kModelParams[] = {"api_key", "model_id", "base_url"};

// Binds (api_key, model_id, base_url=None) and builds the model state; false with TypeError set.
bool model_state(const char* display, PyObject* args, PyObject* kwargs,
                 providers::OpenAIModelState& out) {
  PyObject* bound[3];
  if (!bind_args(Signature{display, kModelParams, 3, 2}, args, kwargs, bound)) return false;
  std::string_view api_key, model_id;
  // Stays empty unless arg_opt_str finds a value, and then the URL set by openai_settings_new is
  // kept.
  std::optional<std::string_view> base_url;
  if (!arg_str("api_key", bound[0], api_key) || !arg_str("model_id", bound[1], model_id) ||
      !arg_opt_str("base_url", bound[2], base_url)) {
    return false;
  }
  // The key view is copied into an owned std::string for the settings.
  auto settings = providers::openai_settings_new(std::string(api_key));
  if (base_url) settings = providers::openai_settings_with_base_url(std::move(settings), *base_url);
  out = providers::openai_model_state_new(settings, model_id);
  return true;
}

}  // namespace

PyObject* openai_embedding(PyObject*, PyObject* args, PyObject* kwargs) {
  providers::OpenAIModelState state;
  // On failure model_state has already set the exception, so nullptr is returned as it stands.
  if (!model_state("openai_embedding()", args, kwargs, state)) return nullptr;
  return new_embedding_model_object(
      std::make_shared<providers::openai::OpenAIEmbeddingModel>(std::move(state)));
}

PyObject* openai_speech(PyObject*, PyObject* args, PyObject* kwargs) {
  providers::OpenAIModelState state;
  if (!model_state("openai_speech()", args, kwargs, state)) return nullptr;
  return new_speech_model_object(
      std::make_shared<providers::openai::OpenAISpeechModel>(std::move(state)));
}

PyObject* openai_image(PyObject*, PyObject* args, PyObject* kwargs) {
  providers::OpenAIModelState state;
  if (!model_state("openai_image()", args, kwargs, state)) return nullptr;
  return new_image_model_object(
      std::make_shared<providers::openai::OpenAIImageModel>(std::move(state)));
}

PyObject* openai_transcription(PyObject*, PyObject* args, PyObject* kwargs) {
  providers::OpenAIModelState state;
  if (!model_state("openai_transcription()", args, kwargs, state)) return nullptr;
  return new_transcription_model_object(
      std::make_shared<providers::openai::OpenAITranscriptionModel>(std::move(state)));
}

namespace {

constexpr const char* kFilesParams[] = {"api_key", "base_url"};

}  // namespace

// Same settings path as model_state, but with only api_key and base_url bound, and no model state
// built.
PyObject* openai_files(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* bound[2];
  if (!bind_args(Signature{"openai_files()", kFilesParams, 2, 1}, args, kwargs, bound)) {
    return nullptr;
  }
  std::string_view api_key;
  std::optional<std::string_view> base_url;
  if (!arg_str("api_key", bound[0], api_key) || !arg_opt_str("base_url", bound[1], base_url)) {
    return nullptr;
  }
  auto settings = providers::openai_settings_new(std::string(api_key));
  if (base_url) settings = providers::openai_settings_with_base_url(std::move(settings), *base_url);
  return new_files_object(std::make_shared<providers::openai::OpenAIFiles>(
      providers::openai_files_state_new(settings)));
}

}  // namespace welko::python

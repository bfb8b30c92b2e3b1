#include "python/openai_media_factories.hpp"

#include <memory>
#include <optional>
#include <string>

#include "providers/openai/embedding_model.hpp"
#include "providers/openai_compatible/openai_settings.hpp"
#include "python/arg_binder.hpp"
#include "python/media_classes.hpp"

namespace welko::python {

namespace {

constexpr const char* kModelParams[] = {"api_key", "model_id", "base_url"};

// Binds (api_key, model_id, base_url=None) and builds the model state; false with TypeError set.
bool model_state(const char* display, PyObject* args, PyObject* kwargs,
                 providers::OpenAIModelState& out) {
  PyObject* bound[3];
  if (!bind_args(Signature{display, kModelParams, 3, 2}, args, kwargs, bound)) return false;
  std::string_view api_key, model_id;
  std::optional<std::string_view> base_url;
  if (!arg_str("api_key", bound[0], api_key) || !arg_str("model_id", bound[1], model_id) ||
      !arg_opt_str("base_url", bound[2], base_url)) {
    return false;
  }
  auto settings = providers::openai_settings_new(std::string(api_key));
  if (base_url) settings = providers::openai_settings_with_base_url(std::move(settings), *base_url);
  out = providers::openai_model_state_new(settings, model_id);
  return true;
}

}  // namespace

PyObject* openai_embedding(PyObject*, PyObject* args, PyObject* kwargs) {
  providers::OpenAIModelState state;
  if (!model_state("openai_embedding()", args, kwargs, state)) return nullptr;
  return new_embedding_model_object(
      std::make_shared<providers::openai::OpenAIEmbeddingModel>(std::move(state)));
}

}  // namespace welko::python

#include "python/media_factories_other.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "providers/cohere/cohere_settings.hpp"
#include "providers/cohere/embedding_model.hpp"
#include "providers/cohere/reranking_model.hpp"
#include "providers/google/embedding_model.hpp"
#include "providers/google/google_settings.hpp"
#include "providers/google/image_model.hpp"
#include "providers/google/video_model.hpp"
#include "providers/tavily/search_model.hpp"
#include "providers/tavily/tavily_settings.hpp"
#include "python/arg_binder.hpp"
#include "python/media_classes.hpp"

namespace welko::python {

namespace {

constexpr const char* kModelParams[] = {"api_key", "model_id", "base_url"};

// (api_key, model_id, base_url=None), bound and converted; false with TypeError set.
struct ModelArgs {
  std::string_view api_key;
  std::string_view model_id;
  std::optional<std::string_view> base_url;
};

bool model_args(const char* display, PyObject* args, PyObject* kwargs, ModelArgs& out) {
  PyObject* bound[3];
  if (!bind_args(Signature{display, kModelParams, 3, 2}, args, kwargs, bound)) return false;
  return arg_str("api_key", bound[0], out.api_key) && arg_str("model_id", bound[1], out.model_id) &&
         arg_opt_str("base_url", bound[2], out.base_url);
}

bool cohere_state(const char* display, PyObject* args, PyObject* kwargs,
                  providers::cohere::CohereModelState& out) {
  ModelArgs a;
  if (!model_args(display, args, kwargs, a)) return false;
  auto settings = providers::cohere::cohere_settings_new(std::string(a.api_key));
  if (a.base_url) {
    settings = providers::cohere::cohere_settings_with_base_url(std::move(settings), *a.base_url);
  }
  out = providers::cohere::cohere_model_state_new(settings, a.model_id);
  return true;
}

providers::google::GoogleSettings google_settings(const ModelArgs& a) {
  auto settings = providers::google::google_settings_new(a.api_key);
  if (a.base_url) {
    settings = providers::google::google_settings_with_base_url(std::move(settings), *a.base_url);
  }
  return settings;
}

bool google_state(const char* display, PyObject* args, PyObject* kwargs,
                  providers::google::GoogleModelState& out) {
  ModelArgs a;
  if (!model_args(display, args, kwargs, a)) return false;
  out = providers::google::google_model_state_new(google_settings(a), a.model_id);
  return true;
}

}  // namespace

PyObject* cohere_embedding(PyObject*, PyObject* args, PyObject* kwargs) {
  providers::cohere::CohereModelState state;
  if (!cohere_state("cohere_embedding()", args, kwargs, state)) return nullptr;
  return new_embedding_model_object(
      std::make_shared<providers::cohere::CohereEmbeddingModel>(std::move(state)));
}

PyObject* cohere_reranking(PyObject*, PyObject* args, PyObject* kwargs) {
  providers::cohere::CohereModelState state;
  if (!cohere_state("cohere_reranking()", args, kwargs, state)) return nullptr;
  return new_reranking_model_object(
      std::make_shared<providers::cohere::CohereRerankingModel>(std::move(state)));
}

PyObject* google_embedding(PyObject*, PyObject* args, PyObject* kwargs) {
  providers::google::GoogleModelState state;
  if (!google_state("google_embedding()", args, kwargs, state)) return nullptr;
  return new_embedding_model_object(
      std::make_shared<providers::google::GoogleEmbeddingModel>(std::move(state)));
}

PyObject* google_image(PyObject*, PyObject* args, PyObject* kwargs) {
  ModelArgs a;
  if (!model_args("google_image()", args, kwargs, a)) return nullptr;
  return new_image_model_object(std::make_shared<providers::google::GoogleImageModel>(
      providers::google::google_image_model_new(google_settings(a), a.model_id)));
}

PyObject* google_video(PyObject*, PyObject* args, PyObject* kwargs) {
  providers::google::GoogleModelState state;
  if (!google_state("google_video()", args, kwargs, state)) return nullptr;
  return new_video_model_object(
      std::make_shared<providers::google::GoogleVideoModel>(std::move(state)));
}

namespace {

constexpr const char* kSearchParams[] = {"api_key", "base_url"};

}  // namespace

PyObject* tavily_search(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* bound[2];
  if (!bind_args(Signature{"tavily_search()", kSearchParams, 2, 1}, args, kwargs, bound)) {
    return nullptr;
  }
  std::string_view api_key;
  std::optional<std::string_view> base_url;
  if (!arg_str("api_key", bound[0], api_key) || !arg_opt_str("base_url", bound[1], base_url)) {
    return nullptr;
  }
  auto settings = providers::tavily::tavily_settings_new(api_key);
  if (base_url) {
    settings = providers::tavily::tavily_settings_with_base_url(std::move(settings), *base_url);
  }
  return new_search_model_object(std::make_shared<providers::tavily::TavilySearchModel>(
      providers::tavily::tavily_search_model_new(settings)));
}

}  // namespace welko::python

#include "python/google_factories.hpp"

#include <optional>
#include <string_view>

#include "providers/google/google_chat_model.hpp"
#include "providers/google/google_settings.hpp"
#include "providers/vertex/vertex_chat_model.hpp"
#include "providers/vertex/vertex_settings.hpp"
#include "python/arg_binder.hpp"
#include "python/exceptions.hpp"
#include "python/model_object.hpp"

namespace welko::python {
namespace {

constexpr const char* kGoogleParams[] = {"api_key", "model_id", "base_url"};
constexpr const char* kVertexParams[] = {"access_token", "project", "location", "model_id",
                                         "base_url"};

}  // namespace

PyObject* google(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* bound[3];
  if (!bind_args(Signature{"google()", kGoogleParams, 3, 2}, args, kwargs, bound)) return nullptr;
  std::string_view api_key, model_id;
  std::optional<std::string_view> base_url;
  if (!arg_str("api_key", bound[0], api_key) || !arg_str("model_id", bound[1], model_id) ||
      !arg_opt_str("base_url", bound[2], base_url)) {
    return nullptr;
  }
  namespace g = providers::google;
  g::GoogleSettings settings = g::google_settings_new(api_key);
  if (base_url) settings = g::google_settings_with_base_url(std::move(settings), *base_url);
  auto model = g::google_chat_model_new(settings, model_id);
  if (!model.ok()) return raise_core_error(model.error());
  return new_model_object(std::move(model).value());
}

PyObject* vertex(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* bound[5];
  if (!bind_args(Signature{"vertex()", kVertexParams, 5, 4}, args, kwargs, bound)) return nullptr;
  std::string_view access_token, project, location, model_id;
  std::optional<std::string_view> base_url;
  if (!arg_str("access_token", bound[0], access_token) || !arg_str("project", bound[1], project) ||
      !arg_str("location", bound[2], location) || !arg_str("model_id", bound[3], model_id) ||
      !arg_opt_str("base_url", bound[4], base_url)) {
    return nullptr;
  }
  namespace v = providers::vertex;
  v::VertexSettings settings = v::vertex_settings_new(access_token, project, location);
  if (base_url) settings = v::vertex_settings_with_base_url(std::move(settings), *base_url);
  auto model = v::vertex_chat_model_new(settings, model_id);
  if (!model.ok()) return raise_core_error(model.error());
  return new_model_object(std::move(model).value());
}

}  // namespace welko::python

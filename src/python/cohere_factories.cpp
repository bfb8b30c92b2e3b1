/*
 * Implements cohere(): binds api_key and model_id as required str and base_url as optional. It
 * builds Cohere settings from an owned copy of the key, applies base_url only when given, and
 * returns the chat model as a new Model object.
 */
#include "python/cohere_factories.hpp"

#include <string>
#include <string_view>

#include "providers/cohere/chat_model.hpp"
#include "providers/cohere/cohere_settings.hpp"
#include "python/arg_binder.hpp"
#include "python/model_object.hpp"

namespace welko::python {
namespace {

constexpr const char* kParams[] = {"api_key", "model_id", "base_url"};

}  // namespace

PyObject* cohere(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* bound[3];
  // Any binding or conversion failure returns nullptr with the TypeError already set.
  if (!bind_args(Signature{"cohere()", kParams, 3, 2}, args, kwargs, bound)) return nullptr;
  std::string_view api_key, model_id;
  std::optional<std::string_view> base_url;
  if (!arg_str("api_key", bound[0], api_key) || !arg_str("model_id", bound[1], model_id) ||
      !arg_opt_str("base_url", bound[2], base_url)) {
    return nullptr;
  }
  namespace co = providers::cohere;
  co::CohereSettings settings = co::cohere_settings_new(std::string(api_key));
  if (base_url) settings = co::cohere_settings_with_base_url(std::move(settings), *base_url);
  return new_model_object(co::cohere_chat_model_new(settings, model_id));
}

}  // namespace welko::python

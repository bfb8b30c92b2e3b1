/*
 * Both factories bind the same three Python arguments and turn them into a chat model wrapped as a
 * Python model object; mistral edits its settings after building them, while xai passes the
 * optional base_url straight into its settings.
 */
#include "python/xai_mistral_factories.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "providers/mistral/mistral_chat_model.hpp"
#include "providers/xai/xai_chat_model.hpp"
#include "python/arg_binder.hpp"
#include "python/model_object.hpp"

namespace welko::python {
namespace {

constexpr const char* kParams[] = {"api_key", "model_id", "base_url"};

struct Args {
  std::string_view api_key;
  std::string_view model_id;
  std::optional<std::string_view> base_url;
};

bool bind(const char* display, PyObject* args, PyObject* kwargs, Args& out) {
  PyObject* bound[3];
  // Three parameters, of which the first two are required; the && chain stops at the first
  // conversion that fails, so the exception it set is the one reported.
  if (!bind_args(Signature{display, kParams, 3, 2}, args, kwargs, bound)) return false;
  return arg_str("api_key", bound[0], out.api_key) && arg_str("model_id", bound[1], out.model_id) &&
         arg_opt_str("base_url", bound[2], out.base_url);
}

}  // namespace

PyObject* mistral(PyObject*, PyObject* args, PyObject* kwargs) {
  Args a;
  if (!bind("mistral()", args, kwargs, a)) return nullptr;
  namespace m = providers::mistral;
  m::MistralSettings settings = m::mistral_settings_new(std::string(a.api_key));
  // The settings' own base URL stays unless the caller passed base_url.
  if (a.base_url) settings = m::mistral_settings_with_base_url(std::move(settings), *a.base_url);
  return new_model_object(m::mistral_chat_model_new(settings, a.model_id));
}

PyObject* xai(PyObject*, PyObject* args, PyObject* kwargs) {
  Args a;
  if (!bind("xai()", args, kwargs, a)) return nullptr;
  namespace x = providers::xai;
  return new_model_object(
      x::xai_chat_model_new(x::xai_settings(std::string(a.api_key), a.base_url), a.model_id));
}

}  // namespace welko::python

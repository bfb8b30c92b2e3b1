/*
 * Python-callable module functions that turn call arguments into a chat model or provider handle
 * object. Each binds positional and keyword arguments against a fixed parameter list, converts
 * each bound object to a string view, and checks any base URL before building anything. openai and
 * azure build provider settings directly; deepseek, provider and create_provider go through the
 * provider registry with optional ProviderOptions. Every failure returns nullptr with a Python
 * exception set, either by the argument helpers or through raise_core_error for a library error.
 */
#include "python/factory_functions.hpp"

#include <string>

#include "core/core_error.hpp"
#include "core/json/json_reader.hpp"
#include "core/log/logging.hpp"
#include "providers/azure/azure_chat_model.hpp"
#include "providers/azure/azure_settings.hpp"
#include "providers/catalogue.hpp"
#include "providers/catalogue_fetch.hpp"
#include "providers/openai/chat_model.hpp"
#include "providers/openai_compatible/external_registry.hpp"
#include "providers/openai_compatible/openai_settings.hpp"
#include "providers/openai_compatible/registry_provider.hpp"
#include "providers/openai_compatible/registry_readers.hpp"
#include "providers/provider_options.hpp"
#include "python/arg_binder.hpp"
#include "python/entry.hpp"
#include "python/exceptions.hpp"
#include "python/json_args.hpp"
#include "python/model_object.hpp"
#include "python/module_registry.hpp"
#include "python/provider_handle.hpp"
#include "python/runtime_waits.hpp"
#include "transport/http/base_url.hpp"
#include "transport/http/proxy_config.hpp"

namespace welko::python {

namespace {

// The order here fixes the indices of the bound array that bind_chat_factory reads: api_key at 0,
// model_id at 1, base_url at 2.
constexpr const char* kChatFactoryParams[] = {"api_key", "model_id", "base_url"};

// Filled by bind_chat_factory; base_url stays empty when the caller gave none.
struct ChatFactoryArgs {
  std::string_view api_key;
  std::string_view model_id;
  std::optional<std::string_view> base_url;
};

bool bind_chat_factory(const char* display, PyObject* args, PyObject* kwargs,
                       ChatFactoryArgs& out) {
  PyObject* bound[3];
  // The conversions run left to right and stop at the first failure, whose exception is the one
  // left set.
  if (!bind_args(Signature{display, kChatFactoryParams, 3, 2}, args, kwargs, bound)) return false;
  return arg_str("api_key", bound[0], out.api_key) && arg_str("model_id", bound[1], out.model_id) &&
         arg_opt_str("base_url", bound[2], out.base_url);
}

// Raises InvalidArgumentError for a base URL that paths cannot be appended to.
bool base_url_ok(const std::optional<std::string_view>& base_url) {
  // An absent base URL passes, so the provider's own default stays in effect.
  if (!base_url) return true;
  if (auto st = transport::check_base_url(*base_url); !st.ok()) {
    // The check's own error is raised unchanged, so its kind decides the Python class.
    raise_core_error(st.error());
    return false;
  }
  return true;
}

}  // namespace

PyObject* openai(PyObject*, PyObject* args, PyObject* kwargs) {
  ChatFactoryArgs a;
  // The URL check runs only after binding succeeded, so a binding error is never replaced by a URL
  // error.
  if (!bind_chat_factory("openai()", args, kwargs, a) || !base_url_ok(a.base_url)) return nullptr;
  // The key is copied into a std::string for the settings; the base URL is passed as a view.
  providers::OpenAISettings settings = providers::openai_settings_new(std::string(a.api_key));
  if (a.base_url)
    settings = providers::openai_settings_with_base_url(std::move(settings), *a.base_url);
  return new_model_object(providers::openai::openai_chat_model_new(settings, a.model_id));
}

PyObject* deepseek(PyObject*, PyObject* args, PyObject* kwargs) {
  ChatFactoryArgs a;
  if (!bind_chat_factory("deepseek()", args, kwargs, a) || !base_url_ok(a.base_url)) return nullptr;
  std::optional<providers::ProviderOptions> options;
  // Options are made only when a base URL was given; otherwise none is passed and the registry's
  // defaults apply.
  if (a.base_url) options.emplace().base_url = std::string(*a.base_url);
  auto model =
      providers::registry_language_model("deepseek", std::string(a.api_key), a.model_id, options);
  // A failure of the registry lookup or construction reaches Python as the exception of its error
  // kind.
  if (!model.ok()) return raise_core_error(model.error());
  return new_model_object(std::move(model).value());
}

namespace {

constexpr const char* kAzureParams[] = {"api_key", "resource_name", "deployment", "api_version",
                                        "base_url"};

}  // namespace

PyObject* azure(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* bound[5];
  if (!bind_args(Signature{"azure()", kAzureParams, 5, 3}, args, kwargs, bound)) return nullptr;
  std::string_view api_key, resource_name, deployment;
  std::optional<std::string_view> api_version, base_url;
  if (!arg_str("api_key", bound[0], api_key) ||
      !arg_str("resource_name", bound[1], resource_name) ||
      !arg_str("deployment", bound[2], deployment) ||
      !arg_opt_str("api_version", bound[3], api_version) ||
      !arg_opt_str("base_url", bound[4], base_url) || !base_url_ok(base_url)) {
    return nullptr;
  }
  namespace az = providers::azure;
  // Settings start from their defaults with the key set, and each optional field is applied only
  // when given.
  az::AzureSettings settings = az::azure_settings_with_api_key(az::azure_settings_new(), api_key);
  if (base_url) settings = az::azure_settings_with_base_url(std::move(settings), *base_url);
  // An empty version keeps the default; an empty resource name leaves it unset.
  if (api_version && !api_version->empty()) {
    settings = az::azure_settings_with_api_version(std::move(settings), *api_version);
  }
  if (!resource_name.empty()) {
    settings = az::azure_settings_with_resource_name(std::move(settings), resource_name);
  }
  // Validation runs once every field is set, so it sees the final combination.
  auto valid = az::azure_settings_validate(std::move(settings));
  if (!valid.ok()) return raise_core_error(valid.error());
  return new_model_object(az::azure_chat_model_new(valid.value(), deployment));
}

// The options of `provider` and `create_provider`: `config_json` (absent, blank or "null" means
// none) with `base_url` laid over it, the parameter winning over the JSON member.

namespace {

// Returns false with the exception set. Example: config_json {"base_url":"a"} and base_url "b"
// give options whose base_url is "b"; the JSON's other members stay as parsed.
bool registry_options(std::optional<std::string_view> config_json,
                      std::optional<std::string_view> base_url,
                      std::optional<providers::ProviderOptions>& out) {
  // The null-or-blank test means such a config leaves out untouched, as if no JSON were given.
  if (config_json && !is_absent_json(*config_json)) {
    auto parsed = core::json::from_text<providers::ProviderOptions>(*config_json);
    if (!parsed.ok()) {
      // The parser's message is kept after the "invalid config: " prefix, and the error is raised
      // as a JSON parse error.
      raise_core_error(core::CoreError::json_parse("invalid config: " + parsed.error().message()));
      return false;
    }
    out = std::move(parsed).value();
  }
  if (base_url) {
    // A base URL given without JSON creates options holding only that member.
    if (!out) out.emplace();
    out->base_url = std::string(*base_url);
  }
  // The URL is checked after merging, so a base_url from the JSON is checked too, whichever source
  // won.
  if (out && out->base_url) return base_url_ok(*out->base_url);
  return true;
}

constexpr const char* kProviderParams[] = {"name", "api_key", "model_id", "base_url",
                                           "config_json"};

}  // namespace

PyObject* provider(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* bound[5];
  if (!bind_args(Signature{"provider()", kProviderParams, 5, 3}, args, kwargs, bound)) {
    return nullptr;
  }
  std::string_view name, model_id;
  std::optional<std::string_view> api_key, base_url, config_json;
  if (!arg_str("name", bound[0], name) || !arg_opt_str("api_key", bound[1], api_key) ||
      !arg_str("model_id", bound[2], model_id) || !arg_opt_str("base_url", bound[3], base_url) ||
      !arg_opt_str("config_json", bound[4], config_json)) {
    return nullptr;
  }
  std::optional<providers::ProviderOptions> options;
  if (!registry_options(config_json, base_url, options)) return nullptr;
  // Unlike deepseek, api_key may be absent here and is passed through owned as it stands.
  auto model = providers::registry_language_model(name, owned(api_key), model_id, options);
  if (!model.ok()) return raise_core_error(model.error());
  return new_model_object(std::move(model).value());
}

namespace {

constexpr const char* kCreateProviderParams[] = {"name", "api_key", "base_url", "config_json"};

}  // namespace

PyObject* create_provider(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* bound[4];
  if (!bind_args(Signature{"create_provider()", kCreateProviderParams, 4, 1}, args, kwargs,
                 bound)) {
    return nullptr;
  }
  std::string_view name;
  std::optional<std::string_view> api_key, base_url, config_json;
  if (!arg_str("name", bound[0], name) || !arg_opt_str("api_key", bound[1], api_key) ||
      !arg_opt_str("base_url", bound[2], base_url) ||
      !arg_opt_str("config_json", bound[3], config_json)) {
    return nullptr;
  }
  std::optional<providers::ProviderOptions> options;
  if (!registry_options(config_json, base_url, options)) return nullptr;
  // This path yields a provider handle instead of a model, so the result is wrapped by
  // new_provider_handle_object.
  auto handle = providers::create_registry_provider(name, owned(api_key), options);
  if (!handle.ok()) return raise_core_error(handle.error());
  return new_provider_handle_object(std::move(handle).value());
}

}  // namespace welko::python

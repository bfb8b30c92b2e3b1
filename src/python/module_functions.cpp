#include "python/module_functions.hpp"

#include <string>

#include "core/core_error.hpp"
#include "core/json/json_reader.hpp"
#include "providers/azure/azure_chat_model.hpp"
#include "providers/azure/azure_settings.hpp"
#include "providers/catalogue.hpp"
#include "providers/catalogue_fetch.hpp"
#include "providers/external_registry.hpp"
#include "providers/openai/chat_model.hpp"
#include "providers/openai_settings.hpp"
#include "providers/provider_options.hpp"
#include "providers/provider_readers.hpp"
#include "providers/registry_provider.hpp"
#include "python/arg_binder.hpp"
#include "python/entry.hpp"
#include "python/exceptions.hpp"
#include "python/json_args.hpp"
#include "python/model_object.hpp"
#include "python/module_registry.hpp"
#include "python/provider_handle.hpp"
#include "python/runtime_waits.hpp"
#include "transport/logging.hpp"
#include "transport/proxy_config.hpp"

namespace welko::python {

namespace {

// --- Process-wide settings ------------------------------------------------------------------

constexpr const char* kLevelParams[] = {"level"};

PyObject* init_logging(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* bound[1];
  if (!bind_args(Signature{"init_logging()", kLevelParams, 1, 1}, args, kwargs, bound)) {
    return nullptr;
  }
  std::string_view level;
  if (!arg_str("level", bound[0], level)) return nullptr;
  // A blank level means "warn"; any other text goes on exactly as given (spaces included) and the
  // log's own parser decides, falling back to "warn" when it cannot read it.
  transport::init_logging_once(is_blank(level) ? std::string_view("warn") : level);
  Py_RETURN_NONE;
}

constexpr const char* kConfigParams[] = {"config"};

PyObject* init_proxy(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* bound[1];
  if (!bind_args(Signature{"init_proxy()", kConfigParams, 1, 1}, args, kwargs, bound)) {
    return nullptr;
  }
  std::string_view config;
  if (!arg_str("config", bound[0], config)) return nullptr;
  auto parsed = transport::read_proxy_config(config);
  if (!parsed.ok()) {
    return raise_core_error(core::CoreError::invalid_argument("invalid proxy config JSON: " +
                                                              parsed.error().message()));
  }
  // Only the first configuration of the process counts; a later one is dropped without notice.
  (void)transport::install_proxy_config(std::move(parsed).value());
  Py_RETURN_NONE;
}

constexpr const char* kConfigJsonParams[] = {"config_json"};

PyObject* register_providers(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* bound[1];
  if (!bind_args(Signature{"register_providers()", kConfigJsonParams, 1, 1}, args, kwargs, bound)) {
    return nullptr;
  }
  std::string_view config;
  if (!arg_str("config_json", bound[0], config)) return nullptr;
  auto status = providers::register_providers_json(config);
  if (!status.ok()) return raise_core_error(status.error());
  Py_RETURN_NONE;
}

// --- Model factories --------------------------------------------------------------------------

constexpr const char* kChatFactoryParams[] = {"api_key", "model_id", "base_url"};

struct ChatFactoryArgs {
  std::string_view api_key;
  std::string_view model_id;
  std::optional<std::string_view> base_url;
};

bool bind_chat_factory(const char* display, PyObject* args, PyObject* kwargs,
                       ChatFactoryArgs& out) {
  PyObject* bound[3];
  if (!bind_args(Signature{display, kChatFactoryParams, 3, 2}, args, kwargs, bound)) return false;
  return arg_str("api_key", bound[0], out.api_key) && arg_str("model_id", bound[1], out.model_id) &&
         arg_opt_str("base_url", bound[2], out.base_url);
}

PyObject* openai(PyObject*, PyObject* args, PyObject* kwargs) {
  ChatFactoryArgs a;
  if (!bind_chat_factory("openai()", args, kwargs, a)) return nullptr;
  providers::OpenAISettings settings = providers::openai_settings_new(std::string(a.api_key));
  if (a.base_url)
    settings = providers::openai_settings_with_base_url(std::move(settings), *a.base_url);
  return new_model_object(providers::openai::openai_chat_model_new(settings, a.model_id));
}

PyObject* deepseek(PyObject*, PyObject* args, PyObject* kwargs) {
  ChatFactoryArgs a;
  if (!bind_chat_factory("deepseek()", args, kwargs, a)) return nullptr;
  std::optional<providers::ProviderOptions> options;
  if (a.base_url) options.emplace().base_url = std::string(*a.base_url);
  auto model =
      providers::registry_language_model("deepseek", std::string(a.api_key), a.model_id, options);
  if (!model.ok()) return raise_core_error(model.error());
  return new_model_object(std::move(model).value());
}

constexpr const char* kAzureParams[] = {"api_key", "resource_name", "deployment", "api_version",
                                        "base_url"};

PyObject* azure(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* bound[5];
  if (!bind_args(Signature{"azure()", kAzureParams, 5, 3}, args, kwargs, bound)) return nullptr;
  std::string_view api_key, resource_name, deployment;
  std::optional<std::string_view> api_version, base_url;
  if (!arg_str("api_key", bound[0], api_key) ||
      !arg_str("resource_name", bound[1], resource_name) ||
      !arg_str("deployment", bound[2], deployment) ||
      !arg_opt_str("api_version", bound[3], api_version) ||
      !arg_opt_str("base_url", bound[4], base_url)) {
    return nullptr;
  }
  namespace az = providers::azure;
  az::AzureSettings settings = az::azure_settings_with_api_key(az::azure_settings_new(), api_key);
  if (base_url) settings = az::azure_settings_with_base_url(std::move(settings), *base_url);
  // An empty version keeps the default; an empty resource name leaves it unset.
  if (api_version && !api_version->empty()) {
    settings = az::azure_settings_with_api_version(std::move(settings), *api_version);
  }
  if (!resource_name.empty()) {
    settings = az::azure_settings_with_resource_name(std::move(settings), resource_name);
  }
  auto valid = az::azure_settings_validate(std::move(settings));
  if (!valid.ok()) return raise_core_error(valid.error());
  return new_model_object(az::azure_chat_model_new(valid.value(), deployment));
}

// The options of `provider` and `create_provider`: `config_json` (absent, blank or "null" means
// none) with `base_url` laid over it, the parameter winning over the JSON member.
bool registry_options(std::optional<std::string_view> config_json,
                      std::optional<std::string_view> base_url,
                      std::optional<providers::ProviderOptions>& out) {
  if (config_json && !is_absent_json(*config_json)) {
    auto parsed = core::json::from_text<providers::ProviderOptions>(*config_json);
    if (!parsed.ok()) {
      raise_core_error(core::CoreError::json_parse("invalid config: " + parsed.error().message()));
      return false;
    }
    out = std::move(parsed).value();
  }
  if (base_url) {
    if (!out) out.emplace();
    out->base_url = std::string(*base_url);
  }
  return true;
}

std::optional<std::string> owned(std::optional<std::string_view> s) {
  return s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
}

constexpr const char* kProviderParams[] = {"name", "api_key", "model_id", "base_url",
                                           "config_json"};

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
  auto model = providers::registry_language_model(name, owned(api_key), model_id, options);
  if (!model.ok()) return raise_core_error(model.error());
  return new_model_object(std::move(model).value());
}

constexpr const char* kCreateProviderParams[] = {"name", "api_key", "base_url", "config_json"};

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
  auto handle = providers::create_registry_provider(name, owned(api_key), options);
  if (!handle.ok()) return raise_core_error(handle.error());
  return new_provider_handle_object(std::move(handle).value());
}

// --- Model catalogue --------------------------------------------------------------------------

constexpr const char* kSourceUrlParams[] = {"source_url"};

PyObject* get_model_specs(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* bound[1];
  if (!bind_args(Signature{"get_model_specs()", kSourceUrlParams, 1, 0}, args, kwargs, bound)) {
    return nullptr;
  }
  std::optional<std::string_view> source_url;
  if (!arg_opt_str("source_url", bound[0], source_url)) return nullptr;
  // The whole download happens with the interpreter lock held, like every result-returning call.
  auto catalogue = block_on_with_gil(providers::fetch_catalogue(owned(source_url)));
  if (!catalogue.ok()) return raise_core_error(catalogue.error());
  std::string out;
  providers::write_catalogue(out, catalogue.value());
  return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

#define KW(name, body, doc) \
  { name, WELKO_KW_METH(body), METH_VARARGS | METH_KEYWORDS, doc }

// Registration order is part of the module's surface (`__all__`).
PyMethodDef kFunctions[] = {
    KW("init_logging", init_logging,
       "init_logging(level)\n--\n\n"
       "初始化全局日志。幂等：重复调用不生效；宿主已安装自己的日志订阅器时为空操作。\n"
       "level 取值：off / error / warn / info / debug / trace；空文本回退为 warn。\n"
       "环境变量 WELKO_LOG 与 WELKO_LOG_LEVEL 优先于 level。\n"
       "日志写到标准错误输出。"),
    KW("register_providers", register_providers,
       "register_providers(config_json)\n--\n\n"
       "Register external OpenAI-compatible providers from a JSON configuration text.\n"
       "Entries override same-named built-in providers or add new ones.\n"
       "Shape: {\"providers\": [{\"name\": ..., \"base_url\": ..., ...}, ...]}.\n"
       "Raises WelkoError on invalid JSON or a validation failure."),
    KW("init_proxy", init_proxy,
       "init_proxy(config)\n--\n\n"
       "Set the global proxy configuration. Call it before the first generate_text or\n"
       "stream_text call: once the shared HTTP client exists it is a no-op.\n"
       "JSON shape: {\"http_url\"?, \"https_url\"?, \"all_url\"?, \"no_proxy\"?}.\n"
       "Raises WelkoError on invalid JSON."),
    KW("openai", openai,
       "openai(api_key, model_id, base_url=None)\n--\n\n"
       "Create an OpenAI chat model. `base_url` replaces the public endpoint."),
    KW("deepseek", deepseek,
       "deepseek(api_key, model_id, base_url=None)\n--\n\n"
       "Create a DeepSeek chat model (the \"deepseek\" registry entry)."),
    KW("azure", azure,
       "azure(api_key, resource_name, deployment, api_version=None, base_url=None)\n--\n\n"
       "Create an Azure OpenAI chat model for one deployment. Needs `resource_name`\n"
       "or `base_url`; `api_version` defaults to \"2024-10-21\"."),
    KW("provider", provider,
       "provider(name, api_key, model_id, base_url=None, config_json=None)\n--\n\n"
       "Create a chat model of a registered OpenAI-compatible provider by name.\n"
       "`api_key` None reads the provider's key variable; `config_json` holds\n"
       "ProviderOptions (`base_url`, `headers`, `organization`, `project`,\n"
       "`max_retries`, `body_overrides`)."),
    KW("create_provider", create_provider,
       "create_provider(name, api_key=None, base_url=None, config_json=None)\n--\n\n"
       "Create a ProviderHandle for a registered OpenAI-compatible provider."),
    KW("get_model_specs", get_model_specs,
       "get_model_specs(source_url=None)\n--\n\n"
       "Fetch the community model catalogue (RFC-0027) and return it as a JSON\n"
       "string (serialized `Catalogue`). `source_url` defaults to the tirsel\n"
       "`dist/all.json`."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_module_functions(PyObject* module) {
  for (PyMethodDef* def = kFunctions; def->ml_name != nullptr; ++def) {
    if (add_function(module, def) != 0) return -1;
  }
  return 0;
}

}  // namespace welko::python

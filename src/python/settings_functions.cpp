#include "python/settings_functions.hpp"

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
#include "transport/http/proxy_config.hpp"

namespace welko::python {

namespace {

constexpr const char* kLevelParams[] = {"level"};

}  // namespace

PyObject* init_logging(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* bound[1];
  if (!bind_args(Signature{"init_logging()", kLevelParams, 1, 1}, args, kwargs, bound)) {
    return nullptr;
  }
  std::string_view level;
  if (!arg_str("level", bound[0], level)) return nullptr;
  // A blank level means "warn"; any other text goes on exactly as given (spaces included) and the
  // log's own parser decides, falling back to "warn" when it cannot read it.
  core::init_logging_once(is_blank(level) ? std::string_view("warn") : level);
  Py_RETURN_NONE;
}

namespace {

constexpr const char* kConfigParams[] = {"config"};

}  // namespace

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
  // Refused rather than skipped: calls would otherwise go direct, around the intended proxy.
  if (auto st = transport::check_proxy_config(*parsed); !st.ok())
    return raise_core_error(st.error());
  // Only the first configuration of the process counts; a later one is dropped without notice.
  (void)transport::install_proxy_config(std::move(parsed).value());
  Py_RETURN_NONE;
}

namespace {

constexpr const char* kConfigJsonParams[] = {"config_json"};

}  // namespace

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

}  // namespace welko::python

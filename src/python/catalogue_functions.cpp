/*
 * Implements get_model_specs(), which binds an optional source_url and runs the catalogue fetch to
 * completion. It then writes the catalogue as text and returns it as a new Python str. A fetch
 * failure is raised as the module's exception through raise_core_error.
 */
#include "python/catalogue_functions.hpp"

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

constexpr const char* kSourceUrlParams[] = {"source_url"};

}  // namespace

PyObject* get_model_specs(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* bound[1];
  if (!bind_args(Signature{"get_model_specs()", kSourceUrlParams, 1, 0}, args, kwargs, bound)) {
    return nullptr;
  }
  std::optional<std::string_view> source_url;
  // None or omission gives nullopt, which owned() passes on as no URL, leaving the choice of
  // source to fetch_catalogue.
  if (!arg_opt_str("source_url", bound[0], source_url)) return nullptr;
  // The whole download happens with the interpreter lock held, like every result-returning call.
  auto catalogue = block_on_with_gil(providers::fetch_catalogue(owned(source_url)));
  // On failure nothing is written; whatever raise_core_error returns is returned directly.
  if (!catalogue.ok()) return raise_core_error(catalogue.error());
  std::string out;
  providers::write_catalogue(out, catalogue.value());
  // The text is passed with its explicit length, so an embedded NUL does not cut it short; the
  // call fails if the text is not valid UTF-8.
  return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

}  // namespace welko::python

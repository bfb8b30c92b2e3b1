#include "python/composite_functions.hpp"

#include <string>

#include "core/core_error.hpp"
#include "engine/router/moa_model.hpp"
#include "engine/router/router_model.hpp"
#include "python/arg_binder.hpp"
#include "python/exceptions.hpp"
#include "python/model_object.hpp"
#include "python/py_ref.hpp"

namespace welko::python {

namespace {

bool fail_arg(const char* name, const std::string& message) {
  std::string msg = std::string("argument '") + name + "': " + message;
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return false;
}

// A `Model` parameter: its shared language model.
bool arg_model(const char* name, PyObject* value, std::shared_ptr<core::LanguageModel>& out) {
  ModelObject* m = as_model(value);
  if (m == nullptr) {
    return fail_arg_type(name, "Model", value);
  }
  out = m->fields.inner_model;
  return true;
}

// A sequence of `Model` (a list or tuple): the shared language models, in order. A str, bytes or
// bytearray is a sequence too, but never of models: it is refused with the same text as any other
// value that is not a sequence, naming what was given.
bool arg_model_list(const char* name, PyObject* value, engine::ChildModels& out) {
  if (PyUnicode_Check(value) || PyBytes_Check(value) || PyByteArray_Check(value) ||
      !PySequence_Check(value)) {
    return fail_arg(name, "expected a sequence of Model objects, not " + type_name(value));
  }
  Py_ssize_t n = PySequence_Size(value);
  if (n < 0) return false;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(value, i));
    if (!item) return false;
    std::shared_ptr<core::LanguageModel> model;
    if (!arg_model(name, item.get(), model)) return false;
    out.push_back(std::move(model));
  }
  return true;
}

constexpr const char* kRouterParams[] = {"models", "config_json"};
constexpr const char* kMoaParams[] = {"references", "aggregator", "config_json"};

}  // namespace

PyObject* router(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* bound[2];
  if (!bind_args(Signature{"router()", kRouterParams, 2, 1}, args, kwargs, bound)) return nullptr;
  engine::ChildModels children;
  std::optional<std::string_view> config_text;
  if (!arg_model_list("models", bound[0], children)) return nullptr;
  if (!arg_opt_str("config_json", bound[1], config_text)) return nullptr;
  // Checked before the configuration is read: an empty list wins over a bad text.
  if (children.empty()) {
    return raise_core_error(core::CoreError::invalid_argument("router: models must be non-empty"));
  }
  engine::RouterFfiConfig config;
  if (config_text) {
    auto read = engine::read_router_config(*config_text);
    if (!read.ok()) {
      return raise_core_error(
          core::CoreError::json_parse("router config_json: " + read.error().message()));
    }
    config = std::move(read).value();
  }
  return new_model_object(engine::router_model_from_config(std::move(children), config));
}

PyObject* moa(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* bound[3];
  if (!bind_args(Signature{"moa()", kMoaParams, 3, 2}, args, kwargs, bound)) return nullptr;
  engine::ChildModels references;
  std::shared_ptr<core::LanguageModel> aggregator;
  std::optional<std::string_view> config_text;
  if (!arg_model_list("references", bound[0], references)) return nullptr;
  if (!arg_model("aggregator", bound[1], aggregator)) return nullptr;
  if (!arg_opt_str("config_json", bound[2], config_text)) return nullptr;
  engine::MoaConfig config = engine::moa_config_default();
  if (config_text) {
    auto read = engine::read_moa_config(*config_text);
    if (!read.ok()) {
      return raise_core_error(
          core::CoreError::json_parse("moa config_json: " + read.error().message()));
    }
    config = std::move(read).value();
  }
  return new_model_object(
      std::make_shared<engine::MoaModel>(std::move(references), std::move(aggregator), config));
}

}  // namespace welko::python

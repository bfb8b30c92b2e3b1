/*
 * Implements the trace methods of Model. trace and trace_audited wrap the model's inner language
 * model in a TracedModel with a new store, and return a new Model that holds both.
 * trace_aggregate, trace_session_chain, trace_export_jsonl and trace_clear read or empty the
 * trace_store of the Model they are called on. When that store is absent, the readers raise
 * invalid_argument through not_traced, while trace_clear does nothing.
 */
#include "python/model_trace_methods.hpp"

#include <string>

#include "core/core_error.hpp"
#include "core/text/utf8.hpp"
#include "engine/trace/traced_model.hpp"
#include "python/arg_binder.hpp"
#include "python/exceptions.hpp"
#include "python/model_object.hpp"

namespace welko::python {

namespace {

// Unchecked cast: these functions are reached only as methods of the Model type, whose instances
// are ModelObjects.
ModelObject* self_model(PyObject* self) { return reinterpret_cast<ModelObject*>(self); }

PyObject* to_py_str(const std::string& s) {
  // Decodes s as UTF-8; on bad bytes the interpreter returns nullptr with a UnicodeDecodeError
  // set.
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* not_traced() {
  return raise_core_error(
      core::CoreError::invalid_argument("model is not traced; call trace() first"));
}

// A new traced Model over this one's language model, with a fresh store.
PyObject* wrap_traced(ModelObject* m, std::optional<bool> audited_strict) {
  // Each call gets its own store, so two trace() calls on one model record to two separate stores.
  auto store = engine::trace_store_default();
  // On a Model that is already traced, inner_model is the earlier TracedModel, so the probe layers
  // stack.
  auto traced = std::make_shared<engine::TracedModel>(m->fields.inner_model, store);
  // std::nullopt (from trace) leaves the layer without an auditor; a value (from trace_audited)
  // adds the rules auditor in that mode.
  if (audited_strict) traced->with_rules_auditor(*audited_strict);
  return new_model_object(std::move(traced), std::move(store));
}

constexpr const char* kStrictParams[] = {"strict"};
constexpr const char* kFilterParams[] = {"filter_json"};
constexpr const char* kSessionParams[] = {"session_id"};

}  // namespace

PyObject* model_trace(PyObject* self) {
  ModelObject* m = self_model(self);
  SharedBorrow borrow(m);
  return wrap_traced(m, std::nullopt);
}

PyObject* model_trace_audited(PyObject* self, PyObject* args, PyObject* kwargs) {
  ModelObject* m = self_model(self);
  SharedBorrow borrow(m);
  PyObject* bound[1];
  if (!bind_args(Signature{"Model.trace_audited()", kStrictParams, 1, 0}, args, kwargs, bound)) {
    return nullptr;
  }
  bool strict = false;
  if (!arg_bool("strict", bound[0], strict)) return nullptr;
  return wrap_traced(m, strict);
}

PyObject* model_trace_aggregate(PyObject* self, PyObject* args, PyObject* kwargs) {
  ModelObject* m = self_model(self);
  SharedBorrow borrow(m);
  PyObject* bound[1];
  if (!bind_args(Signature{"Model.trace_aggregate()", kFilterParams, 1, 0}, args, kwargs, bound)) {
    return nullptr;
  }
  std::optional<std::string_view> filter_text;
  if (!arg_opt_str("filter_json", bound[0], filter_text)) return nullptr;
  // Checked before the filter is read: an untraced model wins over a bad filter.
  if (!m->fields.trace_store) return not_traced();
  engine::TraceFilter filter;
  if (filter_text) {
    auto read = engine::read_trace_filter(*filter_text);
    if (!read.ok()) {
      return raise_core_error(
          core::CoreError::invalid_argument("invalid filter: " + read.error().message()));
    }
    filter = std::move(read).value();
  }
  // When filter_json is None, the default-constructed filter is passed to aggregate.
  return to_py_str(engine::write_trace_stats_list(m->fields.trace_store->aggregate(filter)));
}

PyObject* model_trace_session_chain(PyObject* self, PyObject* args, PyObject* kwargs) {
  ModelObject* m = self_model(self);
  SharedBorrow borrow(m);
  PyObject* bound[1];
  if (!bind_args(Signature{"Model.trace_session_chain()", kSessionParams, 1, 1}, args, kwargs,
                 bound)) {
    return nullptr;
  }
  std::string_view session_id;
  if (!arg_str("session_id", bound[0], session_id)) return nullptr;
  if (!m->fields.trace_store) return not_traced();
  auto view = m->fields.trace_store->session_chain(session_id);
  // An empty result means the store holds no such session; it is raised as a general error, not as
  // an invalid argument.
  if (!view) return raise_core_error(core::CoreError::other("unknown session"));
  return to_py_str(engine::write_session_chain_view(*view));
}

PyObject* model_trace_export_jsonl(PyObject* self) {
  ModelObject* m = self_model(self);
  SharedBorrow borrow(m);
  if (!m->fields.trace_store) return not_traced();
  std::string text = m->fields.trace_store->export_jsonl();
  // Checked here so that invalid UTF-8 surfaces as a core error that names the fault, rather than
  // as the decoding error to_py_str would raise.
  if (auto bad = core::check_utf8(text)) {
    return raise_core_error(core::CoreError::other("utf8: " + core::utf8_error_text(*bad)));
  }
  return to_py_str(text);
}

PyObject* model_trace_clear(PyObject* self) {
  ModelObject* m = self_model(self);
  SharedBorrow borrow(m);
  // Unlike the readers, an untraced model is not an error here: the call simply returns None.
  if (m->fields.trace_store) m->fields.trace_store->clear();
  Py_RETURN_NONE;
}

}  // namespace welko::python

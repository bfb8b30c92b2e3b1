/*
 * Defines the Python ProviderHandle class over a shared core::ModelProvider.
 * add_provider_handle_class creates the heap type and caches it in g_provider_handle_type. It must
 * run before new_provider_handle_object, which allocates instances from that cached type.
 * list_models blocks on the provider's discovery request and returns the written result as a str.
 * model binds a model_id and wraps the provider's language model in a Model object. Both methods
 * hold a shared borrow and turn core errors into Python exceptions.
 */
#include "python/provider_handle.hpp"

#include <string>

#include "core/language_model.hpp"
#include "python/arg_binder.hpp"
#include "python/entry.hpp"
#include "python/exceptions.hpp"
#include "python/model_object.hpp"
#include "python/runtime_waits.hpp"

namespace welko::python {

namespace {

// Set by the first successful add_provider_handle_class and kept for the process.
PyTypeObject* g_provider_handle_type = nullptr;

ProviderHandleObject* self_handle(PyObject* self) {
  return reinterpret_cast<ProviderHandleObject*>(self);
}

PyObject* list_models(PyObject* self) {
  ProviderHandleObject* h = self_handle(self);
  // Held until return, so the borrow counter stays raised across the blocking wait.
  SharedBorrow borrow(h);
  // The operation keeps what it needs of the provider; the lock stays held for the request.
  auto models = block_on_with_gil(h->fields.model_provider->do_list_models());
  if (!models.ok()) return raise_core_error(models.error());
  std::string out;
  core::write_runtime_models(out, models.value());
  // The text is built in a std::string, so its length is passed explicitly.
  return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

constexpr const char* kModelParams[] = {"model_id"};

PyObject* model(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* bound[1];
  if (!bind_args(Signature{"ProviderHandle.model()", kModelParams, 1, 1}, args, kwargs, bound)) {
    return nullptr;
  }
  std::string_view model_id;
  if (!arg_str("model_id", bound[0], model_id)) return nullptr;
  ProviderHandleObject* h = self_handle(self);
  // Taken only after argument binding succeeded, so a TypeError exit never touches the counter.
  SharedBorrow borrow(h);
  auto lm = h->fields.model_provider->language_model(model_id);
  if (!lm.ok()) return raise_core_error(lm.error());
  return new_model_object(std::move(lm).value());
}

PyMethodDef kMethods[] = {
    {"list_models", WELKO_NOARGS_METH(list_models), METH_NOARGS,
     "list_models($self)\n--\n\n"
     "List models available on this provider (runtime discovery + tirsel spec).\n"
     "Returns a JSON array of RuntimeModel."},
    {"model", WELKO_KW_METH(model), METH_VARARGS | METH_KEYWORDS,
     "model($self, model_id)\n--\n\n"
     "Build a language model from a discovered model id."},
    {nullptr, nullptr, 0, nullptr},
};

// tp_new refuses construction, so instances come only from new_provider_handle_object.
// Deallocation destroys the shared_ptr field.
PyType_Slot kSlots[] = {
    {Py_tp_doc,
     const_cast<char*>("A provider handle \xE2\x80\x94 created by `create_provider`, supports "
                       "`list_models()`\n(runtime discovery) and `model()` (build a model from a "
                       "discovered id).")},
    {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<ProviderHandleObject>)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec = {"welko.ProviderHandle", sizeof(ProviderHandleObject), 0, Py_TPFLAGS_DEFAULT,
                     kSlots};

}  // namespace

int add_provider_handle_class(PyObject* module) {
  // A later call reuses the cached type and does not add it again to the module it is given.
  if (g_provider_handle_type == nullptr) {
    g_provider_handle_type = create_class(module, &kSpec, "ProviderHandle");
  }
  return g_provider_handle_type ? 0 : -1;
}

PyObject* new_provider_handle_object(std::shared_ptr<core::ModelProvider> provider) {
  PyObject* o = new_instance<ProviderHandleObject>(g_provider_handle_type, std::move(provider));
  // A failed allocation is reported through raise_panic with this message.
  if (o == nullptr) return raise_panic("failed to create a ProviderHandle object");
  return o;
}

}  // namespace welko::python

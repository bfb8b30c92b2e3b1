#include "python/provider_handle.hpp"

#include "python/entry.hpp"
#include "python/exceptions.hpp"

namespace welko::python {

namespace {

PyTypeObject* g_provider_handle_type = nullptr;

PyMethodDef kMethods[] = {
    {nullptr, nullptr, 0, nullptr},
};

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
  if (g_provider_handle_type == nullptr) {
    g_provider_handle_type = create_class(module, &kSpec, "ProviderHandle");
  }
  return g_provider_handle_type ? 0 : -1;
}

PyObject* new_provider_handle_object(std::shared_ptr<core::ModelProvider> provider) {
  PyObject* o = new_instance<ProviderHandleObject>(g_provider_handle_type, std::move(provider));
  if (o == nullptr) return raise_panic("failed to create a ProviderHandle object");
  return o;
}

}  // namespace welko::python

#include "python/model_object.hpp"

#include "python/entry.hpp"
#include "python/exceptions.hpp"

namespace welko::python {

namespace {

PyTypeObject* g_model_type = nullptr;

PyMethodDef kMethods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<ModelObject>)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec = {"welko.Model", sizeof(ModelObject), 0, Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

int add_model_class(PyObject* module) {
  if (g_model_type == nullptr) g_model_type = create_class(module, &kSpec, "Model");
  return g_model_type ? 0 : -1;
}

PyObject* new_model_object(std::shared_ptr<core::LanguageModel> model) {
  PyObject* o = new_instance<ModelObject>(g_model_type, std::move(model));
  if (o == nullptr) return raise_panic("failed to create a Model object");
  return o;
}

ModelObject* as_model(PyObject* obj) {
  if (g_model_type == nullptr || !PyObject_TypeCheck(obj, g_model_type)) return nullptr;
  return reinterpret_cast<ModelObject*>(obj);
}

}  // namespace welko::python

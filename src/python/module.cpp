// Placeholder module initialiser; the binding proper replaces this file.
#include <Python.h>

static PyModuleDef kWelkoModule = {PyModuleDef_HEAD_INIT, "welko", nullptr, 0, nullptr,
                                   nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_welko(void) { return PyModule_Create(&kWelkoModule); }

// The module lifecycle: multi-phase initialisation, one interpreter per
// process, the namespace built once.

#ifndef VK_GLUE_MODULE_HPP
#define VK_GLUE_MODULE_HPP

#include "glue/python.hpp"
#include "glue/lookups.hpp"
#include "glue/ref.hpp"
#include <cstdint>

namespace vk {

// Multi-phase initialisation for a module that keeps process-wide state: the
// module can live in one interpreter only, it is created once, and later
// imports get the same module object.
struct Lifecycle {
    const char* name;            // "vk_packets"
    PyObject* module = nullptr;  // the module once executed (strong reference)
#if PY_VERSION_HEX >= 0x03070000
    int64_t interpreter = -1;
#else
    PyInterpreterState* interpreter = nullptr;
#endif
};

inline bool same_interpreter(Lifecycle& lc) {
#if PY_VERSION_HEX >= 0x03090000
    const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
#elif PY_VERSION_HEX >= 0x03070000
    const int64_t current = PyInterpreterState_GetID(PyThreadState_Get()->interp);
#else
    PyInterpreterState* const current = PyThreadState_Get()->interp;
#endif
#if PY_VERSION_HEX >= 0x03070000
    if (lc.interpreter == -1) {
#else
    if (lc.interpreter == nullptr) {
#endif
        lc.interpreter = current;
        return true;
    }
    return lc.interpreter == current;
}

// Py_mod_create: refuses a second interpreter; returns the module already
// created when there is one.
inline PyObject* lifecycle_create(Lifecycle& lc, PyObject* spec) {
    if (!same_interpreter(lc)) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded "
                        "into one interpreter per process.");
        return nullptr;
    }
    if (lc.module != nullptr) {
        Py_INCREF(lc.module);
        return lc.module;
    }
    Ref name(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    return PyModule_NewObject(name.get());
}

// Py_mod_exec: builds the namespace once; executing into the same module again
// does nothing, executing into another module object is refused.
inline int lifecycle_exec(Lifecycle& lc, PyObject* module, int (*build)(PyObject*)) {
    if (lc.module != nullptr) {
        if (lc.module == module) {
            return 0;
        }
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     lc.name);
        return -1;
    }
    if (!take_builtins() || build(module) < 0) {
        return -1;
    }
    Py_INCREF(module);
    lc.module = module;
    return 0;
}

// The entry point of module `name`, the one symbol a module exports (the build
// hides every other; before 3.9 PyMODINIT_FUNC does not mark it exported):
//     VK_MODULE_INIT(vk_packets) { ... }
#define VK_MODULE_INIT(name)                                                         \
    extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##name(void); \
    PyMODINIT_FUNC PyInit_##name(void)

// The definition of a module with a Lifecycle, whose `Build` fills the
// namespace once:
//     constexpr char kName[] = "vk_packets";
//     VK_MODULE_INIT(vk_packets) {
//         return vk::ModuleDefinition<kName, build_module>::init();
//     }
template <const char* Name, int (*Build)(PyObject*)>
struct ModuleDefinition {
    static inline Lifecycle lifecycle = {Name};

    static PyObject* create(PyObject* spec, PyModuleDef*) {
        return lifecycle_create(lifecycle, spec);
    }
    static int exec(PyObject* module) {
        return lifecycle_exec(lifecycle, module, Build);
    }

    static inline PyModuleDef_Slot slots[] = {
        {Py_mod_create, reinterpret_cast<void*>(create)},
        {Py_mod_exec, reinterpret_cast<void*>(exec)},
        {0, nullptr},
    };
    static inline PyModuleDef def = {
        PyModuleDef_HEAD_INIT,
        Name,     // m_name
        nullptr,  // m_doc
        0,        // m_size: the state is process-wide
        nullptr,  // m_methods
        slots,    // m_slots
        nullptr,  // m_traverse
        nullptr,  // m_clear
        nullptr,  // m_free
    };

    // The entry point's body: multi-phase initialisation.
    static PyObject* init() {
        return PyModuleDef_Init(&def);
    }
};

}  // namespace vk

#endif  // VK_GLUE_MODULE_HPP

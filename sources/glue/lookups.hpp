// Interned names, dictionary and attribute lookups, and the lookup of a
// module-level name as the module's own code would make it.

#ifndef VK_GLUE_LOOKUPS_HPP
#define VK_GLUE_LOOKUPS_HPP

#include "glue/python.hpp"
#include "glue/ref.hpp"

namespace vk {

inline PyObject* intern(const char* text) {
    return PyUnicode_InternFromString(text);
}

// One interned name and where it is kept.  A module's names are one table of
// these, interned at module creation and kept for the life of the process.
struct NameEntry {
    PyObject** slot;
    const char* text;
};

// Interns every name of the table that is not interned yet, each checked
// before the next.
template <size_t N>
bool intern_names(const NameEntry (&entries)[N]) {
    for (const NameEntry& entry : entries) {
        if (*entry.slot != nullptr) {
            continue;
        }
        *entry.slot = intern(entry.text);
        if (*entry.slot == nullptr) {
            return false;
        }
    }
    return true;
}

// dict[key] for the fast paths, as a borrowed reference in *value.  Returns
// 1 when found, 0 when missing, -1 with the exception of a failing lookup (a
// key whose comparison raises), which the caller reports.
inline int find_item(PyObject* dict, PyObject* key, PyObject** value) {
    *value = PyDict_GetItemWithError(dict, key);
    if (*value != nullptr) {
        return 1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// getattr / setattr for an interned str name: the type's own slot, as
// PyObject_GetAttr and PyObject_SetAttr would call it, without their checks
// of the name.
inline PyObject* get_attr(PyObject* obj, PyObject* name) {
    getattrofunc getter = Py_TYPE(obj)->tp_getattro;
    return getter != nullptr ? getter(obj, name) : PyObject_GetAttr(obj, name);
}

inline int set_attr(PyObject* obj, PyObject* name, PyObject* value) {
    setattrofunc setter = Py_TYPE(obj)->tp_setattro;
    return setter != nullptr ? setter(obj, name, value) : PyObject_SetAttr(obj, name, value);
}

// The namespace of the host's builtins module, taken when the first module is
// executed (a strong reference, kept for the life of the process).
inline PyObject* builtins_namespace = nullptr;

inline bool take_builtins() {
    if (builtins_namespace != nullptr) {
        return true;
    }
    Ref module(PyImport_ImportModule("builtins"));
    if (!module) {
        return false;
    }
    builtins_namespace = PyModule_GetDict(module.get());
    Py_INCREF(builtins_namespace);
    return true;
}

// Looks `name` up as the module's own code would: the module namespace first,
// then the host's builtins module (not the calling frame's builtins, which a
// caller may have replaced).  Returns a new reference, or nullptr with
// NameError.
inline PyObject* lookup_global(PyObject* module_dict, PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(module_dict, name);
    if (found == nullptr && !PyErr_Occurred()) {
        found = PyDict_GetItemWithError(builtins_namespace, name);
        if (found == nullptr && !PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        }
    }
    Py_XINCREF(found);
    return found;
}

// The truth of `a == b` as the host evaluates it (no identity shortcut).
// Returns 1, 0, or -1 with an exception.
inline int equals(PyObject* a, PyObject* b) {
    Ref result(PyObject_RichCompare(a, b, Py_EQ));
    if (!result) {
        return -1;
    }
    return PyObject_IsTrue(result.get());
}

}  // namespace vk

#endif  // VK_GLUE_LOOKUPS_HPP

// Native classes: method entries, creation, refusal of pickling, destruction.

#ifndef VK_GLUE_NATIVE_CLASS_HPP
#define VK_GLUE_NATIVE_CLASS_HPP

#include "glue/python.hpp"
#include "glue/arguments.hpp"
#include "glue/traceback.hpp"
#include "glue/ref.hpp"
#include <cstring>

namespace vk {

// The C++ body of a method of a native class: the instance comes separately,
// so the counts in the binding messages leave it out.
using NativeImpl = PyObject* (*)(PyObject* self, const Args& args);

// The PyMethodDef entry for a native method: vectorcall-style arguments
// where the interpreter passes them so (3.7+), else a tuple and a dict.
#if PY_VERSION_HEX >= 0x03070000
template <NativeImpl impl>
PyObject* native_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    return impl(self, Args{args, nargs, kwnames});
}
constexpr int kNativeFlags = METH_FASTCALL | METH_KEYWORDS;
#else
template <NativeImpl impl>
PyObject* native_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
    TupleArgs call;
    if (!call.init(args, kwargs)) {
        return nullptr;
    }
    return impl(self, call.args());
}
constexpr int kNativeFlags = METH_VARARGS | METH_KEYWORDS;
#endif

// The PyMethodDef entry for a native method:
//     vk::native_method<vk::Entry<kCompute, compute>::call>("compute")
template <NativeImpl impl>
PyMethodDef native_method(const char* name) {
    return {name,
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(native_entry<impl>)),
            kNativeFlags, nullptr};
}

// Creates the native class of `spec` and binds it in the module under its
// name (the part of spec->name after the module's name and the dot).
inline int add_native_type(PyObject* module, PyType_Spec* spec) {
    Ref type(PyType_FromSpec(spec));
    if (!type) {
        return -1;
    }
    const char* const dot = std::strrchr(spec->name, '.');
    if (PyModule_AddObject(module, dot != nullptr ? dot + 1 : spec->name, type.get()) < 0) {
        return -1;
    }
    type.release();  // PyModule_AddObject took it
    return 0;
}

// Native classes cannot be pickled or copied: __reduce__ and __setstate__
// raise this.
inline void raise_no_reduce() {
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
}

// The bodies of __reduce__ and __setstate__ of a native class, which refuse
// pickling and copying; each class gives them its own traceback entries:
//     vk::native_method<vk::Entry<kReduce, vk::refuse_reduce>::call>("__reduce__")
inline PyObject* refuse_reduce(PyObject*, const Args& args) {
    if (bind_none(args, "__reduce__")) {
        raise_no_reduce();
    }
    return nullptr;
}

inline PyObject* refuse_setstate(PyObject*, const Args& args) {
    if (bind_one(args, "__setstate__") != nullptr) {
        raise_no_reduce();
    }
    return nullptr;
}

// The last step of a native class's tp_dealloc: frees the instance's own
// storage.  Instances of a heap type hold a reference to their type (3.8+).
inline void free_instance(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
#if PY_VERSION_HEX >= 0x03080000
    Py_DECREF(type);
#endif
}

// Keeps the exception being raised (if any) across a destructor's work.
class PreservedError {
public:
    PreservedError() { PyErr_Fetch(&type_, &value_, &traceback_); }
    PreservedError(const PreservedError&) = delete;
    PreservedError& operator=(const PreservedError&) = delete;
    ~PreservedError() { PyErr_Restore(type_, value_, traceback_); }

private:
    PyObject* type_;
    PyObject* value_;
    PyObject* traceback_;
};

}  // namespace vk

#endif  // VK_GLUE_NATIVE_CLASS_HPP

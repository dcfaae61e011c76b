// Ordinary host classes whose methods are C++ functions.

#ifndef VK_GLUE_HOST_CLASS_HPP
#define VK_GLUE_HOST_CLASS_HPP

#include "glue/python.hpp"
#include "glue/arguments.hpp"
#include "glue/lookups.hpp"
#include "glue/ref.hpp"
#include <cstddef>

namespace vk {

// The C++ body of a method of an ordinary class; the instance is args.items[0].
using MethodImpl = PyObject* (*)(const Args& args);

struct MethodDef {
    const char* name;
    MethodImpl impl;
};

// A C++ function that a class body can hold as a method: bound to an instance
// it becomes a bound method, like a function defined in a class, and it takes
// any instance (no type check), so the argument counts include the instance.
// It is a method descriptor where the interpreter knows the notion (3.8+), so
// calls through the class (__init__ from type.__call__) bind no method object.
using VectorcallFunc = PyObject* (*)(PyObject*, PyObject* const*, size_t, PyObject*);

struct Function {
    PyObject_HEAD
    VectorcallFunc vectorcall;
    MethodImpl impl;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
};

inline PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                                     PyObject* kwnames) {
#if PY_VERSION_HEX >= 0x03080000
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
#else
    const Py_ssize_t nargs = static_cast<Py_ssize_t>(nargsf);
#endif
    return reinterpret_cast<Function*>(self)->impl(Args{args, nargs, kwnames});
}

inline PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    TupleArgs call;
    if (!call.init(args, kwargs)) {
        return nullptr;
    }
    return reinterpret_cast<Function*>(self)->impl(call.args());
}

inline PyObject* function_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

inline void function_dealloc(PyObject* self) {
    Function* f = reinterpret_cast<Function*>(self);
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->module);
    PyObject_Free(self);
}

inline PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<built-in function %U>", reinterpret_cast<Function*>(self)->qualname);
}

inline PyObject* function_name(PyObject* self, void*) {
    PyObject* name = reinterpret_cast<Function*>(self)->name;
    Py_INCREF(name);
    return name;
}

inline PyObject* function_qualname(PyObject* self, void*) {
    PyObject* qualname = reinterpret_cast<Function*>(self)->qualname;
    Py_INCREF(qualname);
    return qualname;
}

inline PyObject* function_module(PyObject* self, void*) {
    PyObject* module = reinterpret_cast<Function*>(self)->module;
    Py_INCREF(module);
    return module;
}

inline PyObject* function_doc(PyObject*, void*) {
    Py_RETURN_NONE;
}

// The name fields of the C API tables are plain char* before 3.7.
#define VK_NAME(text) const_cast<char*>(text)

inline PyGetSetDef function_getset[] = {
    {VK_NAME("__name__"), function_name, nullptr, nullptr, nullptr},
    {VK_NAME("__qualname__"), function_qualname, nullptr, nullptr, nullptr},
    {VK_NAME("__module__"), function_module, nullptr, nullptr, nullptr},
    {VK_NAME("__doc__"), function_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type of these functions: a static type, made ready when the first
// class is made (the modules refuse a second interpreter).  The head comes
// from the API's own initialiser, which sets the reference count the way the
// interpreter expects of a static type.
#if PY_VERSION_HEX >= 0x03090000
#define VK_FUNCTION_VECTORCALL_OFFSET offsetof(Function, vectorcall)
#define VK_FUNCTION_FLAGS \
    (Py_TPFLAGS_DEFAULT | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL)
#elif PY_VERSION_HEX >= 0x03080000
#define VK_FUNCTION_VECTORCALL_OFFSET 0
#define VK_FUNCTION_FLAGS (Py_TPFLAGS_DEFAULT | Py_TPFLAGS_METHOD_DESCRIPTOR)
#else
#define VK_FUNCTION_VECTORCALL_OFFSET 0  // tp_print before 3.8
#define VK_FUNCTION_FLAGS Py_TPFLAGS_DEFAULT
#endif

inline PyTypeObject function_type_object = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "builtin_method",               // tp_name
    sizeof(Function),               // tp_basicsize
    0,                              // tp_itemsize
    function_dealloc,               // tp_dealloc
    VK_FUNCTION_VECTORCALL_OFFSET,  // tp_vectorcall_offset
    nullptr,                        // tp_getattr
    nullptr,                        // tp_setattr
    nullptr,                        // tp_as_async
    function_repr,                  // tp_repr
    nullptr,                        // tp_as_number
    nullptr,                        // tp_as_sequence
    nullptr,                        // tp_as_mapping
    nullptr,                        // tp_hash
    function_call,                  // tp_call
    nullptr,                        // tp_str
    nullptr,                        // tp_getattro
    nullptr,                        // tp_setattro
    nullptr,                        // tp_as_buffer
    VK_FUNCTION_FLAGS,              // tp_flags
    nullptr,                        // tp_doc
    nullptr,                        // tp_traverse
    nullptr,                        // tp_clear
    nullptr,                        // tp_richcompare
    0,                              // tp_weaklistoffset
    nullptr,                        // tp_iter
    nullptr,                        // tp_iternext
    nullptr,                        // tp_methods
    nullptr,                        // tp_members
    function_getset,                // tp_getset
    nullptr,                        // tp_base
    nullptr,                        // tp_dict
    function_get,                   // tp_descr_get
};

#undef VK_FUNCTION_FLAGS
#undef VK_FUNCTION_VECTORCALL_OFFSET

inline PyTypeObject* function_type() {
    return &function_type_object;
}

inline PyObject* new_function(const MethodDef& def, const char* class_name, PyObject* module_name) {
    PyTypeObject* type = function_type();
    if (PyType_Ready(type) < 0) {  // does nothing once the type is ready
        return nullptr;
    }
    Ref name(PyUnicode_FromString(def.name));
    if (!name) {
        return nullptr;
    }
    Ref qualname(PyUnicode_FromFormat("%s.%s", class_name, def.name));
    if (!qualname) {
        return nullptr;
    }
    Function* f = PyObject_New(Function, type);
    if (f == nullptr) {
        return nullptr;
    }
    f->vectorcall = function_vectorcall;
    f->impl = def.impl;
    f->name = name.release();
    f->qualname = qualname.release();
    Py_INCREF(module_name);
    f->module = module_name;
    return reinterpret_cast<PyObject*>(f);
}

// The class-call shortcut below writes a type's vectorcall slot after the type
// is made, which the portable build does not do.
#if PY_VERSION_HEX >= 0x03090000 && !VK_PORTABLE
#define VK_CLASS_CALL_SHORTCUT 1
#else
#define VK_CLASS_CALL_SHORTCUT 0
#endif

#if VK_CLASS_CALL_SHORTCUT
// Calls of the classes that make_class() creates.  type.__call__ would
// create the instance with __new__ and then run __init__ through the generic
// slot machinery; when __new__ is object's and the class's own __init__ is one
// of these C++ functions, the same two steps run here directly, without
// packing the arguments into a tuple.  Anything else takes the generic call.
constexpr Py_ssize_t kDirectInitArgs = 8;

inline PyObject* generic_class_call(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
    Ref positional(PyTuple_New(nargs));
    if (!positional) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(positional.get(), i, args[i]);
    }
    Ref keywords;
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) {
        keywords = Ref(PyDict_New());
        if (!keywords) {
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
            if (PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) {
                return nullptr;
            }
        }
    }
    return Py_TYPE(cls)->tp_call(cls, positional.get(), keywords.get());
}

// "__init__" and (), made by make_class() before any class can be called.
struct ClassCallConstants {
    PyObject* init_name = nullptr;
    PyObject* no_args = nullptr;
};

inline ClassCallConstants& class_call_constants() {
    static ClassCallConstants constants;
    return constants;
}

inline PyObject* class_vectorcall(PyObject* cls, PyObject* const* args, size_t nargsf,
                                  PyObject* kwnames) {
    PyObject* const init_name = class_call_constants().init_name;
    PyObject* const no_args = class_call_constants().no_args;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t total = nargs + (kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0);
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    PyObject* init = nullptr;
    if (Py_TYPE(cls) == &PyType_Type && type->tp_new == PyBaseObject_Type.tp_new &&
        total < kDirectInitArgs && find_item(type->tp_dict, init_name, &init) < 0) {
        return nullptr;
    }
    if (init == nullptr || Py_TYPE(init) != function_type()) {
        return generic_class_call(cls, args, nargs, kwnames);
    }
    Ref keep(Ref::borrow(init));
    Ref self(type->tp_new(type, no_args, nullptr));
    if (!self) {
        return nullptr;
    }
    PyObject* stack[kDirectInitArgs + 1];
    stack[0] = self.get();
    for (Py_ssize_t i = 0; i < total; ++i) {
        stack[i + 1] = args[i];
    }
    Ref result(reinterpret_cast<Function*>(init)->impl(Args{stack, nargs + 1, kwnames, true}));
    if (!result) {
        return nullptr;
    }
    if (result.get() != Py_None) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'",
                     Py_TYPE(result.get())->tp_name);
        return nullptr;
    }
    return self.release();
}
#endif

// Creates `class <name>(<bases>)` in module `module`, as a real host class:
// instances get an attribute dictionary and the class can be subclassed.
// `attrs` (a dict, or nullptr) holds the class attributes, inserted first;
// then the methods, then `props` as read-only properties whose getters receive
// the instance.  The class has no docstring.
inline PyObject* make_class(PyObject* module, const char* name, PyObject* bases, PyObject* attrs,
                            const MethodDef* methods, const MethodDef* props) {
#if VK_CLASS_CALL_SHORTCUT
    ClassCallConstants& constants = class_call_constants();
    if (constants.init_name == nullptr) {
        constants.init_name = PyUnicode_InternFromString("__init__");
        if (constants.init_name == nullptr) {
            return nullptr;
        }
    }
    if (constants.no_args == nullptr) {
        constants.no_args = PyTuple_New(0);
        if (constants.no_args == nullptr) {
            return nullptr;
        }
    }
#endif
    Ref module_name(PyModule_GetNameObject(module));
    if (!module_name) {
        return nullptr;
    }
    Ref dict(PyDict_New());
    if (!dict) {
        return nullptr;
    }
    Ref qualname(PyUnicode_FromString(name));
    if (!qualname) {
        return nullptr;
    }
    if (PyDict_SetItemString(dict.get(), "__module__", module_name.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "__qualname__", qualname.get()) < 0) {
        return nullptr;
    }
    if (attrs != nullptr && PyDict_Update(dict.get(), attrs) < 0) {
        return nullptr;
    }
    for (const MethodDef* def = methods; def != nullptr && def->name != nullptr; ++def) {
        Ref method(new_function(*def, name, module_name.get()));
        if (!method || PyDict_SetItemString(dict.get(), def->name, method.get()) < 0) {
            return nullptr;
        }
    }
    for (const MethodDef* def = props; def != nullptr && def->name != nullptr; ++def) {
        Ref getter(new_function(*def, name, module_name.get()));
        if (!getter) {
            return nullptr;
        }
        Ref property(PyObject_CallFunctionObjArgs(
            reinterpret_cast<PyObject*>(&PyProperty_Type), getter.get(), nullptr));
        if (!property || PyDict_SetItemString(dict.get(), def->name, property.get()) < 0) {
            return nullptr;
        }
    }
    PyObject* cls = PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "sOO",
                                          name, bases, dict.get());
#if VK_CLASS_CALL_SHORTCUT
    // A type's own vectorcall is never inherited: subclasses take the generic
    // call, which reaches the same __init__.
    if (cls != nullptr) {
        reinterpret_cast<PyTypeObject*>(cls)->tp_vectorcall = class_vectorcall;
    }
#endif
    return cls;
}

}  // namespace vk

#endif  // VK_GLUE_HOST_CLASS_HPP

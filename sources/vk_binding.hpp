// Glue between the CPython C API and the three extension modules.
//
// Each module is one translation unit that includes this header; nothing here
// knows about packets, anchors or solvers.  It provides:
//
//   Ref                 an owned reference (RAII), so no error path leaks
//   traced()            a traceback entry named after the failing operation
//   bind_args() & co.   argument binding with the exact host-style messages
//   checks_enabled()    the interpreter's optimisation flag, read at each check
//   to_float32()        host number -> nearest 32-bit float
//   Lifecycle           multi-phase module creation, one interpreter per process
//   make_class()        an ordinary host class whose methods are C++ functions
//   lookup_global()     module namespace, then builtins, else NameError
//
// Version differences of the C API are kept inside the small helpers below.

#ifndef VK_BINDING_HPP
#define VK_BINDING_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <cmath>
#include <cstdint>

namespace vk {

// ---------------------------------------------------------------------------
// Owned references
// ---------------------------------------------------------------------------

// Holds one strong reference and drops it when it goes out of scope.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* owned) : p_(owned) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(p_);
            p_ = other.p_;
            other.p_ = nullptr;
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Takes a new strong reference to a borrowed object.
    static Ref borrow(PyObject* borrowed) {
        Py_XINCREF(borrowed);
        return Ref(borrowed);
    }

    PyObject* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Hands the reference to the caller.
    PyObject* release() {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Traceback entries
// ---------------------------------------------------------------------------

// Adds a traceback entry for the exception being raised, as if a frame of the
// function `qualname` in `filename` had been left at `line`.  Nested C++
// operations each add their own entry, so the traceback shows every level.
inline void add_traceback(const char* qualname, const char* filename, int line) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyCodeObject* code = PyCode_NewEmpty(filename, qualname, line);
    PyFrameObject* frame = nullptr;
    if (code != nullptr) {
        Ref globals(PyDict_New());
        if (globals) {
            frame = PyFrame_New(PyThreadState_Get(), code, globals.get(), nullptr);
        }
    }
    // A failure to build the entry must not replace the real exception.
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
    }
    Py_XDECREF(frame);
    Py_XDECREF(code);
}

// Every host-visible operation returns through one of these, so that each
// error exit carries the operation's traceback entry.
struct Operation {
    const char* qualname;  // "vk_packets.Header.__init__"
    const char* filename;  // "sources/vk_packets"
    int line;
};

inline PyObject* traced(PyObject* result, const Operation& op) {
    if (result == nullptr) {
        add_traceback(op.qualname, op.filename, op.line);
    }
    return result;
}

inline int traced(int status, const Operation& op) {
    if (status < 0) {
        add_traceback(op.qualname, op.filename, op.line);
    }
    return status;
}

// ---------------------------------------------------------------------------
// Argument binding
// ---------------------------------------------------------------------------

// A parameter list.  For the methods of ordinary classes the instance is the
// first parameter ("self"), so that the counts in the messages include it; the
// methods of native classes receive the instance separately and leave it out.
struct Signature {
    const char* name;               // as shown in the messages: "__init__"
    const char* const* params;      // parameter names, in order
    Py_ssize_t n_params;
    Py_ssize_t n_required;          // the leading n_required have no default
};

inline void raise_count_error(const Signature& sig, Py_ssize_t given) {
    const bool exact = sig.n_required == sig.n_params;
    Py_ssize_t expected;
    const char* bound;
    if (given < sig.n_required) {
        expected = sig.n_required;
        bound = "at least";
    } else {
        expected = sig.n_params;
        bound = "at most";
    }
    if (exact) {
        bound = "exactly";
    }
    PyErr_Format(PyExc_TypeError,
                 "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 sig.name, bound, expected, expected == 1 ? "" : "s", given);
}

// The number of items of a dict (the macro is missing before 3.7).
inline Py_ssize_t dict_size(PyObject* dict) {
#if PY_VERSION_HEX >= 0x03070000
    return PyDict_GET_SIZE(dict);
#else
    return PyDict_Size(dict);
#endif
}

inline bool is_param(PyObject* key, const char* name) {
    return PyUnicode_CompareWithASCIIString(key, name) == 0;
}

// Binds positional and keyword arguments to `values` (borrowed references;
// nullptr for an omitted parameter with a default).  The order of the checks
// decides which message a call with several faults gets:
//   1. too many positional arguments;
//   2. a required parameter given neither by position nor by keyword (the count
//      reported is the number of parameters bound before it);
//   3. the keywords in the order given: not a string, a parameter already
//      bound by position, or an unknown name.
inline bool bind_args(PyObject* args, PyObject* kwargs, const Signature& sig, PyObject** values) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > sig.n_params) {
        raise_count_error(sig, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < sig.n_params; ++i) {
        values[i] = i < nargs ? PyTuple_GET_ITEM(args, i) : nullptr;
    }
    const Py_ssize_t n_keywords = kwargs != nullptr ? dict_size(kwargs) : 0;
    if (n_keywords == 0) {
        if (nargs < sig.n_required) {
            raise_count_error(sig, nargs);
            return false;
        }
        return true;
    }

    Py_ssize_t pos = 0;
    PyObject *key, *value;
    Py_ssize_t matched = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            continue;
        }
        for (Py_ssize_t i = nargs; i < sig.n_params; ++i) {
            if (is_param(key, sig.params[i])) {
                values[i] = value;
                ++matched;
                break;
            }
        }
    }
    for (Py_ssize_t i = nargs; i < sig.n_required; ++i) {
        if (values[i] == nullptr) {
            raise_count_error(sig, i);
            return false;
        }
    }
    if (matched == n_keywords) {
        return true;
    }

    pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
            return false;
        }
        bool known = false;
        for (Py_ssize_t i = nargs; i < sig.n_params && !known; ++i) {
            known = is_param(key, sig.params[i]);
        }
        if (known) {
            continue;
        }
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            if (is_param(key, sig.params[i])) {
                PyErr_Format(PyExc_TypeError,
                             "%s() got multiple values for keyword argument '%U'", sig.name, key);
                return false;
            }
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, key);
        return false;
    }
    return true;
}

inline bool has_keywords(PyObject* kwargs) {
    return kwargs != nullptr && dict_size(kwargs) != 0;
}

// An operation that takes exactly one argument, by position only.  For the
// method of an ordinary class that one argument is the instance.
inline PyObject* bind_one(PyObject* args, PyObject* kwargs, const char* name) {
    if (has_keywords(kwargs)) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", name);
        return nullptr;
    }
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs != 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", name, nargs);
        return nullptr;
    }
    return PyTuple_GET_ITEM(args, 0);
}

// A method of a native class that takes no argument besides the instance.
inline bool bind_none(PyObject* args, PyObject* kwargs, const char* name) {
    if (has_keywords(kwargs)) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", name);
        return false;
    }
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", name, nargs);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Assertion checks
// ---------------------------------------------------------------------------

// True while the interpreter runs without -O.  Read at every check, never
// cached, so a host that changes the flag is obeyed at once.  The global is
// deprecated from 3.12 but still mirrors the configuration there.
inline bool checks_enabled() {
#if PY_VERSION_HEX >= 0x030C0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return Py_OptimizeFlag == 0;
#if PY_VERSION_HEX >= 0x030C0000
#pragma GCC diagnostic pop
#endif
}

// A failing check: AssertionError without a message.
inline void raise_assertion() {
    PyErr_SetNone(PyExc_AssertionError);
}

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

// The host's float conversion, then rounding to the nearest 32-bit float (a
// finite double beyond the float range becomes an infinity of its sign, NaN
// stays NaN: IEEE conversion, which this compiler implements).
inline bool to_float32(PyObject* number, float* out) {
    const double value = PyFloat_AsDouble(number);
    if (value == -1.0 && PyErr_Occurred()) {
        return false;
    }
    *out = static_cast<float>(value);
    return true;
}

// A 32-bit float leaving the module: a new host float, widened exactly.
inline PyObject* from_float32(float value) {
    return PyFloat_FromDouble(static_cast<double>(value));
}

// ---------------------------------------------------------------------------
// Names and lookups
// ---------------------------------------------------------------------------

inline PyObject* intern(const char* text) {
    return PyUnicode_InternFromString(text);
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

// Looks `name` up as the module's own code would: the module namespace first,
// then the builtins.  Returns a new reference, or nullptr with NameError.
inline PyObject* lookup_global(PyObject* module_dict, PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(module_dict, name);
    if (found == nullptr && !PyErr_Occurred()) {
        PyObject* builtins = PyEval_GetBuiltins();
        if (builtins != nullptr) {
            found = PyDict_GetItemWithError(builtins, name);
        }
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

// ---------------------------------------------------------------------------
// Ordinary host classes
// ---------------------------------------------------------------------------

// Creates `class <name>(<bases>)` in module `module`, as a real host class:
// instances get an attribute dictionary and the class can be subclassed.  The
// methods are C++ functions (METH_VARARGS | METH_KEYWORDS) that receive the
// instance as their first positional argument; `props` become read-only
// properties whose getters receive the instance.  `attrs` is a dict of class
// attributes, inserted before the methods.  The class has no docstring.
inline PyObject* make_class(PyObject* module, const char* name, PyObject* bases,
                            PyObject* attrs, PyMethodDef* methods, PyMethodDef* props) {
    PyObject* module_name = PyModule_GetNameObject(module);
    if (module_name == nullptr) {
        return nullptr;
    }
    Ref module_name_ref(module_name);
    Ref dict(PyDict_New());
    Ref qualname(PyUnicode_FromString(name));
    if (!dict || !qualname) {
        return nullptr;
    }
    if (PyDict_SetItemString(dict.get(), "__module__", module_name) < 0 ||
        PyDict_SetItemString(dict.get(), "__qualname__", qualname.get()) < 0) {
        return nullptr;
    }
    if (attrs != nullptr && PyDict_Update(dict.get(), attrs) < 0) {
        return nullptr;
    }
    for (PyMethodDef* def = methods; def != nullptr && def->ml_name != nullptr; ++def) {
        Ref function(PyCFunction_NewEx(def, module, module_name));
        if (!function) {
            return nullptr;
        }
        // An instancemethod binds like a function defined in a class body.
        Ref method(PyInstanceMethod_New(function.get()));
        if (!method || PyDict_SetItemString(dict.get(), def->ml_name, method.get()) < 0) {
            return nullptr;
        }
    }
    for (PyMethodDef* def = props; def != nullptr && def->ml_name != nullptr; ++def) {
        Ref getter(PyCFunction_NewEx(def, module, module_name));
        if (!getter) {
            return nullptr;
        }
        Ref property(PyObject_CallFunctionObjArgs(
            reinterpret_cast<PyObject*>(&PyProperty_Type), getter.get(), nullptr));
        if (!property || PyDict_SetItemString(dict.get(), def->ml_name, property.get()) < 0) {
            return nullptr;
        }
    }
    return PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "sOO",
                                 name, bases, dict.get());
}

// ---------------------------------------------------------------------------
// Module lifecycle
// ---------------------------------------------------------------------------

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
    if (build(module) < 0) {
        return -1;
    }
    Py_INCREF(module);
    lc.module = module;
    return 0;
}

}  // namespace vk

// Casts a METH_VARARGS | METH_KEYWORDS function for a PyMethodDef table.
#define VK_METHOD(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))

#endif  // VK_BINDING_HPP

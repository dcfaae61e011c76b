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
//   native_entry<>()    the methods of native classes, with the same binding
//   lookup_global()     module namespace, then builtins, else NameError
//   PositionClass<>     the value class of the two numerical modules
//   to_int32() & co.    host integer conversion into a count or a size
//   store_elements()    an iterable into a fixed array, never past its end
//
// Version differences of the C API are kept inside the small helpers below.

#ifndef VK_BINDING_HPP
#define VK_BINDING_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// ---------------------------------------------------------------------------
// Argument binding
// ---------------------------------------------------------------------------

// The arguments of a call in the vectorcall layout: the positional arguments,
// then the values of the keyword arguments whose names are in `kwnames`.
struct Args {
    PyObject* const* items;
    Py_ssize_t nargs;
    PyObject* kwnames;  // a tuple, or nullptr for no keywords
    // The first argument is an instance that a class call has just created
    // for this __init__, which no host code has seen yet.
    bool fresh_instance = false;

    Py_ssize_t n_keywords() const { return kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0; }
    PyObject* keyword(Py_ssize_t i) const { return PyTuple_GET_ITEM(kwnames, i); }
    PyObject* keyword_value(Py_ssize_t i) const { return items[nargs + i]; }
};

// Args for a call made with a tuple and a dict (tp_call, METH_VARARGS).
class TupleArgs {
public:
    bool init(PyObject* args, PyObject* kwargs) {
        const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        const Py_ssize_t n_keywords = kwargs != nullptr ? PyDict_Size(kwargs) : 0;
        if (n_keywords == 0) {
            args_ = Args{&PyTuple_GET_ITEM(args, 0), nargs, nullptr};
            return true;
        }
        values_ = Ref(PyTuple_New(nargs + n_keywords));
        names_ = Ref(PyTuple_New(n_keywords));
        if (!values_ || !names_) {
            return false;
        }
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            PyObject* item = PyTuple_GET_ITEM(args, i);
            Py_INCREF(item);
            PyTuple_SET_ITEM(values_.get(), i, item);
        }
        Py_ssize_t pos = 0, i = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value) && i < n_keywords) {
            Py_INCREF(key);
            PyTuple_SET_ITEM(names_.get(), i, key);
            Py_INCREF(value);
            PyTuple_SET_ITEM(values_.get(), nargs + i, value);
            ++i;
        }
        args_ = Args{&PyTuple_GET_ITEM(values_.get(), 0), nargs, names_.get()};
        return true;
    }
    const Args& args() const { return args_; }

private:
    Args args_ = {nullptr, 0, nullptr};
    Ref values_;
    Ref names_;
};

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

inline bool is_param(PyObject* key, const char* name) {
    return PyUnicode_CompareWithASCIIString(key, name) == 0;
}

// Binds the arguments to `values` (borrowed references; nullptr for an
// omitted parameter with a default).  The order of the checks decides which
// message a call with several faults gets:
//   1. too many positional arguments;
//   2. a required parameter given neither by position nor by keyword (the count
//      reported is the number of parameters bound before it);
//   3. the keywords in the order given: not a string, a parameter already
//      bound by position, or an unknown name.
inline bool bind_args(const Args& args, const Signature& sig, PyObject** values) {
    const Py_ssize_t nargs = args.nargs;
    if (nargs > sig.n_params) {
        raise_count_error(sig, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < sig.n_params; ++i) {
        values[i] = i < nargs ? args.items[i] : nullptr;
    }
    const Py_ssize_t n_keywords = args.n_keywords();
    if (n_keywords == 0) {
        if (nargs < sig.n_required) {
            raise_count_error(sig, nargs);
            return false;
        }
        return true;
    }

    Py_ssize_t matched = 0;
    for (Py_ssize_t k = 0; k < n_keywords; ++k) {
        PyObject* key = args.keyword(k);
        if (!PyUnicode_Check(key)) {
            continue;
        }
        for (Py_ssize_t i = nargs; i < sig.n_params; ++i) {
            if (values[i] == nullptr && is_param(key, sig.params[i])) {
                values[i] = args.keyword_value(k);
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

    for (Py_ssize_t k = 0; k < n_keywords; ++k) {
        PyObject* key = args.keyword(k);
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

// An operation that takes exactly one argument, by position only.  For the
// method of an ordinary class that one argument is the instance.
inline PyObject* bind_one(const Args& args, const char* name) {
    if (args.n_keywords() != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", name);
        return nullptr;
    }
    if (args.nargs != 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", name,
                     args.nargs);
        return nullptr;
    }
    return args.items[0];
}

// A method of a native class that takes no argument besides the instance.
inline bool bind_none(const Args& args, const char* name) {
    if (args.n_keywords() != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", name);
        return false;
    }
    if (args.nargs != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", name, args.nargs);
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
    if (PyFloat_CheckExact(number)) {
        *out = static_cast<float>(PyFloat_AS_DOUBLE(number));
        return true;
    }
    const double value = PyFloat_AsDouble(number);
    if (value == -1.0 && PyErr_Occurred()) {
        return false;
    }
    *out = static_cast<float>(value);
    return true;
}

// to_float32() in the form store_elements() calls.
inline bool store_float32(float& slot, PyObject* number) {
    return to_float32(number, &slot);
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

// dict[key] for the fast paths: a borrowed reference, or nullptr when the key
// is missing.  Unlike PyDict_GetItem it leaves the exception state alone;
// a failing comparison only means "not found", the generic path then runs
// and reports it.
inline PyObject* find_item(PyObject* dict, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(dict, key);
    if (value == nullptr && PyErr_Occurred()) {
        PyErr_Clear();
    }
    return value;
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

// ---------------------------------------------------------------------------
// Ordinary host classes
// ---------------------------------------------------------------------------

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

// A static type, ready once per process (the modules refuse a second
// interpreter).
inline PyTypeObject* function_type() {
    static PyTypeObject type = [] {
        PyTypeObject t{};
        reinterpret_cast<PyObject*>(&t)->ob_refcnt = 1;
        t.tp_name = "builtin_method";
        t.tp_basicsize = sizeof(Function);
        t.tp_dealloc = function_dealloc;
        t.tp_repr = function_repr;
        t.tp_call = function_call;
        t.tp_descr_get = function_get;
        t.tp_getset = function_getset;
        t.tp_flags = Py_TPFLAGS_DEFAULT;
#if PY_VERSION_HEX >= 0x03080000
        t.tp_flags |= Py_TPFLAGS_METHOD_DESCRIPTOR;
#endif
#if PY_VERSION_HEX >= 0x03090000
        t.tp_vectorcall_offset = offsetof(Function, vectorcall);
        t.tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
#endif
        return t;
    }();
    return &type;
}

inline PyObject* new_function(const MethodDef& def, const char* class_name, PyObject* module_name) {
    PyTypeObject* type = function_type();
    if (type->tp_dict == nullptr && PyType_Ready(type) < 0) {
        return nullptr;
    }
    Ref name(PyUnicode_FromString(def.name));
    Ref qualname(PyUnicode_FromFormat("%s.%s", class_name, def.name));
    if (!name || !qualname) {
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

#if PY_VERSION_HEX >= 0x03090000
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
    if (Py_TYPE(cls) == &PyType_Type &&
        type->tp_new == PyBaseObject_Type.tp_new && total < kDirectInitArgs) {
        init = find_item(type->tp_dict, init_name);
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
#if PY_VERSION_HEX >= 0x03090000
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
    Ref dict(PyDict_New());
    Ref qualname(PyUnicode_FromString(name));
    if (!module_name || !dict || !qualname) {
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
#if PY_VERSION_HEX >= 0x03090000
    // A type's own vectorcall is never inherited: subclasses take the generic
    // call, which reaches the same __init__.
    if (cls != nullptr) {
        reinterpret_cast<PyTypeObject*>(cls)->tp_vectorcall = class_vectorcall;
    }
#endif
    return cls;
}

// ---------------------------------------------------------------------------
// Position: the value class of the two numerical modules
// ---------------------------------------------------------------------------

// Each numerical module defines its own ordinary class
//
//     class Position:
//         def __init__(self, x, y, z):
//             self.x = x
//             self.y = y
//             self.z = z
//         def __repr__(self):
//             return "({}, {}, {})".format(self.x, self.y, self.z)
//
// with its own qualified names in the traceback entries.  Instantiate with
// the module's two operations:
//
//     const vk::Operation kPositionInit = {"vk_engine.Position.__init__", kSourceFile, __LINE__};
//     const vk::Operation kPositionRepr = {"vk_engine.Position.__repr__", kSourceFile, __LINE__};
//     using Position = vk::PositionClass<kPositionInit, kPositionRepr>;

struct PositionNames {
    PyObject* x = nullptr;
    PyObject* y = nullptr;
    PyObject* z = nullptr;
    PyObject* position = nullptr;  // "Position", the global name results are built from
    PyObject* no_spec = nullptr;   // "", the format spec of "{}"
};

inline PositionNames& position_names() {
    static PositionNames names;
    return names;
}

inline bool intern_position_names() {
    PositionNames& n = position_names();
    if (n.x == nullptr) {
        n.x = intern("x");
        n.y = intern("y");
        n.z = intern("z");
        n.position = intern("Position");
        n.no_spec = intern("");
    }
    return n.x != nullptr && n.y != nullptr && n.z != nullptr && n.position != nullptr &&
           n.no_spec != nullptr;
}

template <const Operation& InitOp, const Operation& ReprOp>
struct PositionClass {
    static PyObject* init(const Args& args) {
        static const char* const params[] = {"self", "x", "y", "z"};
        static const Signature signature = {"__init__", params, 4, 4};
        const PositionNames& n = position_names();
        PyObject* v[4];
        if (!bind_args(args, signature, v) || set_attr(v[0], n.x, v[1]) < 0 ||
            set_attr(v[0], n.y, v[2]) < 0 || set_attr(v[0], n.z, v[3]) < 0) {
            return traced(nullptr, InitOp);
        }
        Py_RETURN_NONE;
    }

    // The three attributes are read first, then formatted, as the
    // arguments of str.format would be.
    static PyObject* format(const Args& args) {
        PyObject* self = bind_one(args, "__repr__");
        if (self == nullptr) {
            return nullptr;
        }
        const PositionNames& n = position_names();
        Ref x(get_attr(self, n.x));
        if (!x) {
            return nullptr;
        }
        Ref y(get_attr(self, n.y));
        if (!y) {
            return nullptr;
        }
        Ref z(get_attr(self, n.z));
        if (!z) {
            return nullptr;
        }
        Ref fx(PyObject_Format(x.get(), n.no_spec));
        Ref fy(fx ? PyObject_Format(y.get(), n.no_spec) : nullptr);
        Ref fz(fy ? PyObject_Format(z.get(), n.no_spec) : nullptr);
        if (!fz) {
            return nullptr;
        }
        return PyUnicode_FromFormat("(%U, %U, %U)", fx.get(), fy.get(), fz.get());
    }

    static PyObject* repr(const Args& args) {
        return traced(format(args), ReprOp);
    }

    // Creates the class and binds it as the module's global "Position".
    static int add_to(PyObject* module) {
        static const MethodDef methods[] = {
            {"__init__", init},
            {"__repr__", repr},
            {nullptr, nullptr},
        };
        if (!intern_position_names()) {
            return -1;
        }
        Ref bases(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
        if (!bases) {
            return -1;
        }
        Ref cls(make_class(module, "Position", bases.get(), nullptr, methods, nullptr));
        if (!cls || PyModule_AddObject(module, "Position", cls.get()) < 0) {
            return -1;
        }
        cls.release();  // PyModule_AddObject took it
        return 0;
    }

    // Position(x, y, z) with whatever the module's global "Position" (or the
    // builtin of that name) is at this moment.  Takes ownership of the three
    // values, which may be nullptr after a failed conversion.
    static PyObject* build(PyObject* module_dict, PyObject* x, PyObject* y, PyObject* z) {
        Ref rx(x), ry(y), rz(z);
        if (!rx || !ry || !rz) {
            return nullptr;
        }
        Ref cls(lookup_global(module_dict, position_names().position));
        if (!cls) {
            return nullptr;
        }
#if PY_VERSION_HEX >= 0x03090000
        PyObject* const values[3] = {x, y, z};
        return PyObject_Vectorcall(cls.get(), values, 3, nullptr);
#else
        return PyObject_CallFunctionObjArgs(cls.get(), x, y, z, nullptr);
#endif
    }
};

// The host's integer conversion for a C integer parameter: an int is taken
// as it is, any other object through its __int__ (a float is truncated toward
// zero); an object without one is "an integer is required".  Returns a new
// reference to an int, or nullptr with the exception.
inline PyObject* as_integer(PyObject* number) {
    if (PyLong_Check(number)) {
        Py_INCREF(number);
        return number;
    }
    PyNumberMethods* nb = Py_TYPE(number)->tp_as_number;
    if (nb == nullptr || nb->nb_int == nullptr) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    Ref value(nb->nb_int(number));
    if (value && !PyLong_Check(value.get())) {
        PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                     Py_TYPE(value.get())->tp_name);
        return nullptr;
    }
    return value.release();
}

// as_integer() into a 32-bit signed count; outside 32 bits OverflowError.
inline bool to_int32(PyObject* number, int32_t* out) {
    Ref value(as_integer(number));
    if (!value) {
        return false;
    }
    int overflow = 0;
    const long long wide = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    if (wide == -1 && PyErr_Occurred()) {
        return false;
    }
    if (overflow != 0 || wide < INT32_MIN || wide > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return false;
    }
    *out = static_cast<int32_t>(wide);
    return true;
}

// as_integer() into a size_t: negative is OverflowError "can't convert
// negative value to size_t", too large the host's OverflowError.
inline bool to_size(PyObject* number, size_t* out) {
    Ref value(as_integer(number));
    if (!value) {
        return false;
    }
    const size_t size = PyLong_AsSize_t(value.get());
    if (size == static_cast<size_t>(-1) && PyErr_Occurred()) {
        return false;
    }
    *out = size;
    return true;
}

// ---------------------------------------------------------------------------
// Iterables into fixed arrays
// ---------------------------------------------------------------------------

// Where a call stores the elements of an iterable: an array of `capacity`
// elements of the instance, filled by the operation `operation` with `what`.
struct Room {
    const char* operation;  // "compute", as in the messages
    const char* what;       // "measurements"
    Py_ssize_t capacity;
};

// More elements than the room holds: an exact list or tuple says how many
// (before anything of it is read), any other iterable is refused when the
// first surplus element arrives.
inline void raise_surplus(const Room& room, Py_ssize_t given) {
    if (given >= 0) {
        PyErr_Format(PyExc_ValueError, "%.200s() takes at most %zd %s (%zd given)",
                     room.operation, room.capacity, room.what, given);
    } else {
        PyErr_Format(PyExc_ValueError, "%.200s() takes at most %zd %s (more given)",
                     room.operation, room.capacity, room.what);
    }
}

// The storage of one call: the elements read so far, copied into the instance
// only when the input has ended.  The first kInline elements live on the
// stack, which covers every count the solvers take; beyond them it grows on
// the heap.
template <typename T>
class Staging {
public:
    static constexpr Py_ssize_t kInline = 256;

    Staging() = default;
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    ~Staging() { PyMem_Free(heap_); }

    // Room for element i; false with MemoryError when the heap refuses.
    bool reserve(Py_ssize_t i) {
        if (i < size_) {
            return true;
        }
        Py_ssize_t size = size_ * 2;
        while (size <= i) {
            size *= 2;
        }
        if (static_cast<size_t>(size) > PY_SSIZE_T_MAX / sizeof(T)) {
            PyErr_NoMemory();
            return false;
        }
        T* grown = static_cast<T*>(PyMem_Malloc(static_cast<size_t>(size) * sizeof(T)));
        if (grown == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        std::memcpy(grown, data(), static_cast<size_t>(size_) * sizeof(T));
        PyMem_Free(heap_);
        heap_ = grown;
        size_ = size;
        return true;
    }
    T* data() { return heap_ != nullptr ? heap_ : inline_; }

private:
    T inline_[kInline];
    T* heap_ = nullptr;
    Py_ssize_t size_ = kInline;
};

// Stores the elements of the iterable `input` into target[0], target[1], ...
// through store(T& slot, PyObject* element), which converts one element into
// its slot (holding the target's old value on entry, so that a store that
// fails part way keeps the old value of what it did not reach).
//
// The elements are read into the call's own storage and copied into `target`
// when the input ends, so that a surplus is refused before anything is
// stored.  A failure part way (a conversion, or the iterator itself) keeps
// what was read before it, as storing element by element would.  Only the
// size of an exact list or tuple is taken (no host code runs for it); every
// other object is only iterated.  A list is indexed as its iterator would,
// its length read again at each step, and each element is held while it is
// stored, since its conversion may run host code that changes the list.
template <typename T, typename Store>
bool store_elements(PyObject* input, T* target, const Room& room, Store store) {
    Staging<T> staged;
    Py_ssize_t count = 0;
    // Copies the elements read so far into the target.
    auto commit = [&] {
        if (count > 0) {
            std::memcpy(target, staged.data(), static_cast<size_t>(count) * sizeof(T));
        }
    };
    // Element `count` into its staged slot; on failure the slot (with the
    // part of it that was stored) is committed with those before it.
    auto stage = [&](PyObject* element) {
        if (!staged.reserve(count)) {
            commit();
            return false;
        }
        T& slot = staged.data()[count];
        slot = target[count];
        const bool stored = store(slot, element);
        ++count;
        if (!stored) {
            commit();
        }
        return stored;
    };

    const bool is_list = PyList_CheckExact(input);
    if (is_list || PyTuple_CheckExact(input)) {
        const Py_ssize_t given = is_list ? PyList_GET_SIZE(input) : PyTuple_GET_SIZE(input);
        if (given > room.capacity) {
            raise_surplus(room, given);
            return false;
        }
        for (;;) {
            const Py_ssize_t size = is_list ? PyList_GET_SIZE(input) : PyTuple_GET_SIZE(input);
            if (count >= size) {
                break;
            }
            if (count >= room.capacity) {
                raise_surplus(room, -1);
                return false;
            }
            Ref element(Ref::borrow(is_list ? PyList_GET_ITEM(input, count)
                                            : PyTuple_GET_ITEM(input, count)));
            if (!stage(element.get())) {
                return false;
            }
        }
        commit();
        return true;
    }

    Ref iterator(PyObject_GetIter(input));
    if (!iterator) {
        return false;
    }
    for (;;) {
        Ref element(PyIter_Next(iterator.get()));
        if (!element) {
            commit();
            return !PyErr_Occurred();
        }
        if (count >= room.capacity) {
            raise_surplus(room, -1);
            return false;
        }
        if (!stage(element.get())) {
            return false;
        }
    }
}

// ---------------------------------------------------------------------------
// Native classes
// ---------------------------------------------------------------------------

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
#define VK_NATIVE_FLAGS (METH_FASTCALL | METH_KEYWORDS)
#else
template <NativeImpl impl>
PyObject* native_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
    TupleArgs call;
    if (!call.init(args, kwargs)) {
        return nullptr;
    }
    return impl(self, call.args());
}
#define VK_NATIVE_FLAGS (METH_VARARGS | METH_KEYWORDS)
#endif

#define VK_NATIVE_METHOD(name, impl)                                                    \
    {                                                                                   \
        name,                                                                           \
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(             \
                vk::native_entry<impl>)),                                               \
            VK_NATIVE_FLAGS, nullptr                                                    \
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

// The __reduce__ and __setstate__ methods of a native class, which refuse
// pickling and copying; each op names the method for the traceback entry:
//     VK_NATIVE_METHOD("__reduce__", vk::refuse_reduce<kReduce>),
//     VK_NATIVE_METHOD("__setstate__", vk::refuse_setstate<kSetstate>),
template <const Operation& Op>
PyObject* refuse_reduce(PyObject*, const Args& args) {
    if (bind_none(args, "__reduce__")) {
        raise_no_reduce();
    }
    return traced(nullptr, Op);
}

template <const Operation& Op>
PyObject* refuse_setstate(PyObject*, const Args& args) {
    if (bind_one(args, "__setstate__") != nullptr) {
        raise_no_reduce();
    }
    return traced(nullptr, Op);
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
    if (!take_builtins() || build(module) < 0) {
        return -1;
    }
    Py_INCREF(module);
    lc.module = module;
    return 0;
}

// The definition of a module with a Lifecycle, whose `Build` fills the
// namespace once:
//     constexpr char kName[] = "vk_packets";
//     PyMODINIT_FUNC PyInit_vk_packets(void) {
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

#endif  // VK_BINDING_HPP

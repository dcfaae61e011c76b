// _vk_binding_probe: a test-only module with one native class, so that the
// test suite can check the binding forms of native classes that the shipped
// modules use.  Python equivalent of what it defines:
//
//     class Probe:                      # native, constructor named __cinit__
//         def __init__(self, count): ...
//         def one(self, value): return value             # by position only
//         def none(self): return None
//         def two(self, first, second): return (first, second)
//         def opt(self, first, second=None): return (first, second)
//         def __reduce__(self): raise TypeError(...)
//         def __setstate__(self, state): raise TypeError(...)

#include "vk_binding.hpp"

namespace {

using vk::Ref;

constexpr const char* kSourceFile = "tests/native/binding_probe";

struct Probe {
    PyObject_HEAD
    long count;
};

const char* const kCountParams[] = {"count"};
const vk::Signature kCinit = {"__cinit__", kCountParams, 1, 1};
const char* const kTwoParams[] = {"first", "second"};
const vk::Signature kTwo = {"two", kTwoParams, 2, 2};
const vk::Signature kOpt = {"opt", kTwoParams, 2, 1};

PyObject* probe_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const vk::Operation op = {"_vk_binding_probe.Probe.__cinit__", kSourceFile, __LINE__};
    vk::TupleArgs call;
    PyObject* v[1];
    if (!call.init(args, kwargs) || !vk::bind_args(call.args(), kCinit, v)) {
        return vk::traced(nullptr, op);
    }
    const long count = PyLong_AsLong(v[0]);
    if (count == -1 && PyErr_Occurred()) {
        return vk::traced(nullptr, op);
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self != nullptr) {
        reinterpret_cast<Probe*>(self)->count = count;
    }
    return vk::traced(self, op);
}

// A pending exception survives the destruction.
void probe_dealloc(PyObject* self) {
    vk::PreservedError keep;
    vk::free_instance(self);
}

PyObject* probe_one(PyObject*, const vk::Args& args) {
    static const vk::Operation op = {"_vk_binding_probe.Probe.one", kSourceFile, __LINE__};
    PyObject* value = vk::bind_one(args, "one");
    Py_XINCREF(value);
    return vk::traced(value, op);
}

PyObject* probe_none(PyObject*, const vk::Args& args) {
    static const vk::Operation op = {"_vk_binding_probe.Probe.none", kSourceFile, __LINE__};
    if (!vk::bind_none(args, "none")) {
        return vk::traced(nullptr, op);
    }
    Py_RETURN_NONE;
}

PyObject* bound_pair(const vk::Args& args, const vk::Signature& sig) {
    PyObject* v[2];
    if (!vk::bind_args(args, sig, v)) {
        return nullptr;
    }
    return PyTuple_Pack(2, v[0], v[1] != nullptr ? v[1] : Py_None);
}

PyObject* probe_two(PyObject*, const vk::Args& args) {
    static const vk::Operation op = {"_vk_binding_probe.Probe.two", kSourceFile, __LINE__};
    return vk::traced(bound_pair(args, kTwo), op);
}

PyObject* probe_opt(PyObject*, const vk::Args& args) {
    static const vk::Operation op = {"_vk_binding_probe.Probe.opt", kSourceFile, __LINE__};
    return vk::traced(bound_pair(args, kOpt), op);
}

const vk::Operation kReduce = {"_vk_binding_probe.Probe.__reduce__", kSourceFile, __LINE__};
const vk::Operation kSetstate = {"_vk_binding_probe.Probe.__setstate__", kSourceFile, __LINE__};

PyMethodDef probe_methods[] = {
    VK_NATIVE_METHOD("one", probe_one),
    VK_NATIVE_METHOD("none", probe_none),
    VK_NATIVE_METHOD("two", probe_two),
    VK_NATIVE_METHOD("opt", probe_opt),
    VK_NATIVE_METHOD("__reduce__", vk::refuse_reduce<kReduce>),
    VK_NATIVE_METHOD("__setstate__", vk::refuse_setstate<kSetstate>),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot probe_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(probe_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(probe_dealloc)},
    {Py_tp_methods, probe_methods},
    {0, nullptr},
};

PyType_Spec probe_spec = {
    "_vk_binding_probe.Probe",
    sizeof(Probe),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    probe_slots,
};

int build_module(PyObject* module) {
    return vk::add_native_type(module, &probe_spec);
}

constexpr char kModuleName[] = "_vk_binding_probe";

}  // namespace

PyMODINIT_FUNC PyInit__vk_binding_probe(void) {
    return vk::ModuleDefinition<kModuleName, build_module>::init();
}

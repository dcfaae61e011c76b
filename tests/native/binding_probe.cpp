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

#include "glue/arguments.hpp"
#include "glue/module.hpp"
#include "glue/native_class.hpp"
#include "glue/ref.hpp"
#include "glue/traceback.hpp"

namespace {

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
    vk::TupleArgs call;
    PyObject* v[1];
    if (!call.init(args, kwargs) || !vk::bind_args(call.args(), kCinit, v)) {
        return nullptr;
    }
    const long count = PyLong_AsLong(v[0]);
    if (count == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self != nullptr) {
        reinterpret_cast<Probe*>(self)->count = count;
    }
    return self;
}

// A pending exception survives the destruction.
void probe_dealloc(PyObject* self) {
    vk::PreservedError keep;
    vk::free_instance(self);
}

PyObject* probe_one(PyObject*, const vk::Args& args) {
    PyObject* value = vk::bind_one(args, "one");
    Py_XINCREF(value);
    return value;
}

PyObject* probe_none(PyObject*, const vk::Args& args) {
    if (!vk::bind_none(args, "none")) {
        return nullptr;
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
    return bound_pair(args, kTwo);
}

PyObject* probe_opt(PyObject*, const vk::Args& args) {
    return bound_pair(args, kOpt);
}

const vk::Operation kNew = {"_vk_binding_probe.Probe.__cinit__", kSourceFile, __LINE__};
const vk::Operation kOne = {"_vk_binding_probe.Probe.one", kSourceFile, __LINE__};
const vk::Operation kNone = {"_vk_binding_probe.Probe.none", kSourceFile, __LINE__};
const vk::Operation kTwoOp = {"_vk_binding_probe.Probe.two", kSourceFile, __LINE__};
const vk::Operation kOptOp = {"_vk_binding_probe.Probe.opt", kSourceFile, __LINE__};
const vk::Operation kReduce = {"_vk_binding_probe.Probe.__reduce__", kSourceFile, __LINE__};
const vk::Operation kSetstate = {"_vk_binding_probe.Probe.__setstate__", kSourceFile, __LINE__};

PyMethodDef probe_methods[] = {
    vk::native_method<vk::Entry<kOne, probe_one>::call>("one"),
    vk::native_method<vk::Entry<kNone, probe_none>::call>("none"),
    vk::native_method<vk::Entry<kTwoOp, probe_two>::call>("two"),
    vk::native_method<vk::Entry<kOptOp, probe_opt>::call>("opt"),
    vk::native_method<vk::Entry<kReduce, vk::refuse_reduce>::call>("__reduce__"),
    vk::native_method<vk::Entry<kSetstate, vk::refuse_setstate>::call>("__setstate__"),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot probe_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(vk::Entry<kNew, probe_new>::call)},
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

VK_MODULE_INIT(_vk_binding_probe) {
    return vk::ModuleDefinition<kModuleName, build_module>::init();
}

// vk_engine: a tag's planar position fitted to its ranges from anchors.
//
// The module behaves as this Python would (the assertion vanishes under -O),
// with every number inside the engine a 32-bit float:
//
//     class PositionEngine:                 # native: no attributes, no __dict__
//         def __cinit__(self, nb_anchors):  # int conversion, 32-bit
//             self.anchors = [Point3()] * nb_anchors    # zero-filled
//             self.distances = [0.0] * nb_anchors
//             self.estimate = Point3(); self.residual = 0.0
//         def set_anchor_positions(self, anchor_positions, /):
//             assert len(anchor_positions) == self.nb_anchors
//             for i, a in enumerate(anchor_positions):
//                 self.anchors[i] = Point3(f32(a.x), f32(a.y), f32(a.z))
//         def get_anchor_positions(self):
//             return [Position(a.x, a.y, a.z) for a in self.anchors]
//         def compute_tag_position(self, measurements, initial_position):
//             p = initial_position
//             self.estimate = Point3(f32(p.x), f32(p.y), f32(p.z))
//             for i, d in enumerate(measurements):
//                 self.distances[i] = f32(d)
//             solve_tag_position(self.estimate, self.distances, self.nb_anchors,
//                                self.residual, self.anchors)
//             return Position(self.estimate.x, self.estimate.y, self.estimate.z)
//         def __reduce__(self): raise TypeError(...)
//         def __setstate__(self, state): raise TypeError(...)
//
//     class Position:                       # ordinary class
//         def __init__(self, x, y, z): self.x = x; self.y = y; self.z = z
//         def __repr__(self): return "({}, {}, {})".format(self.x, self.y, self.z)
//
// `Position` is looked up in the module namespace (then the builtins module)
// each time a result is built, so a host may rebind it.  Beyond that Python,
// nothing is ever written past an array: a negative count raises ValueError,
// and more measurements or anchor positions than there are slots raise
// ValueError before anything is stored.
//
// This file holds the bindings only; the solver, plain C++ on the engine's
// arrays, is cores/levmar.hpp.

#include "cores/levmar.hpp"
#include "glue/arguments.hpp"
#include "glue/checks.hpp"
#include "glue/elements.hpp"
#include "glue/module.hpp"
#include "glue/native_class.hpp"
#include "glue/numbers.hpp"
#include "glue/position.hpp"
#include "glue/ref.hpp"
#include "glue/traceback.hpp"

#include <cstdint>

namespace {

using levmar::Point3;
using vk::Ref;

constexpr const char* kSourceFile = "sources/engine_levmar";

// The module's namespace, where results look up "Position" (borrowed: the
// module lives until the interpreter ends).
PyObject* globals = nullptr;

const vk::Operation kPositionInit = {"vk_engine.Position.__init__", kSourceFile, __LINE__};
const vk::Operation kPositionRepr = {"vk_engine.Position.__repr__", kSourceFile, __LINE__};
using Position = vk::PositionClass<kPositionInit, kPositionRepr>;

// ---------------------------------------------------------------------------
// PositionEngine
// ---------------------------------------------------------------------------

struct PositionEngine {
    PyObject_HEAD
    Point3* anchors;
    int32_t nb_anchors;
    Point3 estimate;
    float* distances;
    float residual;
};

PositionEngine* engine(PyObject* self) {
    return reinterpret_cast<PositionEngine*>(self);
}

// Position(x, y, z) from a record, as host floats.
PyObject* position_of(const Point3& p) {
    Ref z(vk::from_float32(p.z));
    if (!z) {
        return nullptr;
    }
    return Position::build(globals, p.x, p.y, z.get());
}

// Reads point.x, point.y and point.z into a record, each stored before the
// next is read.
bool read_point(Point3& record, PyObject* point) {
    const vk::PositionNames& n = vk::position_names();
    PyObject* const names[3] = {n.x, n.y, n.z};
    float* const fields[3] = {&record.x, &record.y, &record.z};
    for (int c = 0; c < 3; ++c) {
        Ref value(vk::get_attr(point, names[c]));
        if (!value || !vk::to_float32(value.get(), fields[c])) {
            return false;
        }
    }
    return true;
}

// tp_dealloc: frees the arrays, then the instance; an exception already
// being raised survives it.
void engine_dealloc(PyObject* self) {
    vk::PreservedError keep;
    PyMem_Free(engine(self)->anchors);
    PyMem_Free(engine(self)->distances);
    vk::free_instance(self);
}

const char* const kCinitParams[] = {"nb_anchors"};
const vk::Signature kCinit = {"__cinit__", kCinitParams, 1, 1};

// tp_new: PositionEngine(nb_anchors).  A negative count is refused before
// anything is allocated.  Both arrays are allocated zero-filled, so an engine
// whose anchors were never set reads back anchors at the origin; a failed
// allocation leaves no engine behind.
PyObject* new_engine(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    vk::TupleArgs call;
    PyObject* v[1];
    if (!call.init(args, kwargs) || !vk::bind_args(call.args(), kCinit, v)) {
        return nullptr;
    }
    int32_t nb_anchors;
    if (!vk::to_int32(v[0], &nb_anchors)) {
        return nullptr;
    }
    if (nb_anchors < 0) {
        PyErr_Format(PyExc_ValueError, "nb_anchors must not be negative (got %d)",
                     static_cast<int>(nb_anchors));
        return nullptr;
    }
    Ref self(type->tp_alloc(type, 0));  // zero-filled: estimate and residual are 0
    if (!self) {
        return nullptr;
    }
    PositionEngine* e = engine(self.get());
    e->nb_anchors = nb_anchors;
    const size_t count = static_cast<size_t>(nb_anchors);
    e->anchors = static_cast<Point3*>(PyMem_Calloc(count != 0 ? count : 1, sizeof(Point3)));
    if (e->anchors == nullptr) {
        return PyErr_NoMemory();
    }
    e->distances = static_cast<float*>(PyMem_Calloc(count != 0 ? count : 1, sizeof(float)));
    if (e->distances == nullptr) {
        return PyErr_NoMemory();
    }
    return self.release();
}

PyObject* set_anchor_positions(PyObject* self, const vk::Args& args) {
    PyObject* anchor_positions = vk::bind_one(args, "set_anchor_positions");
    if (anchor_positions == nullptr) {
        return nullptr;
    }
    PositionEngine* e = engine(self);
    if (vk::checks_enabled()) {
        const Py_ssize_t length = PyObject_Size(anchor_positions);
        if (length < 0) {
            return nullptr;
        }
        if (length != e->nb_anchors) {
            vk::raise_assertion();
            return nullptr;
        }
    }
    const vk::Room room = {"set_anchor_positions", "anchor positions", e->nb_anchors};
    if (!vk::store_elements(anchor_positions, e->anchors, room, read_point)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* get_anchor_positions(PyObject* self, const vk::Args& args) {
    if (!vk::bind_none(args, "get_anchor_positions")) {
        return nullptr;
    }
    const PositionEngine* e = engine(self);
    Ref list(PyList_New(e->nb_anchors));
    if (!list) {
        return nullptr;
    }
    for (int32_t i = 0; i < e->nb_anchors; ++i) {
        PyObject* position = position_of(e->anchors[i]);
        if (position == nullptr) {
            return nullptr;
        }
        PyList_SET_ITEM(list.get(), i, position);
    }
    return list.release();
}

const char* const kComputeParams[] = {"measurements", "initial_position"};
const vk::Signature kCompute = {"compute_tag_position", kComputeParams, 2, 2};

PyObject* compute_tag_position(PyObject* self, const vk::Args& args) {
    PyObject* v[2];
    if (!vk::bind_args(args, kCompute, v)) {
        return nullptr;
    }
    PyObject* const measurements = v[0];
    PyObject* const initial_position = v[1];
    PositionEngine* e = engine(self);
    if (!read_point(e->estimate, initial_position)) {
        return nullptr;
    }
    const vk::Room room = {"compute_tag_position", "measurements", e->nb_anchors};
    if (!vk::store_elements(measurements, e->distances, room, vk::store_float32)) {
        return nullptr;
    }
    // The result code is not examined: the estimate holds the last accepted point.
    levmar::solve_tag_position(e->estimate, e->distances, e->nb_anchors, e->residual,
                               e->anchors);
    return position_of(e->estimate);
}

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

const vk::Operation kNewOp = {"vk_engine.PositionEngine.__cinit__", kSourceFile, __LINE__};
const vk::Operation kSetAnchorsOp = {"vk_engine.PositionEngine.set_anchor_positions",
                                     kSourceFile, __LINE__};
const vk::Operation kGetAnchorsOp = {"vk_engine.PositionEngine.get_anchor_positions",
                                     kSourceFile, __LINE__};
const vk::Operation kComputeOp = {"vk_engine.PositionEngine.compute_tag_position", kSourceFile,
                                  __LINE__};
const vk::Operation kReduceOp = {"vk_engine.PositionEngine.__reduce__", kSourceFile, __LINE__};
const vk::Operation kSetstateOp = {"vk_engine.PositionEngine.__setstate__", kSourceFile,
                                   __LINE__};

PyMethodDef engine_methods[] = {
    vk::native_method<vk::Entry<kSetAnchorsOp, set_anchor_positions>::call>(
        "set_anchor_positions"),
    vk::native_method<vk::Entry<kGetAnchorsOp, get_anchor_positions>::call>(
        "get_anchor_positions"),
    vk::native_method<vk::Entry<kComputeOp, compute_tag_position>::call>("compute_tag_position"),
    vk::native_method<vk::Entry<kReduceOp, vk::refuse_reduce>::call>("__reduce__"),
    vk::native_method<vk::Entry<kSetstateOp, vk::refuse_setstate>::call>("__setstate__"),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot engine_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(vk::Entry<kNewOp, new_engine>::call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    {Py_tp_methods, engine_methods},
    {0, nullptr},
};

// Not Py_TPFLAGS_HAVE_GC: an engine holds numbers only.
PyType_Spec engine_spec = {
    "vk_engine.PositionEngine",
    sizeof(PositionEngine),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    engine_slots,
};

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------

// Builds the namespace, in this order: PositionEngine, Position.
int build_module(PyObject* module) {
    if (vk::add_native_type(module, &engine_spec) < 0) {
        return -1;
    }
    if (Position::add_to(module) < 0) {
        return -1;
    }
    globals = PyModule_GetDict(module);
    return 0;
}

constexpr char kModuleName[] = "vk_engine";

}  // namespace

VK_MODULE_INIT(vk_engine) {
    return vk::ModuleDefinition<kModuleName, build_module>::init();
}

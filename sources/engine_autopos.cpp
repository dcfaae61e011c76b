// vk_autopos: anchors find their own coordinates from the distances they
// measure between each other.
//
// The module behaves as this Python would, with AutoPos a native class (no
// instance dictionary, not tracked by the cycle collector, may be subclassed)
// whose arrays are 32-bit floats from PyMem_Malloc:
//
//     class AutoPos:
//         def __cinit__(self, anchor_cnt):
//             self.distances = malloc((anchor_cnt * anchor_cnt) * 4)
//             self.anchor_cnt = int32(anchor_cnt)
//             self.estimates = malloc((anchor_cnt * anchor_cnt) * 4)
//             self.score = 0
//             for k in range(anchor_cnt * anchor_cnt):
//                 self.distances[k] = 0.0
//                 self.estimates[k] = float(k)
//         def compute(self, measurements):           # by position only
//             for k, m in enumerate(measurements):
//                 self.distances[k] = float32(m)
//             solve_anchor_positions(self.distances, self.anchor_cnt,
//                                    self.estimates, self.score)   # result unused
//         def get_position_estimates(self):
//             n = self.anchor_cnt
//             return [Position(self.estimates[i], self.estimates[n + i], 0)
//                     for i in range(n)]
//         def __reduce__(self): raise TypeError(...)
//         def __setstate__(self, state): raise TypeError(...)
//
//     class Position:                                 # an ordinary class
//         def __init__(self, x, y, z): self.x = x; self.y = y; self.z = z
//         def __repr__(self): return "({}, {}, {})".format(self.x, self.y, self.z)
//
// Beyond that Python, nothing is ever written or read past an array:
//   - an allocation that fails raises MemoryError, and the half-built
//     instance is dropped with whatever it had allocated;
//   - both arrays must hold what the int count indexes, and the range what
//     it fills: an object whose arithmetic gives less (a wrapping fixed-width
//     integer, say) raises ValueError, one that gives more leaves room unused;
//   - estimates always has room for the solver's three rows, so one anchor
//     reads back as (0, 1, 0) like any other count;
//   - compute refuses more than n * n measurements with ValueError before
//     anything is stored.
//
// This file holds the bindings only; the solver and the eigen-decomposition
// under it, plain C++ on the instance's arrays, are cores/anchor_geometry.hpp
// and cores/symmetric_eigen.hpp.

#include "cores/anchor_geometry.hpp"
#include "glue/arguments.hpp"
#include "glue/elements.hpp"
#include "glue/module.hpp"
#include "glue/native_class.hpp"
#include "glue/numbers.hpp"
#include "glue/position.hpp"
#include "glue/ref.hpp"
#include "glue/traceback.hpp"

#include <cstdint>

namespace {

using vk::Ref;

constexpr const char* kSourceFile = "sources/engine_autopos";

// The module's namespace, where get_position_estimates looks up "Position"
// (borrowed: the module lives until the interpreter ends).
PyObject* globals = nullptr;

const vk::Operation kPositionInit = {"vk_autopos.Position.__init__", kSourceFile, __LINE__};
const vk::Operation kPositionRepr = {"vk_autopos.Position.__repr__", kSourceFile, __LINE__};
using Position = vk::PositionClass<kPositionInit, kPositionRepr>;

// ---------------------------------------------------------------------------
// AutoPos
// ---------------------------------------------------------------------------

struct AutoPos {
    PyObject_HEAD
    float* distances;    // n * n, D(i, j) at i * n + j
    int32_t anchor_cnt;  // n
    float* estimates;    // x row, y row, third row (at least 3n)
    int32_t score;       // the solver's running total
};

AutoPos* as_autopos(PyObject* self) {
    return reinterpret_cast<AutoPos*>(self);
}

// n * n for any int32 n (up to 2**62).
int64_t cell_count(int32_t n) {
    return static_cast<int64_t>(n) * n;
}

// Floats in estimates: n * n, or the solver's three rows of n where those are
// more (one and two anchors), so that reading anchor i at i and n + i stays
// inside the array.
int64_t estimate_count(int32_t n) {
    return n > 0 && 3 * static_cast<int64_t>(n) > cell_count(n) ? 3 * static_cast<int64_t>(n)
                                                                  : cell_count(n);
}

// (anchor_cnt * anchor_cnt) * 4 in host arithmetic, as a size_t.
bool byte_size(PyObject* anchor_cnt, size_t* out) {
    Ref square(PyNumber_Multiply(anchor_cnt, anchor_cnt));
    if (!square) {
        return false;
    }
    Ref four(PyLong_FromLong(4));
    if (!four) {
        return false;
    }
    Ref bytes(PyNumber_Multiply(square.get(), four.get()));
    if (!bytes) {
        return false;
    }
    return vk::to_size(bytes.get(), out);
}

// The length of range(anchor_cnt * anchor_cnt): the product must be an
// integer (a float is TypeError, as for range).
bool range_length(PyObject* anchor_cnt, Py_ssize_t* out) {
    Ref square(PyNumber_Multiply(anchor_cnt, anchor_cnt));
    if (!square) {
        return false;
    }
    Ref index(PyNumber_Index(square.get()));
    if (!index) {
        return false;
    }
    const Py_ssize_t length = PyLong_AsSsize_t(index.get());
    if (length == -1 && PyErr_Occurred()) {
        return false;
    }
    *out = length > 0 ? length : 0;
    return true;
}

// The arrays are sized from the host arithmetic but indexed by the int count,
// so a byte size smaller than the count needs (as an integer type that wraps
// may give) is refused; a larger one only leaves room unused.
bool check_byte_size(size_t size, int32_t n) {
    if (static_cast<uint64_t>(size) < 4 * static_cast<uint64_t>(cell_count(n))) {
        PyErr_Format(PyExc_ValueError,
                     "(anchor_cnt * anchor_cnt) * 4 = %zu does not match int(anchor_cnt) = %d",
                     size, static_cast<int>(n));
        return false;
    }
    return true;
}

// An array of `bytes`, zero-filled; nullptr with MemoryError.
float* allocate_floats(size_t bytes) {
    float* array = static_cast<float*>(PyMem_Calloc(bytes != 0 ? bytes : 1, 1));
    if (array == nullptr) {
        PyErr_NoMemory();
    }
    return array;
}

// The construction steps, in order.  On failure the caller drops the
// instance, and its destructor releases what was allocated.  Both arrays are
// zero-filled when allocated, so a range shorter than n * n (an argument whose
// arithmetic disagrees with its int value) leaves no element unset.
bool construct(AutoPos* self, PyObject* anchor_cnt) {
    // 1. distances: the count is not known yet, the byte size is checked below.
    size_t distances_bytes;
    if (!byte_size(anchor_cnt, &distances_bytes)) {
        return false;
    }
    self->distances = allocate_floats(distances_bytes);
    if (self->distances == nullptr) {
        return false;
    }

    // 2. the count.
    int32_t n;
    if (!vk::to_int32(anchor_cnt, &n) || !check_byte_size(distances_bytes, n)) {
        return false;
    }
    self->anchor_cnt = n;

    // 3. estimates, with room for the solver's three rows where n * n is less.
    size_t estimates_bytes;
    if (!byte_size(anchor_cnt, &estimates_bytes) || !check_byte_size(estimates_bytes, n)) {
        return false;
    }
    const size_t rows_bytes = static_cast<size_t>(estimate_count(n)) * sizeof(float);
    if (estimates_bytes < rows_bytes) {
        estimates_bytes = rows_bytes;
    }
    self->estimates = allocate_floats(estimates_bytes);
    if (self->estimates == nullptr) {
        return false;
    }

    // 4.
    self->score = 0;

    // 5. for k in range(anchor_cnt * anchor_cnt); a float is refused here.
    Py_ssize_t length;
    if (!range_length(anchor_cnt, &length)) {
        return false;
    }
    const size_t room = (distances_bytes < estimates_bytes ? distances_bytes : estimates_bytes) /
                        sizeof(float);
    if (static_cast<size_t>(length) > room) {
        PyErr_Format(PyExc_ValueError,
                     "anchor_cnt * anchor_cnt = %zd does not match int(anchor_cnt) = %d", length,
                     static_cast<int>(n));
        return false;
    }
    for (Py_ssize_t k = 0; k < length; ++k) {
        self->distances[k] = 0.0f;
        self->estimates[k] = static_cast<float>(k);
    }
    // The rows beyond the range (one and two anchors) continue the count.
    for (int64_t k = length; k < estimate_count(n); ++k) {
        self->estimates[k] = static_cast<float>(k);
    }
    return true;
}

const char* const kCinitParams[] = {"anchor_cnt"};
const vk::Signature kCinit = {"__cinit__", kCinitParams, 1, 1};

// tp_new: binds anchor_cnt and runs the construction on a zeroed instance.
PyObject* new_autopos(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    vk::TupleArgs call;
    PyObject* anchor_cnt;
    if (!call.init(args, kwargs) || !vk::bind_args(call.args(), kCinit, &anchor_cnt)) {
        return nullptr;
    }
    Ref self(type->tp_alloc(type, 0));
    if (!self || !construct(as_autopos(self.get()), anchor_cnt)) {
        return nullptr;
    }
    return self.release();
}

// tp_dealloc: releases distances, then estimates, then the instance; an
// exception already being raised survives it.
void AutoPos_dealloc(PyObject* self) {
    vk::PreservedError keep;
    AutoPos* autopos = as_autopos(self);
    PyMem_Free(autopos->distances);
    PyMem_Free(autopos->estimates);
    vk::free_instance(self);
}

// The flat matrix into distances (at most n * n of them).
bool store_measurements(AutoPos* autopos, PyObject* measurements) {
    const int64_t cells = cell_count(autopos->anchor_cnt);
    const vk::Room room = {"compute", "measurements",
                           cells < PY_SSIZE_T_MAX ? static_cast<Py_ssize_t>(cells) : PY_SSIZE_T_MAX};
    return vk::store_elements(measurements, autopos->distances, room, vk::store_float32);
}

// compute(measurements): stores the flat matrix, nothing rolled back on a
// failing element, then runs the solver.  Its result is not looked at: when
// it declines or fails the previous estimates simply stay.
PyObject* compute(PyObject* self, const vk::Args& args) {
    PyObject* measurements = vk::bind_one(args, "compute");
    if (measurements == nullptr) {
        return nullptr;
    }
    AutoPos* autopos = as_autopos(self);
    if (!store_measurements(autopos, measurements)) {
        return nullptr;
    }
    anchor_geometry::solve_anchor_positions(autopos->distances, autopos->anchor_cnt,
                                            autopos->estimates, &autopos->score);
    Py_RETURN_NONE;
}

// One Position per anchor from the x and y rows, the integer 0 as z.
PyObject* get_position_estimates(PyObject* self, const vk::Args& args) {
    if (!vk::bind_none(args, "get_position_estimates")) {
        return nullptr;
    }
    const AutoPos* autopos = as_autopos(self);
    const Py_ssize_t n = autopos->anchor_cnt > 0 ? autopos->anchor_cnt : 0;
    Ref list(PyList_New(n));
    if (!list) {
        return nullptr;
    }
    Ref zero(PyLong_FromLong(0));
    if (!zero) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* position = Position::build(globals, autopos->estimates[i],
                                             autopos->estimates[n + i], zero.get());
        if (position == nullptr) {
            return nullptr;
        }
        PyList_SET_ITEM(list.get(), i, position);
    }
    return list.release();
}

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

const vk::Operation kNewOp = {"vk_autopos.AutoPos.__cinit__", kSourceFile, __LINE__};
const vk::Operation kComputeOp = {"vk_autopos.AutoPos.compute", kSourceFile, __LINE__};
const vk::Operation kEstimatesOp = {"vk_autopos.AutoPos.get_position_estimates", kSourceFile,
                                    __LINE__};
const vk::Operation kReduceOp = {"vk_autopos.AutoPos.__reduce__", kSourceFile, __LINE__};
const vk::Operation kSetstateOp = {"vk_autopos.AutoPos.__setstate__", kSourceFile, __LINE__};

PyMethodDef AutoPos_methods[] = {
    vk::native_method<vk::Entry<kComputeOp, compute>::call>("compute"),
    vk::native_method<vk::Entry<kEstimatesOp, get_position_estimates>::call>(
        "get_position_estimates"),
    vk::native_method<vk::Entry<kReduceOp, vk::refuse_reduce>::call>("__reduce__"),
    vk::native_method<vk::Entry<kSetstateOp, vk::refuse_setstate>::call>("__setstate__"),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot AutoPos_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(vk::Entry<kNewOp, new_autopos>::call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(AutoPos_dealloc)},
    {Py_tp_methods, AutoPos_methods},
    {0, nullptr},
};

// No Py_TPFLAGS_HAVE_GC: the instances hold no references.
PyType_Spec AutoPos_spec = {
    "vk_autopos.AutoPos",
    sizeof(AutoPos),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    AutoPos_slots,
};

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------

// Builds the namespace, in this order: AutoPos, Position.
int build_module(PyObject* module) {
    if (vk::add_native_type(module, &AutoPos_spec) < 0) {
        return -1;
    }
    if (Position::add_to(module) < 0) {
        return -1;
    }
    globals = PyModule_GetDict(module);
    return 0;
}

constexpr char kModuleName[] = "vk_autopos";

}  // namespace

VK_MODULE_INIT(vk_autopos) {
    return vk::ModuleDefinition<kModuleName, build_module>::init();
}

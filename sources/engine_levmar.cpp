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
// `Position` is looked up in the module namespace (then builtins) each time a
// result is built, so a host may rebind it.  The solver is plain C++ on the
// engine's arrays and works in single precision in a fixed order of
// operations, so its results are reproducible to the last bit.

#include "vk_binding.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

using vk::Ref;

constexpr const char* kSourceFile = "sources/engine_levmar";

// ---------------------------------------------------------------------------
// Levenberg-Marquardt solver (no Python below this line until the engine)
// ---------------------------------------------------------------------------

struct Point3 {
    float x;
    float y;
    float z;
};

constexpr int kPairCapacity = 20;
constexpr double kCountingThreshold = 0.175;  // compared in double, on purpose
constexpr int kIterationLimit = 8;
constexpr float kCostThreshold = 0.1f;
constexpr float kGradientThreshold = 0.2f;
constexpr float kInitialDampingFactor = 0.1f;
constexpr float kRelativeStepThreshold = 0.000009f;
constexpr float kStepGrowthOffset = 0.003f;
constexpr float kStepGrowthDivisor = 1e-24f;
constexpr float kDifferenceRelative = 0.0001f;
constexpr float kDifferenceMinimum = 0.04f;
constexpr float kDampingFloor = 0.33333334f;
constexpr int32_t kFirstNu = 20;
constexpr int32_t kNuReset = 2;
constexpr int32_t kNuRefresh = 16;
constexpr int kUpdateRefresh = 2;
constexpr float kReplacementDamping = 1e-9f;
constexpr float kDiagonalStart = -3.4028235e38f;

// The usable pairs: slots with a positive distance, in slot order, with the
// x and y of their own anchor.
struct Pairs {
    int n = 0;
    float d[kPairCapacity];
    float ax[kPairCapacity];
    float ay[kPairCapacity];
};

// Per-pair vectors of the working state.
using PairVector = float[kPairCapacity];

// The square root of the float widened to double, rounded back: the
// correctly rounded single-precision root.
float root(float s) {
    return static_cast<float>(std::sqrt(static_cast<double>(s)));
}

bool is_finite(float v) {
    return std::isfinite(v);
}

// Slots whose distance is not positive (NaN included) are left out.  With
// more than kPairCapacity usable slots the fit runs on the first ones: the
// engine does not look at the result code, so refusing the call would hand
// the start point back as if it were a fix.
void form_usable_pairs(const float* distances, int32_t nb_anchors, const Point3* anchors,
                       Pairs& pairs) {
    pairs.n = 0;
    for (int32_t i = 0; i < nb_anchors && pairs.n < kPairCapacity; ++i) {
        if (distances[i] > 0.0f) {
            pairs.d[pairs.n] = distances[i];
            pairs.ax[pairs.n] = anchors[i].x;
            pairs.ay[pairs.n] = anchors[i].y;
            ++pairs.n;
        }
    }
}

// h_i = |a_i - (x, y)|
void predict_ranges(float x, float y, const Pairs& pairs, float* h) {
    for (int i = 0; i < pairs.n; ++i) {
        const float t_x = pairs.ax[i] - x;
        const float t_y = pairs.ay[i] - y;
        const float s = (t_x * t_x) + (t_y * t_y);
        h[i] = root(s);
    }
}

// e_i = d_i - h_i for distances of at least 0.175, else 0; returns the cost F.
float range_residuals(const Pairs& pairs, const float* h, float* e) {
    float F = 0.0f;
    for (int i = 0; i < pairs.n; ++i) {
        if (static_cast<double>(pairs.d[i]) >= kCountingThreshold) {
            e[i] = pairs.d[i] - h[i];
            F = (e[i] * e[i]) + F;
        } else {
            e[i] = 0.0f;
        }
    }
    return F;
}

// J_ij = (h'_i - h_i) / s for a forward step s in coordinate j, which is
// shifted in `estimate` itself and then set back to exactly its value.
void difference_jacobian(Point3& estimate, const Pairs& pairs, const float* h, float* J0,
                         float* J1) {
    float* const coordinates[2] = {&estimate.x, &estimate.y};
    float* const columns[2] = {J0, J1};
    PairVector h_shifted;
    for (int j = 0; j < 2; ++j) {
        const float c = *coordinates[j];
        float s = c < 0.0f ? c * -kDifferenceRelative : c * kDifferenceRelative;
        if (kDifferenceMinimum > s) {
            s = kDifferenceMinimum;
        }
        *coordinates[j] = c + s;
        predict_ranges(estimate.x, estimate.y, pairs, h_shifted);
        *coordinates[j] = c;
        const float r = 1.0f / s;
        for (int i = 0; i < pairs.n; ++i) {
            columns[j][i] = (h_shifted[i] - h[i]) * r;
        }
    }
}

// Solves M delta = b by elimination with partial pivoting, on copies: the
// caller's A and g keep their order.  False when a pivot is exactly zero.
bool solve_damped_2x2(const float M_in[2][2], const float b_in[2], float delta[2]) {
    float M[2][2] = {{M_in[0][0], M_in[0][1]}, {M_in[1][0], M_in[1][1]}};
    float b[2] = {b_in[0], b_in[1]};
    if (std::fabs(M[1][0]) > std::fabs(M[0][0])) {
        for (int c = 0; c < 2; ++c) {
            const float t = M[0][c];
            M[0][c] = M[1][c];
            M[1][c] = t;
        }
        const float t = b[0];
        b[0] = b[1];
        b[1] = t;
    }
    if (M[0][0] == 0.0f) {
        return false;
    }
    const float l = M[1][0] / M[0][0];
    const float u = M[1][1] - (l * M[0][1]);
    if (u == 0.0f) {
        return false;
    }
    const float y_1 = b[1] - (b[0] * l);
    delta[1] = y_1 / u;
    delta[0] = (b[0] - (delta[1] * M[0][1])) / M[0][0];
    return true;
}

// Fits estimate.x and estimate.y to the distances; estimate.z is not touched.
//   estimate   in/out  start point; on return the last accepted point
//   distances  in      nb_anchors measured distances, slot i for anchor i
//   nb_anchors in      number of slots and anchors (<= 0: none)
//   residual   out     the final cost F
//   anchors    in      nb_anchors records; only x and y are read
// Returns the number of completed iterations (0 to 8), or -1 when the cost
// became non-finite or a step grew too large.
int32_t solve_tag_position(Point3& estimate, const float* distances, int32_t nb_anchors,
                           float& residual, const Point3* anchors) {
    Pairs pairs;
    PairVector h, e, J0, J1, h_trial, e_trial;

    form_usable_pairs(distances, nb_anchors, anchors, pairs);
    predict_ranges(estimate.x, estimate.y, pairs, h);
    float F = range_residuals(pairs, h, e);
    if (!is_finite(F)) {
        residual = F;
        return -1;
    }

    int32_t nu = kFirstNu;
    int32_t k = 0;
    int updates = 0;
    bool moved = true;
    bool stale = false;
    float g_max = 0.0f;
    float p_sq = 0.0f;
    float A[2][2] = {{0.0f, 0.0f}, {0.0f, 0.0f}};
    float g[2] = {0.0f, 0.0f};
    float diag_0 = 0.0f;
    float diag_1 = 0.0f;
    float mu = 0.0f;

    for (;;) {
        if (kCostThreshold >= F) {
            break;  // cost small
        }
        if ((moved && nu > kNuRefresh) || updates == kUpdateRefresh) {
            difference_jacobian(estimate, pairs, h, J0, J1);
            nu = kNuReset;
            updates = 0;
            moved = false;
            stale = true;
        }
        if (stale) {
            // A = J^T J, g = J^T e, summed from the last pair down.
            stale = false;
            A[0][0] = A[1][0] = A[1][1] = 0.0f;
            g[0] = g[1] = 0.0f;
            for (int l = pairs.n - 1; l >= 0; --l) {
                A[1][1] = (J1[l] * J1[l]) + A[1][1];
                A[1][0] = (J0[l] * J1[l]) + A[1][0];
                g[1] = (e[l] * J1[l]) + g[1];
                A[0][0] = (J0[l] * J0[l]) + A[0][0];
                g[0] = (e[l] * J0[l]) + g[0];
            }
            A[0][1] = A[1][0];
            g_max = 0.0f;
            if (std::fabs(g[0]) > g_max) {
                g_max = std::fabs(g[0]);
            }
            if (std::fabs(g[1]) > g_max) {
                g_max = std::fabs(g[1]);
            }
            diag_0 = A[0][0];
            diag_1 = A[1][1];
            p_sq = (estimate.y * estimate.y) + ((estimate.x * estimate.x) + 0.0f);
        }
        if (kGradientThreshold >= g_max) {
            break;  // gradient small
        }
        if (k == 0) {
            float m = kDiagonalStart;
            if (diag_0 > m) {
                m = diag_0;
            }
            if (diag_1 > m) {
                m = diag_1;
            }
            mu = m * kInitialDampingFactor;
        }
        if (!is_finite(mu)) {
            mu = kReplacementDamping;
        }
        A[0][0] = A[0][0] + mu;
        A[1][1] = A[1][1] + mu;
        float delta[2];
        bool accepted = false;
        // A pivot of exactly zero leaves no step to try: that counts as a
        // rejected step, so the damping grows and the iteration goes on.
        if (solve_damped_2x2(A, g, delta)) {
            const float q_0 = delta[0] + estimate.x;
            const float q_1 = delta[1] + estimate.y;
            const float L = root(((delta[0] * delta[0]) + 0.0f) + (delta[1] * delta[1]));
            if (p_sq * kRelativeStepThreshold >= L) {
                break;  // step small
            }
            if (L >= (p_sq + kStepGrowthOffset) / kStepGrowthDivisor) {
                residual = F;
                return -1;  // step too large
            }
            predict_ranges(q_0, q_1, pairs, h_trial);
            const float F_trial = range_residuals(pairs, h_trial, e_trial);
            if (!is_finite(F_trial)) {
                residual = F;
                return -1;  // non-finite cost
            }
            const float dF = F - F_trial;
            if (moved || dF > 0.0f) {
                // Rank-one correction, divided by the step's length.
                for (int i = 0; i < pairs.n; ++i) {
                    float t = (delta[1] * J1[i]) + ((delta[0] * J0[i]) + 0.0f);
                    t = ((h_trial[i] - h[i]) - t) / L;
                    J0[i] = (delta[0] * t) + J0[i];
                    J1[i] = (delta[1] * t) + J1[i];
                }
                ++updates;
                stale = true;
            }
            const float dL = ((((mu * delta[0]) + g[0]) * delta[0]) + 0.0f) +
                             (((mu * delta[1]) + g[1]) * delta[1]);
            if (dL > 0.0f && dF > 0.0f) {
                accepted = true;
                const float rho = dF / dL;
                float t = (rho + rho) - 1.0f;
                t = 1.0f - ((t * t) * t);
                nu = kNuReset;
                estimate.x = q_0;
                estimate.y = q_1;
                const float f = t > kDampingFloor ? t : kDampingFloor;
                mu = f * mu;
                std::memcpy(h, h_trial, sizeof h);
                std::memcpy(e, e_trial, sizeof e);
                F = F_trial;
                moved = true;
            }
        }
        if (!accepted) {
            mu = static_cast<float>(nu) * mu;
            nu = 2 * nu;
            A[0][0] = diag_0;
            A[1][1] = diag_1;
        }
        ++k;
        if (k == kIterationLimit) {
            break;  // iteration limit
        }
    }
    residual = F;
    return k;
}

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

// The module's namespace, where results look up "Position".
PyObject* globals = nullptr;

const vk::Operation kPositionInit = {"vk_engine.Position.__init__", kSourceFile, __LINE__};
const vk::Operation kPositionRepr = {"vk_engine.Position.__repr__", kSourceFile, __LINE__};
using Position = vk::PositionClass<kPositionInit, kPositionRepr>;

// Position(x, y, z) from a record, as host floats.
PyObject* position_of(const Point3& p) {
    return Position::build(globals, vk::from_float32(p.x), vk::from_float32(p.y),
                           vk::from_float32(p.z));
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

// Frees the arrays, then the instance; an exception already being raised
// survives it.
void engine_dealloc(PyObject* self) {
    vk::PreservedError keep;
    PyMem_Free(engine(self)->anchors);
    PyMem_Free(engine(self)->distances);
    vk::free_instance(self);
}

const char* const kCinitParams[] = {"nb_anchors"};
const vk::Signature kCinit = {"__cinit__", kCinitParams, 1, 1};

// PositionEngine(nb_anchors).  A negative count is refused before anything
// is allocated.  Both arrays are allocated zero-filled, so an engine whose
// anchors were never set reads back anchors at the origin; a failed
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

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const vk::Operation op = {"vk_engine.PositionEngine.__cinit__", kSourceFile, __LINE__};
    return vk::traced(new_engine(type, args, kwargs), op);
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
    solve_tag_position(e->estimate, e->distances, e->nb_anchors, e->residual, e->anchors);
    return position_of(e->estimate);
}

const vk::Operation kReduce = {"vk_engine.PositionEngine.__reduce__", kSourceFile, __LINE__};
const vk::Operation kSetstate = {"vk_engine.PositionEngine.__setstate__", kSourceFile, __LINE__};

#define VK_ENTRY(entry, body, qualname)                                       \
    PyObject* entry(PyObject* self, const vk::Args& args) {                   \
        static const vk::Operation op = {qualname, kSourceFile, __LINE__};    \
        return vk::traced(body(self, args), op);                              \
    }

VK_ENTRY(set_anchor_positions_entry, set_anchor_positions,
         "vk_engine.PositionEngine.set_anchor_positions")
VK_ENTRY(get_anchor_positions_entry, get_anchor_positions,
         "vk_engine.PositionEngine.get_anchor_positions")
VK_ENTRY(compute_tag_position_entry, compute_tag_position,
         "vk_engine.PositionEngine.compute_tag_position")

#undef VK_ENTRY

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

PyMethodDef engine_methods[] = {
    VK_NATIVE_METHOD("set_anchor_positions", set_anchor_positions_entry),
    VK_NATIVE_METHOD("get_anchor_positions", get_anchor_positions_entry),
    VK_NATIVE_METHOD("compute_tag_position", compute_tag_position_entry),
    VK_NATIVE_METHOD("__reduce__", vk::refuse_reduce<kReduce>),
    VK_NATIVE_METHOD("__setstate__", vk::refuse_setstate<kSetstate>),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot engine_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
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

// Builds the namespace, in this order: PositionEngine, Position.
int build_module(PyObject* module) {
    if (vk::add_native_type(module, &engine_spec) < 0 || Position::add_to(module) < 0) {
        return -1;
    }
    globals = PyModule_GetDict(module);
    return 0;
}

constexpr char kModuleName[] = "vk_engine";

}  // namespace

PyMODINIT_FUNC PyInit_vk_engine(void) {
    return vk::ModuleDefinition<kModuleName, build_module>::init();
}

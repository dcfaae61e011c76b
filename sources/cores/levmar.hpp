// The numerical core of vk_engine: a tag's planar position fitted to its
// measured distances from anchors by Levenberg-Marquardt iteration in 32-bit
// float.  Plain C++ on caller-owned arrays: no Python, no heap, no logging, no
// state between calls; the result comes back through an int and out-parameters.
//
//   Point3                a record of three floats: an anchor, the estimate
//   form_usable_pairs     slots with a positive distance, with their anchors
//   predict_ranges        h_i = |a_i - p|
//   range_residuals       e_i = d_i - h_i where d_i counts; the cost F
//   difference_jacobian   J by forward differences at p
//   normal_equations      A = J'J, g = J'e, g_max, the undamped diagonal, p_sq
//   solve_damped_2x2      (A + mu I) delta = g by elimination with pivoting
//   initial_damping       mu at the first iteration, from the undamped diagonal
//   add_damping           A + mu I, undone by restore_undamped_diagonal
//   step_length           L = |delta|
//   rank_one_update       J corrected along an accepted or improving step
//   predicted_gain        dL, the cost decrease the linear model predicts
//   damping_after_gain    mu after an accepted step, from the gain ratio
//   solve_tag_position    the iteration
//
// Every quantity that is not a count is a float and every operation is one
// single-precision operation in the order written: (a * b) + c is the rounded
// product, then the rounded sum.  The explicit "+ 0.0f" terms keep that order
// where the fit's definition adds a zero (x*x + 0, then + y*y): they are not
// no-ops to tidy away, since x*x + 0.0f turns -0.0 into +0.0.  The code must be
// built without contraction (-ffp-contract=off) or fast-math.  Square roots are
// taken of the float widened to double and rounded back (the correctly rounded
// float root); the counting threshold is a double.

#ifndef VK_CORES_LEVMAR_HPP
#define VK_CORES_LEVMAR_HPP

#include <cmath>
#include <cstdint>
#include <cstring>

namespace levmar {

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

// The normal equations and what is read off them when they are formed.
struct Normal {
    float A[2][2] = {{0.0f, 0.0f}, {0.0f, 0.0f}};  // J'J; its diagonal carries mu in a solve
    float g[2] = {0.0f, 0.0f};                     // J'e
    float g_max = 0.0f;                            // max(|g_0|, |g_1|), NaN never taken
    float diag_0 = 0.0f;                           // A_00 undamped
    float diag_1 = 0.0f;                           // A_11 undamped
    float p_sq = 0.0f;                             // x^2 + y^2 of the estimate then
};

// The square root of the float widened to double, rounded back: the
// correctly rounded single-precision root.
inline float root(float s) {
    return static_cast<float>(std::sqrt(static_cast<double>(s)));
}

// Slots whose distance is not positive (NaN included) are left out.  With
// more than kPairCapacity usable slots the fit runs on the first ones: the
// engine does not look at the result code, so refusing the call would hand
// the start point back as if it were a fix.
//   in:  distances (nb_anchors), nb_anchors, anchors (nb_anchors; x, y read)
//   out: pairs
inline void form_usable_pairs(const float* distances, int32_t nb_anchors, const Point3* anchors,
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

// h_i = sqrt((a_i.x - x)^2 + (a_i.y - y)^2)
//   in:  x, y, pairs
//   out: h (pairs.n)
inline void predict_ranges(float x, float y, const Pairs& pairs, float* h) {
    for (int i = 0; i < pairs.n; ++i) {
        const float t_x = pairs.ax[i] - x;
        const float t_y = pairs.ay[i] - y;
        const float s = (t_x * t_x) + (t_y * t_y);
        h[i] = root(s);
    }
}

// e_i = d_i - h_i for distances of at least kCountingThreshold, else 0; F = sum of e_i^2,
// accumulated as F <- (e_i * e_i) + F.
//   in:  pairs, h (pairs.n)
//   out: e (pairs.n)
// Returns F.
inline float range_residuals(const Pairs& pairs, const float* h, float* e) {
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

// J_ij = (h'_i - h_i) * (1 / s) for a forward step
// s = max(kDifferenceRelative |c|, kDifferenceMinimum) in coordinate j, which is shifted in `estimate` itself and then set back to
// exactly its value c.
//   in/out: estimate (x and y shifted for a moment, restored)
//   in:     pairs, h (pairs.n, the ranges at the estimate)
//   out:    J0, J1 (pairs.n: the derivatives by x and by y)
inline void difference_jacobian(Point3& estimate, const Pairs& pairs, const float* h, float* J0,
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

// A = J'J and g = J'e summed from the last pair down: for each pair l,
//   A_11 <- (J_l1 J_l1) + A_11,  A_10 <- (J_l0 J_l1) + A_10,  g_1 <- (e_l J_l1) + g_1,
//   A_00 <- (J_l0 J_l0) + A_00,  g_0 <- (e_l J_l0) + g_0;
// then A_01 = A_10, g_max, the undamped diagonal and p_sq = (y y) + ((x x) + 0).
//   in:  pairs.n, J0, J1, e (pairs.n), estimate (x, y)
//   out: normal
inline void normal_equations(int n, const float* J0, const float* J1, const float* e,
                             const Point3& estimate, Normal& normal) {
    float (&A)[2][2] = normal.A;
    float (&g)[2] = normal.g;
    A[0][0] = A[1][0] = A[1][1] = 0.0f;
    g[0] = g[1] = 0.0f;
    for (int l = n - 1; l >= 0; --l) {
        A[1][1] = (J1[l] * J1[l]) + A[1][1];
        A[1][0] = (J0[l] * J1[l]) + A[1][0];
        g[1] = (e[l] * J1[l]) + g[1];
        A[0][0] = (J0[l] * J0[l]) + A[0][0];
        g[0] = (e[l] * J0[l]) + g[0];
    }
    A[0][1] = A[1][0];
    normal.g_max = 0.0f;
    if (std::fabs(g[0]) > normal.g_max) {
        normal.g_max = std::fabs(g[0]);
    }
    if (std::fabs(g[1]) > normal.g_max) {
        normal.g_max = std::fabs(g[1]);
    }
    normal.diag_0 = A[0][0];
    normal.diag_1 = A[1][1];
    normal.p_sq = (estimate.y * estimate.y) + ((estimate.x * estimate.x) + 0.0f);
}

// Solves M delta = b by elimination with partial pivoting, on copies: the
// caller's A and g keep their order.
//   rows exchanged when |M_10| > |M_00|;  l = M_10 / M_00;  u = M_11 - l M_01;
//   delta_1 = (b_1 - b_0 l) / u;  delta_0 = (b_0 - delta_1 M_01) / M_00.
//   in:  M_in (the damped matrix), b_in
//   out: delta
// Returns false when a pivot is exactly zero (delta is then not written).
inline bool solve_damped_2x2(const float M_in[2][2], const float b_in[2], float delta[2]) {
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

// mu = kInitialDampingFactor max(diag_0, diag_1), the larger starting from
// kDiagonalStart (the lowest float), so a NaN diagonal element is never taken.
inline float initial_damping(const Normal& normal) {
    float m = kDiagonalStart;
    if (normal.diag_0 > m) {
        m = normal.diag_0;
    }
    if (normal.diag_1 > m) {
        m = normal.diag_1;
    }
    return m * kInitialDampingFactor;
}

// A + mu I in place of A, which the undamped diagonal of `normal` restores.
inline void add_damping(Normal& normal, float mu) {
    normal.A[0][0] = normal.A[0][0] + mu;
    normal.A[1][1] = normal.A[1][1] + mu;
}

inline void restore_undamped_diagonal(Normal& normal) {
    normal.A[0][0] = normal.diag_0;
    normal.A[1][1] = normal.diag_1;
}

// L = sqrt(((delta_0 delta_0) + 0) + (delta_1 delta_1)).
inline float step_length(const float delta[2]) {
    return root(((delta[0] * delta[0]) + 0.0f) + (delta[1] * delta[1]));
}

// The rank-one correction of J along the step delta of length L, divided by L
// (not L^2): for each pair i,
//   t = ((h'_i - h_i) - ((delta_1 J_i1) + ((delta_0 J_i0) + 0))) / L,
//   J_i0 <- (delta_0 t) + J_i0,  J_i1 <- (delta_1 t) + J_i1.
//   in:     n, delta, L, h_trial (the ranges at the trial point), h (at the estimate)
//   in/out: J0, J1 (n)
inline void rank_one_update(int n, const float delta[2], float L, const float* h_trial,
                            const float* h, float* J0, float* J1) {
    for (int i = 0; i < n; ++i) {
        float t = (delta[1] * J1[i]) + ((delta[0] * J0[i]) + 0.0f);
        t = ((h_trial[i] - h[i]) - t) / L;
        J0[i] = (delta[0] * t) + J0[i];
        J1[i] = (delta[1] * t) + J1[i];
    }
}

// The gain the linear model predicts for the step:
//   dL = ((((mu delta_0) + g_0) delta_0) + 0) + (((mu delta_1) + g_1) delta_1).
inline float predicted_gain(float mu, const float delta[2], const float g[2]) {
    return ((((mu * delta[0]) + g[0]) * delta[0]) + 0.0f) + (((mu * delta[1]) + g[1]) * delta[1]);
}

// The damping after an accepted step with cost decrease dF and predicted gain dL:
//   rho = dF / dL,  mu <- max(1 - (2 rho - 1)^3, kDampingFloor) mu.
inline float damping_after_gain(float dF, float dL, float mu) {
    const float rho = dF / dL;
    float t = (rho + rho) - 1.0f;
    t = 1.0f - ((t * t) * t);
    const float f = t > kDampingFloor ? t : kDampingFloor;
    return f * mu;
}

// Fits estimate.x and estimate.y to the distances; estimate.z is not touched.
//   estimate   in/out  start point; on return the last accepted point
//   distances  in      nb_anchors measured distances, slot i for anchor i
//   nb_anchors in      number of slots and anchors (<= 0: none)
//   residual   out     the final cost F
//   anchors    in      nb_anchors records; only x and y are read
// Returns the number of completed iterations (0 to kIterationLimit), or -1 when
// the cost became non-finite or a step grew too large.
inline int32_t solve_tag_position(Point3& estimate, const float* distances, int32_t nb_anchors,
                                  float& residual, const Point3* anchors) {
    Pairs pairs;
    PairVector h, e, J0, J1, h_trial, e_trial;

    // Steps 1-3: the usable pairs, the ranges and the cost at the start.
    form_usable_pairs(distances, nb_anchors, anchors, pairs);
    predict_ranges(estimate.x, estimate.y, pairs, h);
    float F = range_residuals(pairs, h, e);
    if (!std::isfinite(F)) {
        residual = F;
        return -1;  // non-finite cost
    }

    // Step 4: the start values of the working state.
    int32_t nu = kFirstNu;
    int32_t k = 0;
    int updates = 0;
    bool moved = true;
    bool stale = false;
    Normal normal;
    float mu = 0.0f;

    for (;;) {
        // Step 5: kCostThreshold >= F.
        if (kCostThreshold >= F) {
            break;  // cost small
        }
        // Step 6: J afresh by differences after an accepted step once nu has
        // grown beyond kNuRefresh, and after kUpdateRefresh rank-one corrections.
        if ((moved && nu > kNuRefresh) || updates == kUpdateRefresh) {
            difference_jacobian(estimate, pairs, h, J0, J1);
            nu = kNuReset;
            updates = 0;
            moved = false;
            stale = true;
        }
        // Step 7: A = J'J, g = J'e when J has changed.
        if (stale) {
            stale = false;
            normal_equations(pairs.n, J0, J1, e, estimate, normal);
        }
        // Step 8: kGradientThreshold >= g_max.
        if (kGradientThreshold >= normal.g_max) {
            break;  // gradient small
        }
        // Step 9: the damping, in the first iteration only.
        if (k == 0) {
            mu = initial_damping(normal);
        }
        // Step 10: a damping that is not finite is replaced.
        if (!std::isfinite(mu)) {
            mu = kReplacementDamping;
        }
        // Step 11: (A + mu I) delta = g.
        add_damping(normal, mu);
        float delta[2];
        bool accepted = false;
        // A pivot of exactly zero leaves no step to try: that counts as a
        // rejected step, so the damping grows and the iteration goes on.
        if (solve_damped_2x2(normal.A, normal.g, delta)) {
            // Step 12: the trial point q = delta + estimate and the step length.
            const float q_0 = delta[0] + estimate.x;
            const float q_1 = delta[1] + estimate.y;
            const float L = step_length(delta);
            // Step 13: p_sq kRelativeStepThreshold >= L.
            if (normal.p_sq * kRelativeStepThreshold >= L) {
                break;  // step small
            }
            // Step 14: L >= (p_sq + kStepGrowthOffset) / kStepGrowthDivisor.
            if (L >= (normal.p_sq + kStepGrowthOffset) / kStepGrowthDivisor) {
                residual = F;
                return -1;  // step too large
            }
            // Steps 15-16: ranges and cost at q.
            predict_ranges(q_0, q_1, pairs, h_trial);
            const float F_trial = range_residuals(pairs, h_trial, e_trial);
            if (!std::isfinite(F_trial)) {
                residual = F;
                return -1;  // non-finite cost
            }
            // Step 17.
            const float dF = F - F_trial;
            // Step 18: the rank-one correction.
            if (moved || dF > 0.0f) {
                rank_one_update(pairs.n, delta, L, h_trial, h, J0, J1);
                ++updates;
                stale = true;
            }
            // Step 19: the gain.
            const float dL = predicted_gain(mu, delta, normal.g);
            // Step 20, accepted: q becomes the estimate, the damping follows the gain.
            if (dL > 0.0f && dF > 0.0f) {
                accepted = true;
                nu = kNuReset;
                estimate.x = q_0;
                estimate.y = q_1;
                mu = damping_after_gain(dF, dL, mu);
                std::memcpy(h, h_trial, sizeof h);
                std::memcpy(e, e_trial, sizeof e);
                F = F_trial;
                moved = true;
            }
        }
        // Step 20, rejected: mu <- nu mu, nu <- 2 nu, the undamped diagonal back.
        if (!accepted) {
            mu = static_cast<float>(nu) * mu;
            nu = 2 * nu;
            restore_undamped_diagonal(normal);
        }
        // Step 21.
        ++k;
        if (k == kIterationLimit) {
            break;  // iteration limit
        }
    }
    residual = F;
    return k;
}

}  // namespace levmar

#endif  // VK_CORES_LEVMAR_HPP

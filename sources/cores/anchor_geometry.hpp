// The anchor geometry solver of vk_autopos: planar anchor coordinates from
// the anchors' mutual distances by classical scaling about anchor 0, built on
// the eigen-decomposition of symmetric_eigen.hpp.  Plain C++ on caller-owned
// arrays and its own locals: no Python, no heap, no logging, no state between
// calls (so it is reentrant); results come back through an int and
// out-parameters.
//
//   scalar_products               distances -> scalar products about anchor 0
//   score_eigenvalues             the running score and the eigenvalue count
//   solve_anchor_positions        classical scaling about anchor 0, frame fixed
//
// Float throughout, except the steps marked "in double" (widened operands,
// one rounding when stored); built without contraction or fast-math.

#ifndef VK_CORES_ANCHOR_GEOMETRY_HPP
#define VK_CORES_ANCHOR_GEOMETRY_HPP

#include <cmath>
#include <cstdint>

#include "symmetric_eigen.hpp"

namespace anchor_geometry {

// Most anchors the solver takes: the order of its eigen-decomposition.
constexpr int kMaxAnchors = eigen::kMaxOrder;

// The score of the eigenvalues: one above kLargeEigenvalue adds kLargeEigenvalueScore,
// any other takes away its quotient by kEigenvalueScoreDivisor; those above
// kCountedEigenvalue are counted.
constexpr float kLargeEigenvalue = 100000.0f;
constexpr int32_t kLargeEigenvalueScore = 49;
constexpr float kEigenvalueScoreDivisor = 2000.0f;
constexpr float kCountedEigenvalue = 0.01f;

// The scalar products of the anchors' positions relative to anchor 0,
//   B(i, j) = ((D(0, j)^2 + D(i, 0)^2) - D(i, j)^2) / 2,
// in the upper triangle only (j >= i), which is all the decomposition reads;
// so D(i, j) below the diagonal outside column 0 is never read.
//   in:  distances (n x n), n
//   out: B (n x n, upper triangle)
inline void scalar_products(const float* distances, int n, float* B) {
    for (int i = 0; i < n; ++i) {
        const float di0 = distances[i * n];
        for (int j = i; j < n; ++j) {
            const float d0j = distances[j];
            const float dij = distances[i * n + j];
            B[i * n + j] = ((d0j * d0j + di0 * di0) - dij * dij) * 0.5f;
        }
    }
}

// score + delta, held at the 32-bit limits instead of wrapping.
inline int32_t saturated_add(int32_t score, int64_t delta) {
    const int64_t sum = static_cast<int64_t>(score) + delta;
    if (sum > INT32_MAX) {
        return INT32_MAX;
    }
    if (sum < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(sum);
}

// A finite float truncated toward zero, held at the 32-bit limits (quotients
// of eigenvalues below about -4.3e12 are beyond them).
inline int32_t saturated_trunc(float value) {
    if (value >= 2147483648.0f) {
        return INT32_MAX;
    }
    if (value <= -2147483648.0f) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

// Adds to the running score for the n eigenvalues, in ascending order:
// kLargeEigenvalueScore for one above kLargeEigenvalue, else the quotient
// lambda / kEigenvalueScoreDivisor truncated toward zero, taken away (computed
// as lambda / -kEigenvalueScoreDivisor, then negated).  Returns how many exceed
// kCountedEigenvalue.
//   in:     lambda (n), n
//   in/out: score
inline int score_eigenvalues(const float* lambda, int n, int32_t* score) {
    int count = 0;
    int32_t total = *score;
    for (int k = 0; k < n; ++k) {
        if (lambda[k] > kLargeEigenvalue) {
            total = saturated_add(total, kLargeEigenvalueScore);
        } else {
            const int32_t t = saturated_trunc(lambda[k] / -kEigenvalueScoreDivisor);
            total = saturated_add(total, -static_cast<int64_t>(t));
        }
        if (lambda[k] > kCountedEigenvalue) {
            ++count;
        }
    }
    *score = total;
    return count;
}

// Planar anchor coordinates from the anchors' mutual distances: anchor 0 at
// the origin, anchor 1 on the positive x axis, in the plane of the two largest
// eigenvalues of the scalar products about anchor 0.
//   in:     distances (n x n, D(i, j) measured from i to j; row 0, column 0
//           and j >= i read), n
//   out:    estimates (3n: x row, y row, raw third axis), only on success
//   in/out: score (running total), only on success
// Returns -1 when it declines or fails (nothing written), otherwise the number
// of eigenvalues above kCountedEigenvalue.
inline int solve_anchor_positions(const float* distances, int n, float* estimates, int32_t* score) {
    if (n > kMaxAnchors) {
        return -1;
    }
    if (n <= 0) {
        return 0;
    }
    // The frame needs rows n-2 and n-3 of the axes, and a caller's n x n
    // estimates are smaller than three rows below three anchors: decline.
    if (n < 3) {
        return -1;
    }

    float B[kMaxAnchors * kMaxAnchors];
    scalar_products(distances, n, B);
    float lambda[kMaxAnchors];
    float V[kMaxAnchors * kMaxAnchors];
    if (eigen::symmetric_eigen(B, n, lambda, V) != 0) {
        return -1;
    }

    const int count = score_eigenvalues(lambda, n, score);

    // Anchor coordinates along the eigen-axes: row k, element j is anchor j on
    // the axis of eigenvalue k.
    float scaled_axes[kMaxAnchors * kMaxAnchors];
    // Axis k scaled by sigma = sqrt(lambda[k]) (not a number for lambda < 0).
    for (int k = 0; k < n; ++k) {
        const double sigma = std::sqrt(static_cast<double>(lambda[k]));  // in double
        float* const axis = scaled_axes + k * n;
        const float* const v = V + k * n;
        for (int j = 0; j < n; ++j) {
            axis[j] = static_cast<float>(v[j] * sigma);  // in double
        }
    }

    // Anchor 0 to the origin: element 0 is cleared last, so every element
    // loses its old value.
    for (int k = 0; k < n; ++k) {
        float* const axis = scaled_axes + k * n;
        for (int j = n - 1; j >= 0; --j) {
            axis[j] = axis[j] - axis[0];
        }
    }

    // a: second-largest eigenvalue, b: largest, c: third-largest.
    const float* const a = scaled_axes + (n - 2) * n;
    const float* const b = scaled_axes + (n - 1) * n;
    const float* const c = scaled_axes + (n - 3) * n;
    const float theta = static_cast<float>(std::atan2(static_cast<double>(b[1]),
                                                      static_cast<double>(a[1])));  // in double
    // Opposite signs (a zero or a NaN on either side leaves it clear).
    const bool mirror = (b[1] > 0.0f && a[1] < 0.0f) || (b[1] < 0.0f && a[1] > 0.0f);
    const double C = std::cos(static_cast<double>(theta));
    const double S = std::sin(static_cast<double>(theta));

    for (int j = 0; j < n; ++j) {
        const double aj = a[j];
        const double bj = b[j];
        estimates[j] = static_cast<float>(aj * C + bj * S);  // in double
        estimates[n + j] = static_cast<float>(mirror ? aj * S - bj * C : bj * C - aj * S);
        estimates[2 * n + j] = c[j];
    }
    return count;
}

}  // namespace anchor_geometry

#endif  // VK_CORES_ANCHOR_GEOMETRY_HPP

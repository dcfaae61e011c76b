// The symmetric eigen-decomposition under vk_autopos's anchor geometry, in
// 32-bit float: Householder reduction to tridiagonal form (tred2), then the
// implicit QL iteration (tql2).  Plain C++ on caller-owned arrays: no Python,
// no heap, no logging; results come back through an int and out-parameters.
//
//   safe_hypot                    sqrt(a^2 + b^2) by the Moler-Morrison iteration
//   householder_tridiagonalize    tred2: tridiagonal form plus the transformation
//   tridiagonal_ql                tql2: eigenvalues ascending, eigenvectors as rows
//   symmetric_eigen               the two stages on a local scratch
//
// Everything is float except the steps marked "in double", which widen their
// float operands, evaluate the whole expression in double and round once when
// the result is stored.  The order of every operation is part of the result:
// eigenvector signs and order decide the survey's output, so the code keeps the
// procedures' order and variable names and must be built without contraction
// (-ffp-contract=off) or fast-math.
//
// Matrices are n x n, row by row with stride n: M(r, c) is M[r * n + c].
// Eigenvectors are the rows of Z (row k belongs to d[k]); row r of Z is what
// the published tred2/tql2 call column r of z.

#ifndef VK_CORES_SYMMETRIC_EIGEN_HPP
#define VK_CORES_SYMMETRIC_EIGEN_HPP

#include <cmath>

namespace eigen {

// The largest order the fixed scratch takes.
constexpr int kMaxOrder = 15;
// QL sweeps allowed per eigenvalue.
constexpr int kMaxSweeps = 30;
// symmetric_eigen's status for a matrix that holds, or produces, values that
// are not finite (see symmetric_eigen).  Non-convergence is 1 ... n.
constexpr int kNotFinite = -1;

// sqrt(a^2 + b^2) without squaring the larger operand.
inline float safe_hypot(float a, float b) {
    const float abs_a = std::fabs(a);
    const float abs_b = std::fabs(b);
    float p = abs_a > abs_b ? abs_a : abs_b;
    if (p == 0.0f) {
        return 0.0f;
    }
    float q = (abs_a > abs_b ? abs_b : abs_a) / p;
    float r = q * q;
    // A non-number (NaN operand, or both infinite) never brings t to 4: hand
    // it back instead of iterating for ever.  No finite input gets here.
    if (std::isnan(r)) {
        return r;
    }
    for (;;) {
        const float t = 4.0f + r;
        if (t == 4.0f) {
            return p;
        }
        const float s = r / t;
        const float u = 1.0f + 2.0f * s;
        p = u * p;
        q = s / u;
        r = r * (q * q);
    }
}

// Reduces the symmetric A (only c >= r read) to tridiagonal form: d the
// diagonal, e[i] (i >= 1) the element joining rows i-1 and i, e[0] = 0, Z the
// accumulated orthogonal transformation.
//   in:  A (n x n), n (1 ... 15)
//   out: d (n), e (n), Z (n x n; needs no initial value)
inline void householder_tridiagonalize(const float* A, int n, float* d, float* e, float* Z) {
    for (int r = 0; r < n; ++r) {
        for (int c = r; c < n; ++c) {
            Z[r * n + c] = A[r * n + c];
        }
    }
    for (int r = 0; r < n; ++r) {
        d[r] = A[r * n + n - 1];
    }

    for (int i = n - 1; i >= 1; --i) {
        const int l = i - 1;
        float* const Zi = Z + i * n;
        float scale = std::fabs(d[0]);
        for (int k = 1; k <= l; ++k) {
            scale = scale + std::fabs(d[k]);
        }
        float h = 0.0f;
        if (scale == 0.0f) {
            // Nothing to annihilate.  (A NaN scale does not come here.)
            e[i] = d[l];
            for (int j = 0; j <= l; ++j) {
                d[j] = Z[j * n + l];
                Z[j * n + i] = 0.0f;
                Zi[j] = 0.0f;
            }
        } else {
            // Unlike the published tred2, i = 1 is reduced too (no shortcut
            // for the 1 x 1 stage): it becomes a reflection, which shows in
            // the eigenvector signs.
            for (int k = 0; k <= l; ++k) {
                d[k] = d[k] / scale;
            }
            h = d[0] * d[0];
            for (int k = 1; k <= l; ++k) {
                h = h + d[k] * d[k];
            }
            float f = d[l];
            const float root = static_cast<float>(std::sqrt(static_cast<double>(h)));  // in double
            float g = f >= 0.0f ? -root : root;
            e[i] = scale * g;
            h = h - f * g;
            d[l] = f - g;

            // e = A u, from the upper triangle of the leading block.
            for (int j = 0; j <= l; ++j) {
                e[j] = 0.0f;
            }
            for (int j = 0; j <= l; ++j) {
                const float* const Zj = Z + j * n;
                f = d[j];
                Zi[j] = f;
                g = Zj[j] * f + e[j];
                for (int k = j + 1; k <= l; ++k) {
                    g = g + Zj[k] * d[k];
                    e[k] = e[k] + Zj[k] * f;
                }
                e[j] = g;
            }

            // p = A u / h, then q = p - hh u with hh = u'p / 2h.
            for (int j = 0; j <= l; ++j) {
                e[j] = e[j] / h;
            }
            f = e[0] * d[0];
            for (int j = 1; j <= l; ++j) {
                f = f + e[j] * d[j];
            }
            const float hh = static_cast<float>((static_cast<double>(f) * 0.5) /
                                                static_cast<double>(h));  // in double
            for (int j = 0; j <= l; ++j) {
                e[j] = e[j] - hh * d[j];
            }

            // A = A - u q' - q u', upper triangle.
            for (int j = 0; j <= l; ++j) {
                float* const Zj = Z + j * n;
                f = d[j];
                g = e[j];
                for (int k = j; k <= l; ++k) {
                    Zj[k] = (Zj[k] - f * e[k]) - g * d[k];
                }
                d[j] = Zj[l];
                Zj[i] = 0.0f;
            }
        }
        d[i] = h;
    }

    // Accumulation of the transformations; column n-1 keeps the diagonal.
    for (int i = 1; i < n; ++i) {
        const int l = i - 1;
        const float* const Zi = Z + i * n;
        Z[l * n + n - 1] = Z[l * n + l];
        Z[l * n + l] = 1.0f;
        const float h = d[i];
        if (h != 0.0f) {
            for (int k = 0; k <= l; ++k) {
                d[k] = Zi[k] / h;
            }
            for (int j = 0; j <= l; ++j) {
                float* const Zj = Z + j * n;
                float g = Zj[0] * Zi[0];
                for (int k = 1; k <= l; ++k) {
                    g = g + Zj[k] * Zi[k];
                }
                for (int k = 0; k <= l; ++k) {
                    Zj[k] = Zj[k] - d[k] * g;
                }
            }
        }
        for (int k = 0; k <= l; ++k) {
            Z[i * n + k] = 0.0f;
        }
    }

    for (int r = 0; r < n; ++r) {
        d[r] = Z[r * n + n - 1];
    }
    for (int r = 0; r < n - 1; ++r) {
        Z[r * n + n - 1] = 0.0f;
    }
    Z[(n - 1) * n + n - 1] = 1.0f;
    e[0] = 0.0f;
}

// Implicit QL with shifts on the output of householder_tridiagonalize, then a
// selection sort into ascending order.
//   in:     n
//   in/out: d (diagonal -> eigenvalues), e (scratch, left meaningless),
//           Z (transformation -> eigenvector rows)
// Returns 0, or l + 1 when the eigenvalue at position l has not converged in
// kMaxSweeps sweeps (d and Z are then partial).
inline int tridiagonal_ql(float* d, int n, float* e, float* Z) {
    if (n == 1) {
        return 0;
    }
    for (int i = 1; i < n; ++i) {
        e[i - 1] = e[i];
    }
    e[n - 1] = 0.0f;
    float f = 0.0f;
    float tst1 = 0.0f;

    for (int l = 0; l < n; ++l) {
        int iterations = 0;
        float h = std::fabs(d[l]) + std::fabs(e[l]);
        if (h > tst1) {
            tst1 = h;
        }
        // The first negligible e[m]; e[n-1] = 0 ends the search, and the
        // bound ends it too when a non-number makes every test fail.
        int m = l;
        while (m < n - 1 && tst1 + std::fabs(e[m]) != tst1) {
            ++m;
        }
        if (m != l) {
            do {
                if (iterations == kMaxSweeps) {
                    return l + 1;
                }
                ++iterations;

                // Shift from the leading 2 x 2 block.
                float g = d[l];
                float p = (d[l + 1] - g) / (2.0f * e[l]);
                float r = safe_hypot(p, 1.0f);
                const double w = p >= 0.0f ? static_cast<double>(p) + r
                                           : static_cast<double>(p) - r;  // kept in double
                d[l] = static_cast<float>(e[l] / w);
                d[l + 1] = static_cast<float>(e[l] * w);
                const float dl1 = d[l + 1];
                h = g - d[l];
                for (int k = l + 2; k < n; ++k) {
                    d[k] = d[k] - h;
                }
                f = f + h;

                // QL sweep from m-1 up to l.
                p = d[m];
                float c = 1.0f;
                float c2 = 1.0f;
                float c3 = 1.0f;
                const float el1 = e[l + 1];
                float s = 0.0f;
                float s2 = 0.0f;
                for (int i = m - 1; i >= l; --i) {
                    c3 = c2;
                    c2 = c;
                    s2 = s;
                    g = c * e[i];
                    h = c * p;
                    r = safe_hypot(p, e[i]);
                    e[i + 1] = s * r;
                    s = e[i] / r;
                    c = p / r;
                    p = c * d[i] - s * g;
                    d[i + 1] = h + s * (c * g + s * d[i]);
                    float* const Zi = Z + i * n;
                    float* const Zi1 = Zi + n;
                    for (int k = 0; k < n; ++k) {
                        const float t = Zi1[k];
                        Zi1[k] = s * Zi[k] + c * t;
                        Zi[k] = c * Zi[k] - s * t;
                    }
                }
                p = -(s * s2 * c3 * el1 * e[l]) / dl1;
                e[l] = s * p;
                d[l] = c * p;
            } while (tst1 + std::fabs(e[l]) > tst1);
        }
        d[l] = d[l] + f;
    }

    // Selection sort; equal eigenvalues may change places.
    for (int i = 0; i < n - 1; ++i) {
        int k = i;
        float p = d[i];
        for (int j = i + 1; j < n; ++j) {
            if (d[j] < p) {
                k = j;
                p = d[j];
            }
        }
        if (k != i) {
            d[k] = d[i];
            d[i] = p;
            float* const Zi = Z + i * n;
            float* const Zk = Z + k * n;
            for (int j = 0; j < n; ++j) {
                const float t = Zi[j];
                Zi[j] = Zk[j];
                Zk[j] = t;
            }
        }
    }
    return 0;
}

inline bool upper_triangle_is_finite(const float* A, int n) {
    for (int r = 0; r < n; ++r) {
        for (int c = r; c < n; ++c) {
            if (!std::isfinite(A[r * n + c])) {
                return false;
            }
        }
    }
    return true;
}

inline bool all_finite(const float* values, int count) {
    for (int k = 0; k < count; ++k) {
        if (!std::isfinite(values[k])) {
            return false;
        }
    }
    return true;
}

// Every eigenvalue and eigenvector of the symmetric A (only c >= r read).
//   in:  A (n x n, not written), n (1 ... 15)
//   out: d (n eigenvalues, ascending), Z (n x n, row k the eigenvector of d[k])
// Returns 0; 1 ... n when an eigenvalue does not converge; kNotFinite when
// the read part of A holds a NaN or an infinity (refused before the reduction,
// since the iteration would never settle on it), or when a finite A near the
// float limit overflows on the way and the results are not finite.  On a
// non-zero status d and Z are partial.
inline int symmetric_eigen(const float* A, int n, float* d, float* Z) {
    if (!upper_triangle_is_finite(A, n)) {
        return kNotFinite;
    }
    float e[kMaxOrder];
    householder_tridiagonalize(A, n, d, e, Z);
    const int status = tridiagonal_ql(d, n, e, Z);
    if (status != 0) {
        return status;
    }
    if (!all_finite(d, n) || !all_finite(Z, n * n)) {
        return kNotFinite;
    }
    return 0;
}

}  // namespace eigen

#endif  // VK_CORES_SYMMETRIC_EIGEN_HPP

// Test driver for the numerical core of vk_autopos: runs its functions on the
// requests read from stdin, one per line, and prints one reply line each.
// Numbers go both ways as C99 hexadecimal floats (or nan / inf), so nothing
// is lost in the text.
//
//   hypot a b                    -> r
//   eigen n fill A...            -> status d[0..n) Z[0..n*n)
//       Z is filled with `fill` before the call; A holds n*n values.
//   score n score lambda...      -> count score
//   solve n score fill D...      -> result score estimates[0..3n+kGuard)
//       estimates is filled with `fill` before the call; the kGuard values
//       after the 3n the solver may write show anything written past them.

#include "autopos_core.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kGuard = 8;

bool read_float(float* out) {
    char token[64];
    if (std::scanf("%63s", token) != 1) {
        return false;
    }
    *out = static_cast<float>(std::strtod(token, nullptr));
    return true;
}

bool read_floats(std::vector<float>& values, std::size_t count) {
    values.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        if (!read_float(&values[k])) {
            return false;
        }
    }
    return true;
}

void print_floats(const float* values, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        std::printf(" %a", static_cast<double>(values[k]));
    }
}

bool run_hypot() {
    float a, b;
    if (!read_float(&a) || !read_float(&b)) {
        return false;
    }
    std::printf("%a", static_cast<double>(autopos::safe_hypot(a, b)));
    return true;
}

bool run_eigen() {
    int n;
    float fill;
    std::vector<float> A;
    if (std::scanf("%d", &n) != 1 || n < 1 || n > autopos::kMaxAnchors || !read_float(&fill) ||
        !read_floats(A, static_cast<std::size_t>(n * n))) {
        return false;
    }
    std::vector<float> d(n, fill);
    std::vector<float> Z(n * n, fill);
    const int status = autopos::symmetric_eigen(A.data(), n, d.data(), Z.data());
    std::printf("%d", status);
    print_floats(d.data(), d.size());
    print_floats(Z.data(), Z.size());
    return true;
}

bool run_score() {
    int n;
    long score_in;
    std::vector<float> lambda;
    if (std::scanf("%d %ld", &n, &score_in) != 2 || n < 0 || n > autopos::kMaxAnchors ||
        !read_floats(lambda, static_cast<std::size_t>(n))) {
        return false;
    }
    int32_t score = static_cast<int32_t>(score_in);
    const int count = autopos::score_eigenvalues(lambda.data(), n, &score);
    std::printf("%d %ld", count, static_cast<long>(score));
    return true;
}

bool run_solve() {
    int n;
    long score_in;
    float fill;
    if (std::scanf("%d %ld", &n, &score_in) != 2 || n > 64 || !read_float(&fill)) {
        return false;
    }
    const std::size_t cells = n > 0 ? static_cast<std::size_t>(n * n) : 0;
    const std::size_t rows = n > 0 ? static_cast<std::size_t>(3 * n) : 0;
    std::vector<float> D;
    if (!read_floats(D, cells)) {
        return false;
    }
    std::vector<float> estimates(rows + kGuard, fill);
    int32_t score = static_cast<int32_t>(score_in);
    const int result = autopos::solve_anchor_positions(D.data(), n, estimates.data(), &score);
    std::printf("%d %ld", result, static_cast<long>(score));
    print_floats(estimates.data(), estimates.size());
    return true;
}

}  // namespace

int main() {
    char command[16];
    while (std::scanf("%15s", command) == 1) {
        bool done = false;
        if (std::strcmp(command, "hypot") == 0) {
            done = run_hypot();
        } else if (std::strcmp(command, "eigen") == 0) {
            done = run_eigen();
        } else if (std::strcmp(command, "score") == 0) {
            done = run_score();
        } else if (std::strcmp(command, "solve") == 0) {
            done = run_solve();
        }
        if (!done) {
            std::fprintf(stderr, "bad request: %s\n", command);
            return 2;
        }
        std::printf("\n");
    }
    return 0;
}

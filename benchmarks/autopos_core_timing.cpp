// Times the numerical core of vk_autopos without the host: the
// eigen-decomposition of the scalar-product matrix alone, and the whole solver.
// Built and run by bench_autopos.py with the module's compiler flags.
//
// stdin, one survey per line:  n rounds calls D[0] ... D[n*n-1]  (hex floats)
// stdout, one line per survey: best ns per symmetric_eigen call, best ns per
//                              solve_anchor_positions call

#include "autopos_core.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Keeps the results alive so that the calls are not optimised away.
volatile float sink;

template <typename Call>
double ns_per_call(int calls, Call call) {
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < calls; ++k) {
        call();
    }
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / calls;
}

}  // namespace

int main() {
    int n, rounds, calls;
    while (std::scanf("%d %d %d", &n, &rounds, &calls) == 3) {
        if (n < 3 || n > autopos::kMaxAnchors) {
            std::fprintf(stderr, "n must be 3 ... %d\n", autopos::kMaxAnchors);
            return 2;
        }
        std::vector<float> D(n * n);
        for (float& value : D) {
            char token[64];
            if (std::scanf("%63s", token) != 1) {
                return 2;
            }
            value = static_cast<float>(std::strtod(token, nullptr));
        }
        float B[autopos::kMaxAnchors * autopos::kMaxAnchors];
        float d[autopos::kMaxAnchors];
        float Z[autopos::kMaxAnchors * autopos::kMaxAnchors];
        std::vector<float> estimates(3 * n);
        int32_t score = 0;
        autopos::scalar_products(D.data(), n, B);

        // The two take turns, a round each; the best round counts.
        double eigen = 1e300, solve = 1e300;
        for (int round = 0; round < rounds; ++round) {
            const double e = ns_per_call(calls, [&] {
                sink = static_cast<float>(autopos::symmetric_eigen(B, n, d, Z)) + d[n - 1];
            });
            const double s = ns_per_call(calls, [&] {
                sink = static_cast<float>(
                           autopos::solve_anchor_positions(D.data(), n, estimates.data(), &score)) +
                       estimates[0];
            });
            eigen = e < eigen ? e : eigen;
            solve = s < solve ? s : solve;
        }
        std::printf("%.1f %.1f\n", eigen, solve);
        std::fflush(stdout);
    }
    return 0;
}

// Times cores/symmetric_eigen.hpp without the host.
//
// stdin, one matrix per line:  n rounds calls A[0] ... A[n*n-1]  (hex floats)
// stdout, one line per matrix: best ns per symmetric_eigen call

#include "cores/symmetric_eigen.hpp"

#include "timing.hpp"

int main() {
    int n, rounds, calls;
    while (std::scanf("%d %d %d", &n, &rounds, &calls) == 3) {
        std::vector<float> A;
        if (n < 1 || n > eigen::kMaxOrder || !timing::read_floats(A, n * n)) {
            std::fprintf(stderr, "a request is n (1 ... %d), rounds, calls, n*n values\n",
                         eigen::kMaxOrder);
            return 2;
        }
        float d[eigen::kMaxOrder];
        float Z[eigen::kMaxOrder * eigen::kMaxOrder];
        const double ns = timing::best_ns_per_call(rounds, calls, [&] {
            timing::sink = static_cast<float>(eigen::symmetric_eigen(A.data(), n, d, Z)) + d[n - 1];
        });
        std::printf("%.1f\n", ns);
        std::fflush(stdout);
    }
    return 0;
}

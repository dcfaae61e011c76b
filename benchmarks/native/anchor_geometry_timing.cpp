// Times cores/anchor_geometry.hpp without the host: the whole survey solver.
//
// stdin, one survey per line:  n rounds calls D[0] ... D[n*n-1]  (hex floats)
// stdout, one line per survey: best ns per solve_anchor_positions call

#include "cores/anchor_geometry.hpp"

#include "timing.hpp"

int main() {
    int n, rounds, calls;
    while (std::scanf("%d %d %d", &n, &rounds, &calls) == 3) {
        std::vector<float> D;
        if (n < 3 || n > anchor_geometry::kMaxAnchors || !timing::read_floats(D, n * n)) {
            std::fprintf(stderr, "a request is n (3 ... %d), rounds, calls, n*n distances\n",
                         anchor_geometry::kMaxAnchors);
            return 2;
        }
        std::vector<float> estimates(3 * n);
        int32_t score = 0;
        const double ns = timing::best_ns_per_call(rounds, calls, [&] {
            timing::sink = static_cast<float>(anchor_geometry::solve_anchor_positions(
                               D.data(), n, estimates.data(), &score)) +
                           estimates[0];
        });
        std::printf("%.1f\n", ns);
        std::fflush(stdout);
    }
    return 0;
}

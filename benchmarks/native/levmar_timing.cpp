// Times cores/levmar.hpp without the host: one fix from a given start.
//
// stdin, one fix per line:  n rounds calls x y D[0..n) A[0..3n)  (hex floats;
//                           the start, the distances, the anchors' x y z)
// stdout, one line per fix: best ns per solve_tag_position call

#include "cores/levmar.hpp"

#include "timing.hpp"

int main() {
    int n, rounds, calls;
    while (std::scanf("%d %d %d", &n, &rounds, &calls) == 3) {
        std::vector<float> start, distances, coordinates;
        if (n < 0 || n > 4096 || !timing::read_floats(start, 2) ||
            !timing::read_floats(distances, n) || !timing::read_floats(coordinates, 3 * n)) {
            std::fprintf(stderr, "a request is n, rounds, calls, x, y, n distances, 3n coordinates\n");
            return 2;
        }
        std::vector<levmar::Point3> anchors(n);
        for (int i = 0; i < n; ++i) {
            anchors[i] = {coordinates[3 * i], coordinates[3 * i + 1], coordinates[3 * i + 2]};
        }
        float residual = 0.0f;
        const double ns = timing::best_ns_per_call(rounds, calls, [&] {
            levmar::Point3 estimate = {start[0], start[1], 0.0f};
            timing::sink = static_cast<float>(levmar::solve_tag_position(
                               estimate, distances.data(), n, residual, anchors.data())) +
                           estimate.x;
        });
        std::printf("%.1f\n", ns);
        std::fflush(stdout);
    }
    return 0;
}

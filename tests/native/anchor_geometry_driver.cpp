// Test driver for cores/anchor_geometry.hpp (see driver_io.hpp for the form
// of requests and replies).
//
//   score n score lambda...      -> count score
//   solve n score fill D...      -> result score estimates[0..3n+kGuard)
//       estimates is filled with `fill` before the call; the kGuard values
//       after the 3n the solver may write show anything written past them.

#include "cores/anchor_geometry.hpp"

#include "driver_io.hpp"

namespace {

constexpr int kGuard = 8;

bool run_score() {
    int n;
    long score_in;
    std::vector<float> lambda;
    if (std::scanf("%d %ld", &n, &score_in) != 2 || n < 0 ||
        n > anchor_geometry::kMaxAnchors || !driver::read_floats(lambda, static_cast<std::size_t>(n))) {
        return false;
    }
    int32_t score = static_cast<int32_t>(score_in);
    const int count = anchor_geometry::score_eigenvalues(lambda.data(), n, &score);
    std::printf("%d %ld", count, static_cast<long>(score));
    return true;
}

bool run_solve() {
    int n;
    long score_in;
    float fill;
    if (std::scanf("%d %ld", &n, &score_in) != 2 || n > 64 || !driver::read_float(&fill)) {
        return false;
    }
    const std::size_t cells = n > 0 ? static_cast<std::size_t>(n * n) : 0;
    const std::size_t rows = n > 0 ? static_cast<std::size_t>(3 * n) : 0;
    std::vector<float> D;
    if (!driver::read_floats(D, cells)) {
        return false;
    }
    std::vector<float> estimates(rows + kGuard, fill);
    int32_t score = static_cast<int32_t>(score_in);
    const int result =
        anchor_geometry::solve_anchor_positions(D.data(), n, estimates.data(), &score);
    std::printf("%d %ld", result, static_cast<long>(score));
    driver::print_floats(estimates.data(), estimates.size());
    return true;
}

const driver::Command kCommands[] = {
    {"score", run_score},
    {"solve", run_solve},
};

}  // namespace

int main() {
    return driver::serve(kCommands);
}

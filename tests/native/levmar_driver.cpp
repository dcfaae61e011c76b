// Test driver for cores/levmar.hpp (see driver_io.hpp for the form of
// requests and replies).
//
//   fit n x y z D[0..n) A[0..3n)   -> result residual x y z
//       the start (x, y, z), n distances and n anchors (x, y, z each).
//   pairs n D[0..n) A[0..3n)       -> count d[0..count) ax[0..count) ay[0..count)

#include "cores/levmar.hpp"

#include "driver_io.hpp"

namespace {

// Feeds requests from stdin to the levmar solver and its pair-forming step and prints what they
// return. The loop in driver::serve reads a command word and calls the matching runner, which
// takes the remaining values from the same stream, so each runner must read exactly the values its
// request holds. A runner that returns false ends the process with status 2.
bool read_problem(int* n, std::vector<float>& distances, std::vector<levmar::Point3>& anchors) {
    if (std::scanf("%d", n) != 1 || *n < 0 || *n > 4096) {
        return false;
    }
    std::vector<float> coordinates;
    if (!driver::read_floats(distances, static_cast<std::size_t>(*n)) ||
        !driver::read_floats(coordinates, 3 * static_cast<std::size_t>(*n))) {
        return false;
    }
    anchors.resize(static_cast<std::size_t>(*n));
    // Coordinates arrive interleaved, so anchor 2 takes values 6, 7 and 8.
    for (int i = 0; i < *n; ++i) {
        anchors[i] = {coordinates[3 * i], coordinates[3 * i + 1], coordinates[3 * i + 2]};
    }
    return true;
}

// The start point sits between n and the distances in this request, so read_problem, which expects
// the distances right after n, cannot read it.
bool run_fit() {
    levmar::Point3 estimate;
    int n;
    if (std::scanf("%d", &n) != 1) {
        return false;
    }
    if (!driver::read_float(&estimate.x) || !driver::read_float(&estimate.y) ||
        !driver::read_float(&estimate.z)) {
        return false;
    }
    std::vector<float> distances, coordinates;
    // The range test must come first: a negative n cast to std::size_t would become a huge element
    // count.
    if (n < 0 || n > 4096 || !driver::read_floats(distances, static_cast<std::size_t>(n)) ||
        !driver::read_floats(coordinates, 3 * static_cast<std::size_t>(n))) {
        return false;
    }
    std::vector<levmar::Point3> anchors(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        anchors[i] = {coordinates[3 * i], coordinates[3 * i + 1], coordinates[3 * i + 2]};
    }
    // A reply showing -1 means the solver left the residual unset.
    float residual = -1.0f;
    // The estimate goes in as the start point and is printed afterwards as the result.
    const int32_t result = levmar::solve_tag_position(estimate, distances.data(), n, residual,
                                                      anchors.data());
    std::printf("%d", static_cast<int>(result));
    driver::print_float(residual);
    driver::print_float(estimate.x);
    driver::print_float(estimate.y);
    driver::print_float(estimate.z);
    return true;
}

bool run_pairs() {
    int n;
    std::vector<float> distances;
    std::vector<levmar::Point3> anchors;
    if (!read_problem(&n, distances, anchors)) {
        return false;
    }
    levmar::Pairs pairs;
    levmar::form_usable_pairs(distances.data(), n, anchors.data(), pairs);
    std::printf("%d", pairs.n);
    driver::print_floats(pairs.d, static_cast<std::size_t>(pairs.n));
    driver::print_floats(pairs.ax, static_cast<std::size_t>(pairs.n));
    driver::print_floats(pairs.ay, static_cast<std::size_t>(pairs.n));
    return true;
}

// serve reads at most 15 characters of a command word, so a longer name here could never match.
const driver::Command kCommands[] = {
    {"fit", run_fit},
    {"pairs", run_pairs},
};

}  // namespace

int main() {
    return driver::serve(kCommands);
}

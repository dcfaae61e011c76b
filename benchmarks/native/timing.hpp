// Shared by the cores' timing programs: the best time per call over rounds,
// and the reading of hexadecimal floats from stdin.  Each program is built and
// run by its benchmark with the modules' own compiler flags.

#ifndef VK_BENCHMARKS_TIMING_HPP
#define VK_BENCHMARKS_TIMING_HPP

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace timing {

// Keeps the results alive so that the calls are not optimised away.
inline volatile float sink;

// Nanoseconds per call of `call`, made `calls` times in a row.
template <typename Call>
double ns_per_call(int calls, Call call) {
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < calls; ++k) {
        call();
    }
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / calls;
}

// The best of `rounds` timings of `calls` calls each.
template <typename Call>
double best_ns_per_call(int rounds, int calls, Call call) {
    double best = 1e300;
    for (int round = 0; round < rounds; ++round) {
        const double ns = ns_per_call(calls, call);
        best = ns < best ? ns : best;
    }
    return best;
}

inline bool read_floats(std::vector<float>& values, std::size_t count) {
    values.resize(count);
    for (float& value : values) {
        char token[64];
        if (std::scanf("%63s", token) != 1) {
            return false;
        }
        value = static_cast<float>(std::strtod(token, nullptr));
    }
    return true;
}

}  // namespace timing

#endif  // VK_BENCHMARKS_TIMING_HPP

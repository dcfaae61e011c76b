// Test driver for cores/symmetric_eigen.hpp (see driver_io.hpp for the form
// of requests and replies).
//
//   hypot a b                    -> r
//   eigen n fill A...            -> status d[0..n) Z[0..n*n)
//       Z is filled with `fill` before the call; A holds n*n values.

#include "cores/symmetric_eigen.hpp"

#include "driver_io.hpp"

namespace {

bool run_hypot() {
    float a, b;
    if (!driver::read_float(&a) || !driver::read_float(&b)) {
        return false;
    }
    std::printf("%a", static_cast<double>(eigen::safe_hypot(a, b)));
    return true;
}

bool run_eigen() {
    int n;
    float fill;
    std::vector<float> A;
    if (std::scanf("%d", &n) != 1 || n < 1 || n > eigen::kMaxOrder || !driver::read_float(&fill) ||
        !driver::read_floats(A, static_cast<std::size_t>(n * n))) {
        return false;
    }
    std::vector<float> d(n, fill);
    std::vector<float> Z(n * n, fill);
    const int status = eigen::symmetric_eigen(A.data(), n, d.data(), Z.data());
    std::printf("%d", status);
    driver::print_floats(d.data(), d.size());
    driver::print_floats(Z.data(), Z.size());
    return true;
}

const driver::Command kCommands[] = {
    {"hypot", run_hypot},
    {"eigen", run_eigen},
};

}  // namespace

int main() {
    return driver::serve(kCommands);
}

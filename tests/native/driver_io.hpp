// Reading and writing the numbers of the cores' test drivers: every float goes
// both ways as a C99 hexadecimal float (or nan / inf), so nothing is lost in
// the text.  Each driver reads one request per line from stdin and prints one
// reply line per request.

#ifndef VK_TESTS_DRIVER_IO_HPP
#define VK_TESTS_DRIVER_IO_HPP

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace driver {

inline bool read_float(float* out) {
    char token[64];
    if (std::scanf("%63s", token) != 1) {
        return false;
    }
    *out = static_cast<float>(std::strtod(token, nullptr));
    return true;
}

inline bool read_floats(std::vector<float>& values, std::size_t count) {
    values.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        if (!read_float(&values[k])) {
            return false;
        }
    }
    return true;
}

inline void print_float(float value) {
    std::printf(" %a", static_cast<double>(value));
}

inline void print_floats(const float* values, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        print_float(values[k]);
    }
}

// One command of a driver: its name and the function that reads the rest of
// the request and prints the reply (false for a malformed request).
struct Command {
    const char* name;
    bool (*run)();
};

// The driver's main loop over the requests on stdin.
template <std::size_t N>
int serve(const Command (&commands)[N]) {
    char name[16];
    while (std::scanf("%15s", name) == 1) {
        bool done = false;
        for (const Command& command : commands) {
            if (std::strcmp(name, command.name) == 0) {
                done = command.run();
                break;
            }
        }
        if (!done) {
            std::fprintf(stderr, "bad request: %s\n", name);
            return 2;
        }
        std::printf("\n");
    }
    return 0;
}

}  // namespace driver

#endif  // VK_TESTS_DRIVER_IO_HPP

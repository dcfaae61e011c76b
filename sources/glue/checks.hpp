// The assertion checks: they run while the interpreter runs without -O.

#ifndef VK_GLUE_CHECKS_HPP
#define VK_GLUE_CHECKS_HPP

#include "glue/python.hpp"

namespace vk {

// True while the interpreter runs without -O.  Read at every check, never
// cached, so a host that changes the flag is obeyed at once.  The global is
// deprecated from 3.12 but still mirrors the configuration there.
inline bool checks_enabled() {
#if PY_VERSION_HEX >= 0x030C0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return Py_OptimizeFlag == 0;
#if PY_VERSION_HEX >= 0x030C0000
#pragma GCC diagnostic pop
#endif
}

// A failing check: AssertionError without a message.
inline void raise_assertion() {
    PyErr_SetNone(PyExc_AssertionError);
}

}  // namespace vk

#endif  // VK_GLUE_CHECKS_HPP

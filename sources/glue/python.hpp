// The CPython C API, with sizes as Py_ssize_t: every glue header and module
// file includes the API through this header.

#ifndef VK_GLUE_PYTHON_HPP
#define VK_GLUE_PYTHON_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// VK_PORTABLE=1 (sources/build_flags.py) builds on the public, documented API
// alone: every shortcut that reads or writes the interpreter's internals takes
// its generic twin, and the compiler refuses any use of them that remains.
#ifndef VK_PORTABLE
#define VK_PORTABLE 0
#endif
#if VK_PORTABLE
#pragma GCC poison ma_version_tag tp_vectorcall PyDict_AddWatcher PyDict_Watch PyDict_Unwatch
#endif

#endif  // VK_GLUE_PYTHON_HPP

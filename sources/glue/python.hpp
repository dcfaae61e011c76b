// The CPython C API, with sizes as Py_ssize_t: every glue header and module
// file includes the API through this header.

#ifndef VK_GLUE_PYTHON_HPP
#define VK_GLUE_PYTHON_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#endif  // VK_GLUE_PYTHON_HPP

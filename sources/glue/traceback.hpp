// Traceback entries named after the operation that failed, and the one
// form in which every host-visible operation of the modules is written.

#ifndef VK_GLUE_TRACEBACK_HPP
#define VK_GLUE_TRACEBACK_HPP

#include "glue/python.hpp"
#include "glue/ref.hpp"
#include <frameobject.h>

namespace vk {

// Adds a traceback entry for the exception being raised, as if a frame of the
// function `qualname` in `filename` had been left at `line`.  Nested C++
// operations each add their own entry, so the traceback shows every level.
inline void add_traceback(const char* qualname, const char* filename, int line) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyCodeObject* code = PyCode_NewEmpty(filename, qualname, line);
    PyFrameObject* frame = nullptr;
    if (code != nullptr) {
        Ref globals(PyDict_New());
        if (globals) {
            frame = PyFrame_New(PyThreadState_Get(), code, globals.get(), nullptr);
        }
    }
    // A failure to build the entry must not replace the real exception.
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
    }
    Py_XDECREF(frame);
    Py_XDECREF(code);
}

// Every host-visible operation returns through one of these, so that each
// error exit carries the operation's traceback entry.
struct Operation {
    const char* qualname;  // "vk_packets.Header.__init__"
    const char* filename;  // "sources/vk_packets"
    int line;
};

inline PyObject* traced(PyObject* result, const Operation& op) {
    if (result == nullptr) {
        add_traceback(op.qualname, op.filename, op.line);
    }
    return result;
}

// The entry point of a host-visible operation: its body, which returns
// nullptr with an exception on failure, and the operation's traceback entry
// added to that exception.  The body is written without a word of tracing:
//     const vk::Operation kCompute = {"vk_autopos.AutoPos.compute", kSourceFile, __LINE__};
//     ... vk::Entry<kCompute, compute>::call ...
template <const Operation& Op, auto Body>
struct Entry;

template <const Operation& Op, typename... Params, PyObject* (*Body)(Params...)>
struct Entry<Op, Body> {
    static PyObject* call(Params... params) {
        return traced(Body(params...), Op);
    }
};

}  // namespace vk

#endif  // VK_GLUE_TRACEBACK_HPP

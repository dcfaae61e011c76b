// Host numbers into the 32-bit floats and integers of the modules, and back.

#ifndef VK_GLUE_NUMBERS_HPP
#define VK_GLUE_NUMBERS_HPP

#include "glue/python.hpp"
#include "glue/ref.hpp"
#include <cstddef>
#include <cstdint>

namespace vk {

// The host's float conversion, then rounding to the nearest 32-bit float (a
// finite double beyond the float range becomes an infinity of its sign, NaN
// stays NaN: IEEE conversion, which this compiler implements).
inline bool to_float32(PyObject* number, float* out) {
    if (PyFloat_CheckExact(number)) {
        *out = static_cast<float>(PyFloat_AS_DOUBLE(number));
        return true;
    }
    const double value = PyFloat_AsDouble(number);
    if (value == -1.0 && PyErr_Occurred()) {
        return false;
    }
    *out = static_cast<float>(value);
    return true;
}

// to_float32() in the form store_elements() calls.
inline bool store_float32(float& slot, PyObject* number) {
    return to_float32(number, &slot);
}

// A 32-bit float leaving the module: a new host float, widened exactly.
inline PyObject* from_float32(float value) {
    return PyFloat_FromDouble(static_cast<double>(value));
}

// The host's integer conversion for a C integer parameter: an int is taken
// as it is, any other object through its __int__ (a float is truncated toward
// zero); an object without one is "an integer is required".  Returns a new
// reference to an int, or nullptr with the exception.
inline PyObject* as_integer(PyObject* number) {
    if (PyLong_Check(number)) {
        Py_INCREF(number);
        return number;
    }
    PyNumberMethods* nb = Py_TYPE(number)->tp_as_number;
    if (nb == nullptr || nb->nb_int == nullptr) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    Ref value(nb->nb_int(number));
    if (value && !PyLong_Check(value.get())) {
        PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                     Py_TYPE(value.get())->tp_name);
        return nullptr;
    }
    return value.release();
}

// as_integer() into a 32-bit signed count; outside 32 bits OverflowError.
inline bool to_int32(PyObject* number, int32_t* out) {
    Ref value(as_integer(number));
    if (!value) {
        return false;
    }
    int overflow = 0;
    const long long wide = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    if (wide == -1 && PyErr_Occurred()) {
        return false;
    }
    if (overflow != 0 || wide < INT32_MIN || wide > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return false;
    }
    *out = static_cast<int32_t>(wide);
    return true;
}

// as_integer() into a size_t: negative is OverflowError "can't convert
// negative value to size_t", too large the host's OverflowError.
inline bool to_size(PyObject* number, size_t* out) {
    Ref value(as_integer(number));
    if (!value) {
        return false;
    }
    const size_t size = PyLong_AsSize_t(value.get());
    if (size == static_cast<size_t>(-1) && PyErr_Occurred()) {
        return false;
    }
    *out = size;
    return true;
}

}  // namespace vk

#endif  // VK_GLUE_NUMBERS_HPP

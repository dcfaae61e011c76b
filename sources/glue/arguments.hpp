// Argument binding with the host's own messages: vectorcall-style arguments,
// parameter lists, and the binders for one argument and for none.

#ifndef VK_GLUE_ARGUMENTS_HPP
#define VK_GLUE_ARGUMENTS_HPP

#include "glue/python.hpp"
#include "glue/ref.hpp"

namespace vk {

// The arguments of a call in the vectorcall layout: the positional arguments,
// then the values of the keyword arguments whose names are in `kwnames`.
struct Args {
    PyObject* const* items;
    Py_ssize_t nargs;
    PyObject* kwnames;  // a tuple, or nullptr for no keywords
    // The first argument is an instance that a class call has just created
    // for this __init__, which no host code has seen yet.
    bool fresh_instance = false;

    Py_ssize_t n_keywords() const { return kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0; }
    PyObject* keyword(Py_ssize_t i) const { return PyTuple_GET_ITEM(kwnames, i); }
    PyObject* keyword_value(Py_ssize_t i) const { return items[nargs + i]; }
};

// Args for a call made with a tuple and a dict (tp_call, METH_VARARGS).
class TupleArgs {
public:
    bool init(PyObject* args, PyObject* kwargs) {
        const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        const Py_ssize_t n_keywords = kwargs != nullptr ? PyDict_Size(kwargs) : 0;
        if (n_keywords == 0) {
            args_ = Args{&PyTuple_GET_ITEM(args, 0), nargs, nullptr};
            return true;
        }
        if (n_keywords < 0) {
            return false;
        }
        values_ = Ref(PyTuple_New(nargs + n_keywords));
        if (!values_) {
            return false;
        }
        names_ = Ref(PyTuple_New(n_keywords));
        if (!names_) {
            return false;
        }
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            PyObject* item = PyTuple_GET_ITEM(args, i);
            Py_INCREF(item);
            PyTuple_SET_ITEM(values_.get(), i, item);
        }
        Py_ssize_t pos = 0, i = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value) && i < n_keywords) {
            Py_INCREF(key);
            PyTuple_SET_ITEM(names_.get(), i, key);
            Py_INCREF(value);
            PyTuple_SET_ITEM(values_.get(), nargs + i, value);
            ++i;
        }
        args_ = Args{&PyTuple_GET_ITEM(values_.get(), 0), nargs, names_.get()};
        return true;
    }
    const Args& args() const { return args_; }

private:
    Args args_ = {nullptr, 0, nullptr};
    Ref values_;
    Ref names_;
};

// A parameter list.  For the methods of ordinary classes the instance is the
// first parameter ("self"), so that the counts in the messages include it; the
// methods of native classes receive the instance separately and leave it out.
struct Signature {
    const char* name;               // as shown in the messages: "__init__"
    const char* const* params;      // parameter names, in order
    Py_ssize_t n_params;
    Py_ssize_t n_required;          // the leading n_required have no default
};

inline void raise_count_error(const Signature& sig, Py_ssize_t given) {
    const bool exact = sig.n_required == sig.n_params;
    Py_ssize_t expected;
    const char* bound;
    if (given < sig.n_required) {
        expected = sig.n_required;
        bound = "at least";
    } else {
        expected = sig.n_params;
        bound = "at most";
    }
    if (exact) {
        bound = "exactly";
    }
    PyErr_Format(PyExc_TypeError,
                 "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 sig.name, bound, expected, expected == 1 ? "" : "s", given);
}

inline bool is_param(PyObject* key, const char* name) {
    return PyUnicode_CompareWithASCIIString(key, name) == 0;
}

// Binds the arguments to `values` (borrowed references; nullptr for an
// omitted parameter with a default).  The order of the checks decides which
// message a call with several faults gets:
//   1. too many positional arguments;
//   2. a required parameter given neither by position nor by keyword (the count
//      reported is the number of parameters bound before it);
//   3. the keywords in the order given: not a string, a parameter already
//      bound by position, or an unknown name.
inline bool bind_args(const Args& args, const Signature& sig, PyObject** values) {
    const Py_ssize_t nargs = args.nargs;
    if (nargs > sig.n_params) {
        raise_count_error(sig, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < sig.n_params; ++i) {
        values[i] = i < nargs ? args.items[i] : nullptr;
    }
    const Py_ssize_t n_keywords = args.n_keywords();
    if (n_keywords == 0) {
        if (nargs < sig.n_required) {
            raise_count_error(sig, nargs);
            return false;
        }
        return true;
    }

    Py_ssize_t matched = 0;
    for (Py_ssize_t k = 0; k < n_keywords; ++k) {
        PyObject* key = args.keyword(k);
        if (!PyUnicode_Check(key)) {
            continue;
        }
        for (Py_ssize_t i = nargs; i < sig.n_params; ++i) {
            if (values[i] == nullptr && is_param(key, sig.params[i])) {
                values[i] = args.keyword_value(k);
                ++matched;
                break;
            }
        }
    }
    for (Py_ssize_t i = nargs; i < sig.n_required; ++i) {
        if (values[i] == nullptr) {
            raise_count_error(sig, i);
            return false;
        }
    }
    if (matched == n_keywords) {
        return true;
    }

    for (Py_ssize_t k = 0; k < n_keywords; ++k) {
        PyObject* key = args.keyword(k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
            return false;
        }
        bool known = false;
        for (Py_ssize_t i = nargs; i < sig.n_params && !known; ++i) {
            known = is_param(key, sig.params[i]);
        }
        if (known) {
            continue;
        }
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            if (is_param(key, sig.params[i])) {
                PyErr_Format(PyExc_TypeError,
                             "%s() got multiple values for keyword argument '%U'", sig.name, key);
                return false;
            }
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, key);
        return false;
    }
    return true;
}

// An operation that takes exactly one argument, by position only.  For the
// method of an ordinary class that one argument is the instance.
inline PyObject* bind_one(const Args& args, const char* name) {
    if (args.n_keywords() != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", name);
        return nullptr;
    }
    if (args.nargs != 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", name,
                     args.nargs);
        return nullptr;
    }
    return args.items[0];
}

// A method of a native class that takes no argument besides the instance.
inline bool bind_none(const Args& args, const char* name) {
    if (args.n_keywords() != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", name);
        return false;
    }
    if (args.nargs != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", name, args.nargs);
        return false;
    }
    return true;
}

}  // namespace vk

#endif  // VK_GLUE_ARGUMENTS_HPP

// Position: the value class of the two numerical modules.

#ifndef VK_GLUE_POSITION_HPP
#define VK_GLUE_POSITION_HPP

#include "glue/python.hpp"
#include "glue/arguments.hpp"
#include "glue/host_class.hpp"
#include "glue/lookups.hpp"
#include "glue/numbers.hpp"
#include "glue/ref.hpp"
#include "glue/traceback.hpp"

namespace vk {

// Each numerical module defines its own ordinary class
//
//     class Position:
//         def __init__(self, x, y, z):
//             self.x = x
//             self.y = y
//             self.z = z
//         def __repr__(self):
//             return "({}, {}, {})".format(self.x, self.y, self.z)
//
// with its own qualified names in the traceback entries.  Instantiate with
// the module's two operations:
//
//     const vk::Operation kPositionInit = {"vk_engine.Position.__init__", kSourceFile, __LINE__};
//     const vk::Operation kPositionRepr = {"vk_engine.Position.__repr__", kSourceFile, __LINE__};
//     using Position = vk::PositionClass<kPositionInit, kPositionRepr>;

struct PositionNames {
    PyObject* x = nullptr;
    PyObject* y = nullptr;
    PyObject* z = nullptr;
    PyObject* position = nullptr;  // "Position", the global name results are built from
    PyObject* no_spec = nullptr;   // "", the format spec of "{}"
};

inline PositionNames& position_names() {
    static PositionNames names;
    return names;
}

inline bool intern_position_names() {
    PositionNames& n = position_names();
    const NameEntry entries[] = {
        {&n.x, "x"}, {&n.y, "y"}, {&n.z, "z"}, {&n.position, "Position"}, {&n.no_spec, ""},
    };
    return intern_names(entries);
}

template <const Operation& InitOp, const Operation& ReprOp>
struct PositionClass {
    // self.x = x; self.y = y; self.z = z, each stored before the next.
    static PyObject* set_coordinates(const Args& args) {
        static const char* const params[] = {"self", "x", "y", "z"};
        static const Signature signature = {"__init__", params, 4, 4};
        const PositionNames& n = position_names();
        PyObject* v[4];
        if (!bind_args(args, signature, v)) {
            return nullptr;
        }
        if (set_attr(v[0], n.x, v[1]) < 0 || set_attr(v[0], n.y, v[2]) < 0 ||
            set_attr(v[0], n.z, v[3]) < 0) {
            return nullptr;
        }
        Py_RETURN_NONE;
    }

    // The three attributes are read first, then formatted, as the
    // arguments of str.format would be.
    static PyObject* format(const Args& args) {
        PyObject* self = bind_one(args, "__repr__");
        if (self == nullptr) {
            return nullptr;
        }
        const PositionNames& n = position_names();
        Ref x(get_attr(self, n.x));
        if (!x) {
            return nullptr;
        }
        Ref y(get_attr(self, n.y));
        if (!y) {
            return nullptr;
        }
        Ref z(get_attr(self, n.z));
        if (!z) {
            return nullptr;
        }
        Ref fx(PyObject_Format(x.get(), n.no_spec));
        Ref fy(fx ? PyObject_Format(y.get(), n.no_spec) : nullptr);
        Ref fz(fy ? PyObject_Format(z.get(), n.no_spec) : nullptr);
        if (!fz) {
            return nullptr;
        }
        return PyUnicode_FromFormat("(%U, %U, %U)", fx.get(), fy.get(), fz.get());
    }


    // Creates the class and binds it as the module's global "Position".
    static int add_to(PyObject* module) {
        static const MethodDef methods[] = {
            {"__init__", Entry<InitOp, set_coordinates>::call},
            {"__repr__", Entry<ReprOp, format>::call},
            {nullptr, nullptr},
        };
        if (!intern_position_names()) {
            return -1;
        }
        Ref bases(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
        if (!bases) {
            return -1;
        }
        Ref cls(make_class(module, "Position", bases.get(), nullptr, methods, nullptr));
        if (!cls || PyModule_AddObject(module, "Position", cls.get()) < 0) {
            return -1;
        }
        cls.release();  // PyModule_AddObject took it
        return 0;
    }

    // Position(x, y, z) with whatever the module's global "Position" (or the
    // builtin of that name) is at this moment: x and y as host floats, z the
    // given host object (borrowed).
    static PyObject* build(PyObject* module_dict, float x, float y, PyObject* z) {
        Ref rx(from_float32(x));
        if (!rx) {
            return nullptr;
        }
        Ref ry(from_float32(y));
        if (!ry) {
            return nullptr;
        }
        Ref cls(lookup_global(module_dict, position_names().position));
        if (!cls) {
            return nullptr;
        }
#if PY_VERSION_HEX >= 0x03090000
        PyObject* const values[3] = {rx.get(), ry.get(), z};
        return PyObject_Vectorcall(cls.get(), values, 3, nullptr);
#else
        return PyObject_CallFunctionObjArgs(cls.get(), rx.get(), ry.get(), z, nullptr);
#endif
    }
};

}  // namespace vk

#endif  // VK_GLUE_POSITION_HPP

// vk_packets: decoding of the byte packets a UWB gateway sends.
//
// Every class is an ordinary host class whose methods are written in C++.  The
// module behaves as this Python would (assertions vanish under -O):
//
//     TYPE_DW = "DW"
//     TYPE_HB = "HB"
//
//     class BasePacket:
//         def __init__(self, length): self._len = length
//         def __len__(self): return self._len
//
//     class Header(BasePacket):
//         HEADER_LENGTH = 9
//         def __init__(self, bytes):
//             assert len(bytes) == self.HEADER_LENGTH
//             BasePacket.__init__(self, self.HEADER_LENGTH)
//             assert bytes[0:4].decode("ascii") == "@VK@"
//             self.type = bytes[4:6].decode("ascii")
//             assert self.type == TYPE_DW or self.type == TYPE_HB
//             self.packet_len = int.from_bytes(bytes[6:8], "little")
//
//     class SubHeader(BasePacket):          # 10 single bytes
//         SUB_HEADER_LENGTH = 10            # scramble, rssi, ts1 .. ts8
//     class UWBHeader(BasePacket):          # src_addr = bytes[7:]
//         UWB_HEADER_LENGTH = 9
//     class UWBParams(BasePacket):          # type = bytes[8]
//         UWB_PARAMS_LENGTH = 9
//     class UWBRawMessage(BasePacket):      # message = bytes, unchecked
//     class UWBRangingReport(BasePacket):   # flags, addr, ts (40 bits), dist
//         RANGING_REPORT_LENGTH = 10
//     class UWBRangingMessage:              # cnt = bytes[18], then cnt reports
//         RANGING_MESSAGE_HEADER_LENGTH = 19
//         FLAG_ANCHOR = 1
//         def is_anchor(self): return self.flags & self.FLAG_ANCHOR == self.FLAG_ANCHOR
//     class UWBFooter(BasePacket):          # fcs = int.from_bytes(bytes)
//         UWB_FOOTER_LENGTH = 2
//     class VKDWPacket:                     # cuts a whole packet into its layers
//         def __init__(self, header, bytes, callback=None): ...
//         addr, reports, message_type: read-only properties
//
// Class constants are read through the instance when used and module-level
// names are looked up when used, so subclasses, instance overrides and rebound
// module names behave as they would in the Python above.  Exact bytes and
// bytearray inputs are read directly; every other object goes through the
// host's length, slicing and item protocols, with the same results.
//
// The shortcuts that make it fast never change what a host can observe:
// when a layer builds an inner layer whose class is still the module's own
// (its own __init__, object's __new__), it creates the instance itself and
// decodes a view of the packet instead of a slice copy; a constant is read
// straight from the class's namespace only where no host code can have run
// since the instance was created; and what a lookup found in the module's or a
// class's namespace is remembered until that namespace changes.  Everything
// else takes the generic road.  Each shortcut is kept because it earns its
// lines: turned off one at a time, a 4-report packet decodes slower by
// (CPython 3.11 / 3.13, 2.39 / 2.98 us as shipped)
//     0.49 / 0.54 us without the direct inner construction,
//     0.35 / 0.39 us without the views,
//     0.20 / 0.19 us without the remembered lookups,
//     0.17 / 0.26 us without the constant reads on fresh instances,
//     0.12 / 0.18 us without the class-call shortcut of glue/host_class.hpp
//                    (3.9 and later);
// without any of them it takes 3.9 / 4.9 us, under 2.1 times its pure-Python
// peer.  The portable build (glue/python.hpp) does without the remembered
// lookups and the class-call shortcut, which rest on the interpreter's
// internals, and keeps the rest.  Most of what remains is the interpreter's own work for the objects
// the text asks for: on 3.13 a generic attribute store costs about 260
// instructions and a packet makes 36 of them.

#include "glue/arguments.hpp"
#include "glue/checks.hpp"
#include "glue/host_class.hpp"
#include "glue/lookups.hpp"
#include "glue/module.hpp"
#include "glue/ref.hpp"
#include "glue/traceback.hpp"

#include <cstring>
#include <utility>

namespace {

using vk::Ref;

constexpr const char* kSourceFile = "sources/vk_packets";

// ---------------------------------------------------------------------------
// Module state (process-wide: the module lives in one interpreter only)
// ---------------------------------------------------------------------------

// Every name the module interns, once: (field of `names`, text).
#define VK_PACKET_NAMES(X) \
    X(_len, "_len") \
    X(type, "type") \
    X(packet_len, "packet_len") \
    X(scramble, "scramble") \
    X(rssi, "rssi") \
    X(ts1, "ts1") \
    X(ts2, "ts2") \
    X(ts3, "ts3") \
    X(ts4, "ts4") \
    X(ts5, "ts5") \
    X(ts6, "ts6") \
    X(ts7, "ts7") \
    X(ts8, "ts8") \
    X(src_addr, "src_addr") \
    X(message, "message") \
    X(fcs, "fcs") \
    X(flags, "flags") \
    X(addr, "addr") \
    X(ts_report, "ts") \
    X(dist, "dist") \
    X(cnt, "cnt") \
    X(reports, "reports") \
    X(uwb_header, "uwb_header") \
    X(uwb_params, "uwb_params") \
    X(uwb_payload, "uwb_payload") \
    X(uwb_footer, "uwb_footer") \
    X(callback_handle, "callback_handle") \
    X(HEADER_LENGTH, "HEADER_LENGTH") \
    X(SUB_HEADER_LENGTH, "SUB_HEADER_LENGTH") \
    X(UWB_HEADER_LENGTH, "UWB_HEADER_LENGTH") \
    X(UWB_PARAMS_LENGTH, "UWB_PARAMS_LENGTH") \
    X(UWB_FOOTER_LENGTH, "UWB_FOOTER_LENGTH") \
    X(RANGING_REPORT_LENGTH, "RANGING_REPORT_LENGTH") \
    X(RANGING_MESSAGE_HEADER_LENGTH, "RANGING_MESSAGE_HEADER_LENGTH") \
    X(FLAG_ANCHOR, "FLAG_ANCHOR") \
    X(_UWB_HEADER_SLICE, "_UWB_HEADER_SLICE") \
    X(_UWB_PARAMS_SLICE, "_UWB_PARAMS_SLICE") \
    X(_UWB_PAYLOAD_SLICE, "_UWB_PAYLOAD_SLICE") \
    X(_UWB_FOOTER_SLICE, "_UWB_FOOTER_SLICE") \
    X(_MESSAGE_TYPE_RANGING, "_MESSAGE_TYPE_RANGING") \
    X(TYPE_DW, "TYPE_DW") \
    X(TYPE_HB, "TYPE_HB") \
    X(UWBHeader, "UWBHeader") \
    X(UWBParams, "UWBParams") \
    X(UWBRawMessage, "UWBRawMessage") \
    X(UWBRangingReport, "UWBRangingReport") \
    X(UWBRangingMessage, "UWBRangingMessage") \
    X(UWBFooter, "UWBFooter") \
    X(decode, "decode") \
    X(ascii, "ascii") \
    X(little, "little") \
    X(magic, "@VK@") \
    X(__init__, "__init__")

struct Names {
#define VK_NAME_FIELD(field, text) PyObject* field = nullptr;
    VK_PACKET_NAMES(VK_NAME_FIELD)
#undef VK_NAME_FIELD
};

Names names;
PyObject* globals = nullptr;     // the module namespace (borrowed; the module is kept)
PyObject* from_bytes = nullptr;  // int.from_bytes
PyObject* empty_tuple = nullptr;

// ---------------------------------------------------------------------------
// Remembered lookups in the namespaces
// ---------------------------------------------------------------------------

// A lookup of an interned name in a namespace (the module's, a class's) is
// remembered until that namespace changes, which the interpreter lets a module
// see: before 3.12 every dictionary carries a version tag that takes a new,
// never repeated value at each change of its contents; from 3.12 on a
// dictionary watcher counts every change of the namespaces it watches.  What
// a lookup found is used again only in a namespace whose keys are all exact
// str: there a lookup runs no host code (no key's __eq__), so skipping one
// changes nothing the host could see; elsewhere every lookup is made.
// Decoding a 4-report packet makes about 30 such lookups.  The portable build
// remembers nothing (version tags and watchers are the interpreter's internals):
// every lookup is made.

// One remembered lookup: dict[key] as it was at `version` of dict.
struct RememberedItem {
    PyObject* dict = nullptr;   // nullptr: nothing remembered
    PyObject* key = nullptr;    // an interned name, kept by the module
    uint64_t version = 0;
    PyObject* value = nullptr;  // borrowed from dict, alive while it is unchanged; nullptr: missing
    bool str_keys = false;      // false: dict had other keys too, so `value` is not to be used
};

#if VK_PORTABLE
void watch_namespaces() {}

// dict[key] as vk::find_item gives it (1 found, 0 missing, -1 with the
// exception of a failing lookup).
inline int find_remembered(PyObject* dict, PyObject* key, RememberedItem*, PyObject** value) {
    return vk::find_item(dict, key, value);
}
#else
#if PY_VERSION_HEX >= 0x030C0000
int namespace_watcher = -1;      // -1: no watcher, nothing is remembered
uint64_t namespace_changes = 1;  // changes seen in the watched namespaces

int count_namespace_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++namespace_changes;
    return 0;
}

// Registers the watcher; without a free watcher slot the lookups are simply
// never remembered.
void watch_namespaces() {
    namespace_watcher = PyDict_AddWatcher(count_namespace_change);
    if (namespace_watcher < 0) {
        PyErr_Clear();
    }
}

// The version of a watched namespace; 0 for one that cannot be remembered.
uint64_t namespace_version(PyObject*) {
    return namespace_watcher >= 0 ? namespace_changes : 0;
}

// Makes the watcher see the changes of `dict`; false when it cannot.
bool watch(PyObject* dict) {
    if (namespace_watcher < 0) {
        return false;
    }
    if (PyDict_Watch(namespace_watcher, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}
#else
void watch_namespaces() {}

uint64_t namespace_version(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

bool watch(PyObject*) {
    return true;  // the version tag needs no watcher
}
#endif

bool has_only_str_keys(PyObject* dict) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
}

// The lookup of find_remembered() when `slot` does not hold it.
__attribute__((noinline)) int find_and_remember(PyObject* dict, PyObject* key,
                                                RememberedItem* slot, PyObject** value) {
    slot->dict = nullptr;
    const int found = vk::find_item(dict, key, value);
    if (found < 0) {
        return -1;
    }
    // A namespace with other keys is remembered as such, so that it is not
    // searched for them again at every lookup.
    if (watch(dict)) {
        *slot = RememberedItem{dict, key, namespace_version(dict), *value, has_only_str_keys(dict)};
    }
    return found;
}

// dict[key] as vk::find_item gives it (1 found, 0 missing, -1 with the
// exception of a failing lookup), from `slot` while dict is unchanged.
inline int find_remembered(PyObject* dict, PyObject* key, RememberedItem* slot,
                           PyObject** value) {
    if (slot->dict == dict && slot->key == key && slot->version != 0 &&
        slot->version == namespace_version(dict)) {
        if (!slot->str_keys) {
            return vk::find_item(dict, key, value);
        }
        *value = slot->value;
        return *value != nullptr ? 1 : 0;
    }
    return find_and_remember(dict, key, slot, value);
}
#endif  // VK_PORTABLE

// vk::lookup_global(globals, name), the module namespace's part remembered.
PyObject* lookup_global(PyObject* name, RememberedItem* slot) {
    PyObject* found;
    const int status = find_remembered(globals, name, slot, &found);
    if (status < 0) {
        return nullptr;
    }
    if (status > 0) {
        Py_INCREF(found);
        return found;
    }
    return vk::lookup_global(globals, name);  // then the builtins
}

// ---------------------------------------------------------------------------
// Reading a byte string
// ---------------------------------------------------------------------------

// The contents of an exact bytes or bytearray object.  Other objects (even
// subclasses, which may override slicing) are read through the protocols.
bool raw_view(PyObject* obj, const unsigned char** data, Py_ssize_t* size) {
    if (PyBytes_CheckExact(obj)) {
        *data = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(obj));
        *size = PyBytes_GET_SIZE(obj);
        return true;
    }
    if (PyByteArray_CheckExact(obj)) {
        *data = reinterpret_cast<const unsigned char*>(PyByteArray_AS_STRING(obj));
        *size = PyByteArray_GET_SIZE(obj);
        return true;
    }
    return false;
}

// The bytes a layer decodes.  Either a host object, read through its own
// protocols (exact bytes and bytearray directly, re-read at every use since a
// bytearray may change), or a span of an exact bytes object that stands for
// the slice obj[offset:offset + length] without creating it: bytes are
// immutable and the caller holds the object, so the span stays valid.
struct Input {
    PyObject* obj;
    Py_ssize_t offset;
    Py_ssize_t length;  // -1: the whole object

    static Input whole(PyObject* obj) { return Input{obj, 0, -1}; }
    bool is_span() const { return length >= 0; }
};

bool view(const Input& in, const unsigned char** data, Py_ssize_t* size) {
    if (in.is_span()) {
        *data = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(in.obj)) + in.offset;
        *size = in.length;
        return true;
    }
    return raw_view(in.obj, data, size);
}

// len(bytes).
Py_ssize_t input_size(const Input& in) {
    return in.is_span() ? in.length : PyObject_Size(in.obj);
}

// The input as a host object (a span becomes its slice).
PyObject* input_object(const Input& in) {
    if (in.is_span()) {
        return PyBytes_FromStringAndSize(PyBytes_AS_STRING(in.obj) + in.offset, in.length);
    }
    Py_INCREF(in.obj);
    return in.obj;
}

// Clamps a half-open range [start, stop) to a sequence of `size` items with
// the host's slicing rules for a step of 1 (negative bounds count from the end),
// an empty range ending where it starts.
void clamp_range(Py_ssize_t size, Py_ssize_t* start, Py_ssize_t* stop) {
    const Py_ssize_t length = PySlice_AdjustIndices(size, start, stop, 1);
    *stop = *start + length;
}

constexpr Py_ssize_t kToEnd = PY_SSIZE_T_MAX;

// bytes[start:stop] for an object that may not support slicing at all.
PyObject* slice_object(PyObject* bytes, PyObject* start, PyObject* stop) {
    PyMappingMethods* mapping = Py_TYPE(bytes)->tp_as_mapping;
    if (mapping == nullptr || mapping->mp_subscript == nullptr) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable", Py_TYPE(bytes)->tp_name);
        return nullptr;
    }
    Ref range(PySlice_New(start, stop, nullptr));
    if (!range) {
        return nullptr;
    }
    return PyObject_GetItem(bytes, range.get());
}

// bytes[start:stop] as a new object, with stop == kToEnd for bytes[start:].
PyObject* sub_range(const Input& in, Py_ssize_t start, Py_ssize_t stop) {
    const unsigned char* data;
    Py_ssize_t size;
    if (view(in, &data, &size)) {
        clamp_range(size, &start, &stop);
        const char* first = reinterpret_cast<const char*>(data) + start;
        if (PyByteArray_CheckExact(in.obj)) {
            return PyByteArray_FromStringAndSize(first, stop - start);
        }
        return PyBytes_FromStringAndSize(first, stop - start);
    }
    Ref start_obj(PyLong_FromSsize_t(start));
    if (!start_obj) {
        return nullptr;
    }
    Ref stop_obj(stop == kToEnd ? Ref::borrow(Py_None) : Ref(PyLong_FromSsize_t(stop)));
    if (!stop_obj) {
        return nullptr;
    }
    return slice_object(in.obj, start_obj.get(), stop_obj.get());
}

// int.from_bytes(data, "little") of raw bytes.
PyObject* unsigned_le(const unsigned char* data, Py_ssize_t size) {
    if (size <= 8) {
        unsigned long long value = 0;
        for (Py_ssize_t i = size; i-- > 0;) {
            value = (value << 8) | data[i];
        }
        return PyLong_FromUnsignedLongLong(value);
    }
    // Only inputs far longer than their layer get here (checks skipped).
    Ref copy(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), size));
    if (!copy) {
        return nullptr;
    }
    return PyObject_CallFunctionObjArgs(from_bytes, copy.get(), names.little, nullptr);
}

// int.from_bytes(bytes, "little") of a whole input.
PyObject* unsigned_le_whole(const Input& in) {
    const unsigned char* data;
    Py_ssize_t size;
    if (view(in, &data, &size)) {
        return unsigned_le(data, size);
    }
    return PyObject_CallFunctionObjArgs(from_bytes, in.obj, names.little, nullptr);
}

// int.from_bytes(bytes[start:stop], "little").
PyObject* unsigned_le_range(const Input& in, Py_ssize_t start, Py_ssize_t stop) {
    const unsigned char* data;
    Py_ssize_t size;
    if (view(in, &data, &size)) {
        clamp_range(size, &start, &stop);
        return unsigned_le(data + start, stop - start);
    }
    Ref part(sub_range(in, start, stop));
    if (!part) {
        return nullptr;
    }
    return PyObject_CallFunctionObjArgs(from_bytes, part.get(), names.little, nullptr);
}

// bytes[index]; an index beyond the end raises the input's own IndexError.
PyObject* byte_at(const Input& in, Py_ssize_t index) {
    const unsigned char* data;
    Py_ssize_t size;
    if (view(in, &data, &size)) {
        if (index < size) {
            return PyLong_FromLong(data[index]);
        }
        if (in.is_span()) {
            PyErr_SetString(PyExc_IndexError, "index out of range");  // as bytes says it
            return nullptr;
        }
    }
    Ref key(PyLong_FromSsize_t(index));
    if (!key) {
        return nullptr;
    }
    return PyObject_GetItem(in.obj, key.get());
}

// bytes[start:stop].decode("ascii").
PyObject* ascii_range(const Input& in, Py_ssize_t start, Py_ssize_t stop) {
    const unsigned char* data;
    Py_ssize_t size;
    if (view(in, &data, &size)) {
        clamp_range(size, &start, &stop);
        return PyUnicode_DecodeASCII(reinterpret_cast<const char*>(data) + start, stop - start,
                                     "strict");
    }
    Ref part(sub_range(in, start, stop));
    if (!part) {
        return nullptr;
    }
    return PyObject_CallMethodObjArgs(part.get(), names.decode, names.ascii, nullptr);
}

// The part of `bytes` that the slice object `range` selects, as bytes[range]
// would give it: a span when bytes is an exact bytes object and the slice is
// contiguous, otherwise the host's subscript result, kept in `holder`.
bool select(PyObject* bytes, PyObject* range, Input* part, Ref* holder) {
    if (PyBytes_CheckExact(bytes) && PySlice_Check(range)) {
        Py_ssize_t start, stop, step;
        if (PySlice_Unpack(range, &start, &stop, &step) < 0) {
            return false;
        }
        if (step == 1) {
            clamp_range(PyBytes_GET_SIZE(bytes), &start, &stop);
            *part = Input{bytes, start, stop - start};
            return true;
        }
    }
    *holder = Ref(PyObject_GetItem(bytes, range));
    if (!*holder) {
        return false;
    }
    *part = Input::whole(holder->get());
    return true;
}

// The value of an exact int within the index range; false (and no exception)
// for anything else.
bool index_of(PyObject* bound, Py_ssize_t* out) {
    if (!PyLong_CheckExact(bound)) {
        return false;
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(bound, &overflow);
    if (overflow != 0 || value < PY_SSIZE_T_MIN || value > PY_SSIZE_T_MAX) {
        return false;
    }
    *out = static_cast<Py_ssize_t>(value);
    return true;
}

// bytes[start:stop] for bounds that are host objects; like select().
bool select_between(const Input& in, PyObject* start, PyObject* stop, Input* part, Ref* holder) {
    const bool immutable = in.is_span() || PyBytes_CheckExact(in.obj);
    Py_ssize_t first, last;
    if (immutable && index_of(start, &first) && index_of(stop, &last)) {
        const Py_ssize_t size = in.is_span() ? in.length : PyBytes_GET_SIZE(in.obj);
        clamp_range(size, &first, &last);
        *part = Input{in.obj, in.offset + first, last - first};
        return true;
    }
    // Bounds that are not exact ints in the index range: the host slices.
    Ref whole;
    PyObject* obj = in.obj;
    if (in.is_span()) {
        whole = Ref(input_object(in));
        if (!whole) {
            return false;
        }
        obj = whole.get();
    }
    *holder = Ref(slice_object(obj, start, stop));
    if (!*holder) {
        return false;
    }
    *part = Input::whole(holder->get());
    return true;
}

// ---------------------------------------------------------------------------
// Decoding steps shared by the layers
// ---------------------------------------------------------------------------

// self.<name> = value, taking ownership of a new reference (nullptr: failed).
bool set_owned(PyObject* self, PyObject* name, PyObject* value) {
    if (value == nullptr) {
        return false;
    }
    const int status = vk::set_attr(self, name, value);
    Py_DECREF(value);
    return status == 0;
}

// The body of BasePacket.__init__.
bool set_length(PyObject* self, PyObject* length) {
    return vk::set_attr(self, names._len, length) == 0;
}

// The remembered lookups of the layers' length constants, one per name, the
// most used first.
struct ConstantSlot {
    PyObject* const* name;
    RememberedItem item;
};

ConstantSlot constant_slots[] = {
    {&names.RANGING_REPORT_LENGTH, {}}, {&names.UWB_HEADER_LENGTH, {}},
    {&names.UWB_PARAMS_LENGTH, {}},     {&names.UWB_FOOTER_LENGTH, {}},
    {&names.HEADER_LENGTH, {}},         {&names.SUB_HEADER_LENGTH, {}},
};

// Never nullptr: a name without a slot of its own shares a spare one.
RememberedItem* constant_slot(PyObject* constant) {
    static RememberedItem spare;
    for (ConstantSlot& slot : constant_slots) {
        if (*slot.name == constant) {
            return &slot.item;
        }
    }
    return &spare;
}

// self.<constant> when it is sure to be a plain int of the class's own
// namespace: on a `fresh` instance, one that the module has just created and
// that no host code has touched since, such an int is what the generic lookup
// would find (no instance attribute, no descriptor before it).  Borrowed;
// nullptr when the generic lookup is needed.
// Returns 1 with the borrowed int in *value, 0 when the generic lookup is
// needed, -1 with the exception of a failing dictionary lookup.
int plain_constant(PyObject* self, PyObject* constant, bool fresh, PyObject** value) {
    PyTypeObject* type = Py_TYPE(self);
    *value = nullptr;
    if (!fresh || type->tp_getattro != PyObject_GenericGetAttr) {
        return 0;
    }
    const int found = find_remembered(type->tp_dict, constant, constant_slot(constant), value);
    if (found <= 0) {
        return found;
    }
    return PyLong_CheckExact(*value) ? 1 : 0;
}

// self.<constant>.
PyObject* read_constant(PyObject* self, PyObject* constant, bool fresh) {
    PyObject* value;
    const int plain = plain_constant(self, constant, fresh, &value);
    if (plain < 0) {
        return nullptr;
    }
    if (plain > 0) {
        Py_INCREF(value);
        return value;
    }
    return vk::get_attr(self, constant);
}

// BasePacket.__init__(self, self.<constant>).
bool set_length_from(PyObject* self, PyObject* constant, bool fresh) {
    return set_owned(self, names._len, read_constant(self, constant, fresh));
}

// len(bytes) == self.<constant>: 1, 0, or -1 with an exception.
int length_matches(const Input& in, PyObject* self, PyObject* constant, bool fresh) {
    const Py_ssize_t size = input_size(in);
    if (size < 0) {
        return -1;
    }
    Ref expected(read_constant(self, constant, fresh));
    if (!expected) {
        return -1;
    }
    if (PyLong_CheckExact(expected.get())) {
        int overflow;
        const long long value = PyLong_AsLongLongAndOverflow(expected.get(), &overflow);
        if (value == -1 && PyErr_Occurred()) {
            return -1;
        }
        return overflow == 0 && value == size;
    }
    Ref actual(PyLong_FromSsize_t(size));
    if (!actual) {
        return -1;
    }
    return vk::equals(actual.get(), expected.get());
}

// Raises AssertionError for a failed check; passes -1 (an error) through.
bool assert_true(int outcome) {
    if (outcome == 0) {
        vk::raise_assertion();
    }
    return outcome > 0;
}

// A length check: only while checks are enabled.
bool check_length(const Input& in, PyObject* self, PyObject* constant, bool fresh) {
    return !vk::checks_enabled() || assert_true(length_matches(in, self, constant, fresh));
}

// The opening of every layer of a fixed length:
//     assert len(bytes) == self.<constant>
//     BasePacket.__init__(self, self.<constant>)
// When the constant is a plain int of a fresh instance's class and the input
// is read directly, no host code runs between the two reads, so the value
// read for the check serves for both.
bool open_layer(const Input& in, PyObject* self, PyObject* constant, bool fresh) {
    const unsigned char* data;
    Py_ssize_t size;
    PyObject* length = nullptr;
    if (view(in, &data, &size) && plain_constant(self, constant, fresh, &length) < 0) {
        return false;
    }
    if (length == nullptr || !PyLong_CheckExact(length)) {
        return check_length(in, self, constant, fresh) && set_length_from(self, constant, fresh);
    }
    if (vk::checks_enabled()) {
        int overflow;
        const long long value = PyLong_AsLongLongAndOverflow(length, &overflow);
        if (!assert_true(overflow == 0 && value == size)) {
            return false;
        }
    }
    return set_length(self, length);
}

// ---------------------------------------------------------------------------
// The layer decoders (the bodies of the constructors)
// ---------------------------------------------------------------------------

// bytes[0:4].decode("ascii") == "@VK@": 1, 0, or -1 with an exception.
int magic_matches(const Input& in) {
    const unsigned char* data;
    Py_ssize_t size;
    if (view(in, &data, &size) && size >= 4 && std::memcmp(data, "@VK@", 4) == 0) {
        return 1;
    }
    Ref magic(ascii_range(in, 0, 4));
    if (!magic) {
        return -1;
    }
    return vk::equals(magic.get(), names.magic);
}

// self.type == TYPE_DW or self.type == TYPE_HB: 1, 0, or -1 with an exception.
int type_is_known(PyObject* self) {
    static RememberedItem slots[2];
    PyObject* const constants[2] = {names.TYPE_DW, names.TYPE_HB};
    for (int k = 0; k < 2; ++k) {
        Ref type(vk::get_attr(self, names.type));
        if (!type) {
            return -1;
        }
        Ref expected(lookup_global(constants[k], &slots[k]));
        if (!expected) {
            return -1;
        }
        const int equal = vk::equals(type.get(), expected.get());
        if (equal != 0) {
            return equal;
        }
    }
    return 0;
}

bool decode_header(PyObject* self, const Input& in, bool fresh) {
    if (!open_layer(in, self, names.HEADER_LENGTH, fresh)) {
        return false;
    }
    // The magic is verified, not stored; its decoding belongs to the check.
    if (vk::checks_enabled() && !assert_true(magic_matches(in))) {
        return false;
    }
    if (!set_owned(self, names.type, ascii_range(in, 4, 6))) {
        return false;
    }
    if (vk::checks_enabled() && !assert_true(type_is_known(self))) {
        return false;
    }
    // Offset 8 is never read.
    return set_owned(self, names.packet_len, unsigned_le_range(in, 6, 8));
}

bool decode_sub_header(PyObject* self, const Input& in, bool fresh) {
    if (!open_layer(in, self, names.SUB_HEADER_LENGTH, fresh)) {
        return false;
    }
    // One field per byte, in offset order, so a short input (checks skipped)
    // keeps the fields before the first missing byte.
    if (!set_owned(self, names.scramble, byte_at(in, 0)) ||
        !set_owned(self, names.rssi, byte_at(in, 1))) {
        return false;
    }
    PyObject* const ts[8] = {names.ts1, names.ts2, names.ts3, names.ts4,
                             names.ts5, names.ts6, names.ts7, names.ts8};
    for (Py_ssize_t i = 0; i < 8; ++i) {
        if (!set_owned(self, ts[i], byte_at(in, 2 + i))) {
            return false;
        }
    }
    return true;
}

bool decode_uwb_header(PyObject* self, const Input& in, bool fresh) {
    // Frame control, sequence number, PAN id and destination are not decoded.
    return open_layer(in, self, names.UWB_HEADER_LENGTH, fresh) &&
           set_owned(self, names.src_addr, unsigned_le_range(in, 7, kToEnd));
}

bool decode_uwb_params(PyObject* self, const Input& in, bool fresh) {
    return open_layer(in, self, names.UWB_PARAMS_LENGTH, fresh) &&
           set_owned(self, names.type, byte_at(in, 8));
}

bool decode_raw_message(PyObject* self, const Input& in, bool fresh) {
    static_cast<void>(fresh);  // reads no constant
    const Py_ssize_t size = input_size(in);
    if (size < 0) {
        return false;
    }
    // Keeps the payload object itself, not a copy; any length is accepted.
    return set_owned(self, names._len, PyLong_FromSsize_t(size)) &&
           set_owned(self, names.message, input_object(in));
}

bool decode_footer(PyObject* self, const Input& in, bool fresh) {
    // Decoded from the whole input; never verified.
    return open_layer(in, self, names.UWB_FOOTER_LENGTH, fresh) &&
           set_owned(self, names.fcs, unsigned_le_whole(in));
}

bool decode_ranging_report(PyObject* self, const Input& in, bool fresh) {
    return open_layer(in, self, names.RANGING_REPORT_LENGTH, fresh) &&
           set_owned(self, names.flags, byte_at(in, 0)) &&
           set_owned(self, names.addr, unsigned_le_range(in, 1, 3)) &&
           set_owned(self, names.ts_report, unsigned_le_range(in, 3, 8)) &&
           set_owned(self, names.dist, unsigned_le_range(in, 8, kToEnd));
}

bool decode_ranging_message(PyObject* self, const Input& in, bool fresh);

// ---------------------------------------------------------------------------
// Building the layers that other layers contain
// ---------------------------------------------------------------------------

enum LayerKind { kUWBHeader, kUWBParams, kUWBRawMessage, kUWBRangingReport, kUWBRangingMessage,
                 kUWBFooter, kLayerKinds };

struct Layer {
    PyObject* const* name;  // module-level name of the class
    bool (*decode)(PyObject* self, const Input& in, bool fresh);
    const vk::Operation* init;  // its constructor, for the traceback entry
};

const vk::Operation kUWBHeaderInit = {"vk_packets.UWBHeader.__init__", kSourceFile, __LINE__};
const vk::Operation kUWBParamsInit = {"vk_packets.UWBParams.__init__", kSourceFile, __LINE__};
const vk::Operation kUWBRawMessageInit = {"vk_packets.UWBRawMessage.__init__", kSourceFile,
                                          __LINE__};
const vk::Operation kUWBRangingReportInit = {"vk_packets.UWBRangingReport.__init__",
                                             kSourceFile, __LINE__};
const vk::Operation kUWBRangingMessageInit = {"vk_packets.UWBRangingMessage.__init__",
                                              kSourceFile, __LINE__};
const vk::Operation kUWBFooterInit = {"vk_packets.UWBFooter.__init__", kSourceFile, __LINE__};

const Layer kLayers[kLayerKinds] = {
    {&names.UWBHeader, decode_uwb_header, &kUWBHeaderInit},
    {&names.UWBParams, decode_uwb_params, &kUWBParamsInit},
    {&names.UWBRawMessage, decode_raw_message, &kUWBRawMessageInit},
    {&names.UWBRangingReport, decode_ranging_report, &kUWBRangingReportInit},
    {&names.UWBRangingMessage, decode_ranging_message, &kUWBRangingMessageInit},
    {&names.UWBFooter, decode_footer, &kUWBFooterInit},
};

// The classes and their __init__ as the module created them.
struct Created {
    PyObject* cls;
    PyObject* init;
};
Created created[kLayerKinds];

// The class currently bound to the layer's name in the module namespace.
PyObject* layer_class(LayerKind kind) {
    static RememberedItem slots[kLayerKinds];
    return lookup_global(*kLayers[kind].name, &slots[kind]);
}

// True when calling `cls` would run exactly the module's own constructor of
// this layer: the class the module created, with its own __init__ and the
// default __new__ and metaclass.  The constructor then runs directly on a new
// instance, without the generic call machinery and without slicing the bytes.
// Returns 1 or 0, or -1 with the exception of a failing dictionary lookup.
int runs_own_constructor(PyObject* cls, LayerKind kind) {
    if (cls != created[kind].cls || Py_TYPE(cls) != &PyType_Type) {
        return 0;
    }
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    if (type->tp_new != PyBaseObject_Type.tp_new) {
        return 0;
    }
    static RememberedItem slots[kLayerKinds];
    PyObject* init;
    if (find_remembered(type->tp_dict, names.__init__, &slots[kind], &init) < 0) {
        return -1;
    }
    return init == created[kind].init;
}

// cls(bytes), where `cls` was looked up under the layer's name.
PyObject* build_layer(LayerKind kind, PyObject* cls, const Input& in) {
    const int own = runs_own_constructor(cls, kind);
    if (own < 0) {
        return nullptr;
    }
    if (own) {
        // As type.__call__ creates the instance (object.__new__ also sets
        // up the attribute storage).
        PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
        Ref self(type->tp_new(type, empty_tuple, nullptr));
        if (!self) {
            return nullptr;
        }
        if (!kLayers[kind].decode(self.get(), in, true)) {
            return vk::traced(nullptr, *kLayers[kind].init);
        }
        return self.release();
    }
    Ref argument(input_object(in));
    if (!argument) {
        return nullptr;
    }
    return PyObject_CallFunctionObjArgs(cls, argument.get(), nullptr);
}

// ---------------------------------------------------------------------------
// The ranging message
// ---------------------------------------------------------------------------

// cls.<constant> when it is sure to be a plain int of the class's own
// namespace (a class created by a class statement or by type(), whose
// metaclass is type: nothing of type itself comes first).  The interpreter's
// own types take the generic lookup: from 3.12 on their namespace is not in
// tp_dict.  Borrowed; nullptr when the generic lookup is needed.
// Returns 1 with the borrowed int in *value, 0 when the generic lookup is
// needed, -1 with the exception of a failing dictionary lookup.
int plain_class_constant(PyObject* cls, PyObject* constant, PyObject** value) {
    *value = nullptr;
    if (Py_TYPE(cls) != &PyType_Type ||
        !PyType_HasFeature(reinterpret_cast<PyTypeObject*>(cls), Py_TPFLAGS_HEAPTYPE)) {
        return 0;
    }
    const int found = find_remembered(reinterpret_cast<PyTypeObject*>(cls)->tp_dict, constant,
                                      constant_slot(constant), value);
    if (found <= 0) {
        return found;
    }
    return PyLong_CheckExact(*value) ? 1 : 0;
}

// One report: stop = start + UWBRangingReport.RANGING_REPORT_LENGTH, then
// UWBRangingReport(bytes[start:stop]), the class looked up each time.
PyObject* next_report(const Input& in, Ref* start) {
    Ref cls(layer_class(kUWBRangingReport));
    if (!cls) {
        return nullptr;
    }
    PyObject* plain_length;
    const int plain = plain_class_constant(cls.get(), names.RANGING_REPORT_LENGTH, &plain_length);
    if (plain < 0) {
        return nullptr;
    }
    if (plain == 0) {
        plain_length = nullptr;
    }
    Ref length(plain_length != nullptr ? Ref::borrow(plain_length)
                                       : Ref(vk::get_attr(cls.get(), names.RANGING_REPORT_LENGTH)));
    if (!length) {
        return nullptr;
    }
    Ref stop(PyNumber_Add(start->get(), length.get()));
    if (!stop) {
        return nullptr;
    }
    // The class is looked up again for the call, unless no host code can have
    // run since the first lookup: a plain int read and an int addition.
    if (plain_length == nullptr || !PyLong_CheckExact(start->get())) {
        cls = Ref(layer_class(kUWBRangingReport));
        if (!cls) {
            return nullptr;
        }
    }
    Input part;
    Ref holder;
    if (!select_between(in, start->get(), stop.get(), &part, &holder)) {
        return nullptr;
    }
    PyObject* report = build_layer(kUWBRangingReport, cls.get(), part);
    *start = std::move(stop);
    return report;
}

// [None] * count
PyObject* list_of_none(PyObject* count) {
    if (PyLong_CheckExact(count)) {
        const Py_ssize_t n = PyLong_AsSsize_t(count);
        if (n >= 0 && n <= 0xFFFF) {
            PyObject* list = PyList_New(n);
            for (Py_ssize_t k = 0; list != nullptr && k < n; ++k) {
                Py_INCREF(Py_None);
                PyList_SET_ITEM(list, k, Py_None);
            }
            return list;
        }
        PyErr_Clear();  // negative or huge: as the host repeats a list
    }
    Ref one(PyList_New(1));
    if (!one) {
        return nullptr;
    }
    Py_INCREF(Py_None);
    PyList_SET_ITEM(one.get(), 0, Py_None);
    return PyNumber_Multiply(one.get(), count);
}

// self.reports[index] = report (the list read back from the instance).
bool store_report(PyObject* self, Py_ssize_t index, PyObject* report) {
    if (report == nullptr) {
        return false;
    }
    Ref owned(report);
    Ref reports(vk::get_attr(self, names.reports));
    if (!reports) {
        return false;
    }
    if (PyList_CheckExact(reports.get())) {
        return PyList_SetItem(reports.get(), index, owned.release()) == 0;
    }
    Ref key(PyLong_FromSsize_t(index));
    return key && PyObject_SetItem(reports.get(), key.get(), owned.get()) == 0;
}

// for index in range(count): self.reports[index] = <next report>
bool build_reports(PyObject* self, const Input& in, PyObject* count, Ref* start) {
    Py_ssize_t n = -1;
    if (PyLong_CheckExact(count)) {
        n = PyLong_AsSsize_t(count);
        if (n == -1 && PyErr_Occurred()) {
            PyErr_Clear();  // a count beyond the index range: iterate the host's range
        } else if (n < 0) {
            n = 0;
        }
    }
    if (n >= 0) {
        for (Py_ssize_t k = 0; k < n; ++k) {
            if (!store_report(self, k, next_report(in, start))) {
                return false;
            }
        }
        return true;
    }
    Ref range(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyRange_Type), count,
                                           nullptr));
    Ref indices(range ? PyObject_GetIter(range.get()) : nullptr);
    if (!indices) {
        return false;
    }
    while (Ref index{PyIter_Next(indices.get())}) {
        const Py_ssize_t k = PyNumber_AsSsize_t(index.get(), PyExc_IndexError);
        if ((k == -1 && PyErr_Occurred()) || !store_report(self, k, next_report(in, start))) {
            return false;
        }
    }
    return !PyErr_Occurred();
}

// As the Python
//     self.cnt = bytes[18]
//     self.reports = [None] * self.cnt
//     start = self.RANGING_MESSAGE_HEADER_LENGTH
//     for k in range(self.cnt):
//         stop = start + UWBRangingReport.RANGING_REPORT_LENGTH
//         self.reports[k] = UWBRangingReport(bytes[start:stop])
//         start = stop
// with `cnt` and `reports` read back from the instance.  There is no check of
// its own: a report that runs past the end gets fewer bytes and its own length
// check decides; bytes after the last report are ignored.
bool decode_ranging_message(PyObject* self, const Input& in, bool fresh) {
    // Its constants are read after attributes have been set, which may run
    // host code, so they always take the generic lookup.
    static_cast<void>(fresh);
    if (!set_owned(self, names.cnt, byte_at(in, 18))) {
        return false;
    }
    {
        Ref count(vk::get_attr(self, names.cnt));
        if (!count || !set_owned(self, names.reports, list_of_none(count.get()))) {
            return false;
        }
    }
    Ref start(vk::get_attr(self, names.RANGING_MESSAGE_HEADER_LENGTH));
    if (!start) {
        return false;
    }
    Ref count(vk::get_attr(self, names.cnt));
    return count && build_reports(self, in, count.get(), &start);
}

// self.flags & self.FLAG_ANCHOR == self.FLAG_ANCHOR.  Nothing in the message
// header is known to carry the flags, so the constructor does not set `flags`:
// a host that knows where they come from sets the attribute itself.
PyObject* is_anchor(PyObject* self) {
    Ref flags(vk::get_attr(self, names.flags));
    if (!flags) {
        return nullptr;
    }
    Ref mask(vk::get_attr(self, names.FLAG_ANCHOR));
    if (!mask) {
        return nullptr;
    }
    Ref masked(PyNumber_And(flags.get(), mask.get()));
    if (!masked) {
        return nullptr;
    }
    Ref expected(vk::get_attr(self, names.FLAG_ANCHOR));
    if (!expected) {
        return nullptr;
    }
    return PyObject_RichCompare(masked.get(), expected.get(), Py_EQ);
}

// ---------------------------------------------------------------------------
// VKDWPacket
// ---------------------------------------------------------------------------

// self.<attribute> = <layer class>(bytes[self.<slice>]), evaluated in that
// order: the class is looked up before the bytes are sliced.
bool set_layer(PyObject* self, PyObject* attribute, LayerKind kind, PyObject* bytes,
               PyObject* slice_name) {
    Ref cls(layer_class(kind));
    if (!cls) {
        return false;
    }
    Ref range(vk::get_attr(self, slice_name));
    if (!range) {
        return false;
    }
    Input part;
    Ref holder;
    if (!select(bytes, range.get(), &part, &holder)) {
        return false;
    }
    return set_owned(self, attribute, build_layer(kind, cls.get(), part));
}

// self.uwb_params.type == self._MESSAGE_TYPE_RANGING: 1, 0, or -1.
int is_ranging(PyObject* self) {
    Ref params(vk::get_attr(self, names.uwb_params));
    if (!params) {
        return -1;
    }
    Ref type(vk::get_attr(params.get(), names.type));
    if (!type) {
        return -1;
    }
    Ref ranging(vk::get_attr(self, names._MESSAGE_TYPE_RANGING));
    if (!ranging) {
        return -1;
    }
    return vk::equals(type.get(), ranging.get());
}

// The header argument is neither used nor kept, nor are the packet bytes; the
// header's packet_len is not compared with anything and the fcs is not checked.
bool decode_packet(PyObject* self, PyObject* bytes, PyObject* callback) {
    if (!set_layer(self, names.uwb_header, kUWBHeader, bytes, names._UWB_HEADER_SLICE) ||
        !set_layer(self, names.uwb_params, kUWBParams, bytes, names._UWB_PARAMS_SLICE)) {
        return false;
    }
    Ref payload_range(vk::get_attr(self, names._UWB_PAYLOAD_SLICE));
    if (!payload_range) {
        return false;
    }
    Input payload;
    Ref holder;
    if (!select(bytes, payload_range.get(), &payload, &holder)) {
        return false;
    }
    const int ranging = is_ranging(self);
    if (ranging < 0) {
        return false;
    }
    const LayerKind payload_kind = ranging ? kUWBRangingMessage : kUWBRawMessage;
    Ref payload_class(layer_class(payload_kind));
    if (!payload_class ||
        !set_owned(self, names.uwb_payload,
                   build_layer(payload_kind, payload_class.get(), payload)) ||
        !set_layer(self, names.uwb_footer, kUWBFooter, bytes, names._UWB_FOOTER_SLICE)) {
        return false;
    }
    return vk::set_attr(self, names.callback_handle, callback) == 0;
}

// ---------------------------------------------------------------------------
// Entry points: argument binding, the body, a traceback entry on error
// ---------------------------------------------------------------------------

const char* const kLengthParams[] = {"self", "length"};
const vk::Signature kBasePacketSignature = {"__init__", kLengthParams, 2, 2};
const char* const kBytesParams[] = {"self", "bytes"};
const vk::Signature kLayerSignature = {"__init__", kBytesParams, 2, 2};
const char* const kPacketParams[] = {"self", "header", "bytes", "callback"};
const vk::Signature kPacketSignature = {"__init__", kPacketParams, 4, 3};

// Successful end of an __init__.
PyObject* none() {
    Py_RETURN_NONE;
}

using Decode = bool (*)(PyObject* self, const Input& in, bool fresh);

// The __init__(self, bytes) of a layer.
template <Decode decode>
PyObject* init_layer(const vk::Args& args) {
    PyObject* v[2];
    if (!vk::bind_args(args, kLayerSignature, v)) {
        return nullptr;
    }
    if (!decode(v[0], Input::whole(v[1]), args.fresh_instance)) {
        return nullptr;
    }
    return none();
}

PyObject* init_base_packet(const vk::Args& args) {
    PyObject* v[2];
    if (!vk::bind_args(args, kBasePacketSignature, v)) {
        return nullptr;
    }
    if (!set_length(v[0], v[1])) {
        return nullptr;
    }
    return none();
}

PyObject* base_packet_len(const vk::Args& args) {
    PyObject* self = vk::bind_one(args, "__len__");
    if (self == nullptr) {
        return nullptr;
    }
    return vk::get_attr(self, names._len);
}

PyObject* init_packet(const vk::Args& args) {
    PyObject* v[4];
    if (!vk::bind_args(args, kPacketSignature, v)) {
        return nullptr;
    }
    if (!decode_packet(v[0], v[2], v[3] != nullptr ? v[3] : Py_None)) {
        return nullptr;
    }
    return none();
}

PyObject* ranging_message_is_anchor(const vk::Args& args) {
    PyObject* self = vk::bind_one(args, "is_anchor");
    if (self == nullptr) {
        return nullptr;
    }
    return is_anchor(self);
}

// The property self.<layer>.<field>, read at each access.
template <const char* Name, PyObject* Names::*Layer, PyObject* Names::*Field>
PyObject* layer_field(const vk::Args& args) {
    PyObject* self = vk::bind_one(args, Name);
    if (self == nullptr) {
        return nullptr;
    }
    Ref part(vk::get_attr(self, names.*Layer));
    if (!part) {
        return nullptr;
    }
    return vk::get_attr(part.get(), names.*Field);
}

constexpr char kAddr[] = "addr";
constexpr char kReports[] = "reports";
constexpr char kMessageType[] = "message_type";

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

const vk::Operation kBasePacketInit = {"vk_packets.BasePacket.__init__", kSourceFile, __LINE__};
const vk::Operation kBasePacketLen = {"vk_packets.BasePacket.__len__", kSourceFile, __LINE__};
const vk::Operation kHeaderInit = {"vk_packets.Header.__init__", kSourceFile, __LINE__};
const vk::Operation kSubHeaderInit = {"vk_packets.SubHeader.__init__", kSourceFile, __LINE__};
const vk::Operation kIsAnchor = {"vk_packets.UWBRangingMessage.is_anchor", kSourceFile,
                                 __LINE__};
const vk::Operation kPacketInit = {"vk_packets.VKDWPacket.__init__", kSourceFile, __LINE__};
const vk::Operation kPacketAddr = {"vk_packets.VKDWPacket.addr", kSourceFile, __LINE__};
const vk::Operation kPacketReports = {"vk_packets.VKDWPacket.reports", kSourceFile, __LINE__};
const vk::Operation kPacketMessageType = {"vk_packets.VKDWPacket.message_type", kSourceFile,
                                          __LINE__};

template <const vk::Operation& Op, Decode decode>
constexpr vk::MethodImpl kLayerInit = vk::Entry<Op, init_layer<decode>>::call;

const vk::MethodDef BasePacket_methods[] = {
    {"__init__", vk::Entry<kBasePacketInit, init_base_packet>::call},
    {"__len__", vk::Entry<kBasePacketLen, base_packet_len>::call},
    {nullptr, nullptr},
};

const vk::MethodDef Header_methods[] = {
    {"__init__", kLayerInit<kHeaderInit, decode_header>},
    {nullptr, nullptr},
};

const vk::MethodDef SubHeader_methods[] = {
    {"__init__", kLayerInit<kSubHeaderInit, decode_sub_header>},
    {nullptr, nullptr},
};

const vk::MethodDef UWBHeader_methods[] = {
    {"__init__", kLayerInit<kUWBHeaderInit, decode_uwb_header>},
    {nullptr, nullptr},
};

const vk::MethodDef UWBParams_methods[] = {
    {"__init__", kLayerInit<kUWBParamsInit, decode_uwb_params>},
    {nullptr, nullptr},
};

const vk::MethodDef UWBRawMessage_methods[] = {
    {"__init__", kLayerInit<kUWBRawMessageInit, decode_raw_message>},
    {nullptr, nullptr},
};

const vk::MethodDef UWBRangingReport_methods[] = {
    {"__init__", kLayerInit<kUWBRangingReportInit, decode_ranging_report>},
    {nullptr, nullptr},
};

const vk::MethodDef UWBRangingMessage_methods[] = {
    {"__init__", kLayerInit<kUWBRangingMessageInit, decode_ranging_message>},
    {"is_anchor", vk::Entry<kIsAnchor, ranging_message_is_anchor>::call},
    {nullptr, nullptr},
};

const vk::MethodDef UWBFooter_methods[] = {
    {"__init__", kLayerInit<kUWBFooterInit, decode_footer>},
    {nullptr, nullptr},
};

const vk::MethodDef VKDWPacket_methods[] = {
    {"__init__", vk::Entry<kPacketInit, init_packet>::call},
    {nullptr, nullptr},
};

const vk::MethodDef VKDWPacket_properties[] = {
    {"addr", vk::Entry<kPacketAddr, layer_field<kAddr, &Names::uwb_header, &Names::src_addr>>::call},
    {"reports",
     vk::Entry<kPacketReports, layer_field<kReports, &Names::uwb_payload, &Names::reports>>::call},
    {"message_type",
     vk::Entry<kPacketMessageType,
               layer_field<kMessageType, &Names::uwb_params, &Names::type>>::call},
    {nullptr, nullptr},
};

// A class constant: an int, or the slice start:stop (start: for kToEnd).
struct Constant {
    const char* name;
    long value;  // the int, or the slice's start
    long stop;   // the slice's stop; kIntConstant for an int
};

constexpr long kIntConstant = 0x7fffffffL;
constexpr long kSliceToEnd = 0x7ffffffeL;

const Constant kHeaderConstants[] = {{"HEADER_LENGTH", 9, kIntConstant}};
const Constant kSubHeaderConstants[] = {{"SUB_HEADER_LENGTH", 10, kIntConstant}};
const Constant kUWBHeaderConstants[] = {{"UWB_HEADER_LENGTH", 9, kIntConstant}};
const Constant kUWBParamsConstants[] = {{"UWB_PARAMS_LENGTH", 9, kIntConstant}};
const Constant kReportConstants[] = {{"RANGING_REPORT_LENGTH", 10, kIntConstant}};
const Constant kMessageConstants[] = {
    {"RANGING_MESSAGE_HEADER_LENGTH", 19, kIntConstant},
    {"FLAG_ANCHOR", 1, kIntConstant},
};
const Constant kFooterConstants[] = {{"UWB_FOOTER_LENGTH", 2, kIntConstant}};
const Constant kPacketConstants[] = {
    {"_SUB_HEADER_SLICE", 9, 19},
    {"_UWB_HEADER_SLICE", 19, 28},
    {"_UWB_PARAMS_SLICE", 28, 37},
    {"_UWB_PAYLOAD_SLICE", 37, -2},
    {"_UWB_FOOTER_SLICE", -2, kSliceToEnd},
    {"_MESSAGE_TYPE_RANGING", 16, kIntConstant},
};

enum Base { kObject, kBasePacket };
constexpr int kNoLayer = -1;

// One class of the module, in the order the namespace is built.
struct ClassSpec {
    const char* name;
    Base base;
    const Constant* constants;
    int n_constants;
    const vk::MethodDef* methods;
    const vk::MethodDef* properties;
    int layer;  // its LayerKind when other layers build it, else kNoLayer
};

#define VK_CONSTANTS(table) table, static_cast<int>(sizeof(table) / sizeof(table[0]))

const ClassSpec kClasses[] = {
    {"BasePacket", kObject, nullptr, 0, BasePacket_methods, nullptr, kNoLayer},
    {"Header", kBasePacket, VK_CONSTANTS(kHeaderConstants), Header_methods, nullptr, kNoLayer},
    {"SubHeader", kBasePacket, VK_CONSTANTS(kSubHeaderConstants), SubHeader_methods, nullptr,
     kNoLayer},
    {"UWBHeader", kBasePacket, VK_CONSTANTS(kUWBHeaderConstants), UWBHeader_methods, nullptr,
     kUWBHeader},
    {"UWBParams", kBasePacket, VK_CONSTANTS(kUWBParamsConstants), UWBParams_methods, nullptr,
     kUWBParams},
    {"UWBRawMessage", kBasePacket, nullptr, 0, UWBRawMessage_methods, nullptr, kUWBRawMessage},
    {"UWBRangingReport", kBasePacket, VK_CONSTANTS(kReportConstants), UWBRangingReport_methods,
     nullptr, kUWBRangingReport},
    {"UWBRangingMessage", kObject, VK_CONSTANTS(kMessageConstants), UWBRangingMessage_methods,
     nullptr, kUWBRangingMessage},
    {"UWBFooter", kBasePacket, VK_CONSTANTS(kFooterConstants), UWBFooter_methods, nullptr,
     kUWBFooter},
    {"VKDWPacket", kObject, VK_CONSTANTS(kPacketConstants), VKDWPacket_methods,
     VKDWPacket_properties, kNoLayer},
};

#undef VK_CONSTANTS

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------

bool intern_names() {
    const vk::NameEntry entries[] = {
#define VK_NAME_ENTRY(field, text) {&names.field, text},
        VK_PACKET_NAMES(VK_NAME_ENTRY)
#undef VK_NAME_ENTRY
    };
    return vk::intern_names(entries);
}

// The value of a class constant, a new reference.
PyObject* constant_value(const Constant& constant) {
    if (constant.stop == kIntConstant) {
        return PyLong_FromLong(constant.value);
    }
    Ref start(PyLong_FromLong(constant.value));
    if (!start) {
        return nullptr;
    }
    Ref stop(constant.stop == kSliceToEnd ? Ref::borrow(Py_None) : Ref(PyLong_FromLong(constant.stop)));
    if (!stop) {
        return nullptr;
    }
    return PySlice_New(start.get(), stop.get(), nullptr);
}

// The class attributes of a class: {name: value, ...}.
PyObject* class_constants(const ClassSpec& spec) {
    Ref dict(PyDict_New());
    if (!dict) {
        return nullptr;
    }
    for (int k = 0; k < spec.n_constants; ++k) {
        Ref value(constant_value(spec.constants[k]));
        if (!value) {
            return nullptr;
        }
        if (PyDict_SetItemString(dict.get(), spec.constants[k].name, value.get()) < 0) {
            return nullptr;
        }
    }
    return dict.release();
}

// Creates the class of `spec` and binds it in the module; returns it borrowed
// (the module holds it).
PyObject* add_class(PyObject* module, const ClassSpec& spec, PyObject* base) {
    Ref attributes(class_constants(spec));
    if (!attributes) {
        return nullptr;
    }
    Ref bases(PyTuple_Pack(1, base));
    if (!bases) {
        return nullptr;
    }
    Ref cls(vk::make_class(module, spec.name, bases.get(), attributes.get(), spec.methods,
                           spec.properties));
    if (!cls) {
        return nullptr;
    }
    if (PyModule_AddObject(module, spec.name, cls.get()) < 0) {
        return nullptr;
    }
    return cls.release();  // PyModule_AddObject took the reference
}

// module.<name> = str(text).
bool add_text(PyObject* module, const char* name, const char* text) {
    Ref value(PyUnicode_FromString(text));
    if (!value) {
        return false;
    }
    if (PyModule_AddObject(module, name, value.get()) < 0) {
        return false;
    }
    value.release();  // PyModule_AddObject took it
    return true;
}

// Records a layer class as created, for runs_own_constructor().
// Both are kept for the life of the process: were the host to drop the class,
// no later object could take its address and pass for it.
bool remember(LayerKind kind, PyObject* cls) {
    PyObject* init;
    if (vk::find_item(reinterpret_cast<PyTypeObject*>(cls)->tp_dict, names.__init__, &init) < 0) {
        return false;
    }
    Py_INCREF(cls);
    created[kind].cls = cls;
    Py_XINCREF(init);
    created[kind].init = init;
    return true;
}

// Builds the namespace, in this order: TYPE_DW, TYPE_HB, then the classes of
// kClasses.
int build_module(PyObject* module) {
    if (!intern_names()) {
        return -1;
    }
    watch_namespaces();
    Ref from_bytes_ref(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyLong_Type),
                                              "from_bytes"));
    if (!from_bytes_ref) {
        return -1;
    }
    Ref no_args(PyTuple_New(0));
    if (!no_args) {
        return -1;
    }
    if (!add_text(module, "TYPE_DW", "DW")) {
        return -1;
    }
    if (!add_text(module, "TYPE_HB", "HB")) {
        return -1;
    }
    PyObject* base_packet = nullptr;
    for (const ClassSpec& spec : kClasses) {
        PyObject* base = spec.base == kBasePacket ? base_packet
                                                  : reinterpret_cast<PyObject*>(&PyBaseObject_Type);
        PyObject* cls = add_class(module, spec, base);
        if (cls == nullptr) {
            return -1;
        }
        if (base_packet == nullptr) {
            base_packet = cls;  // the first class, the base of the layers
        }
        if (spec.layer != kNoLayer && !remember(static_cast<LayerKind>(spec.layer), cls)) {
            return -1;
        }
    }
    from_bytes = from_bytes_ref.release();
    empty_tuple = no_args.release();
    globals = PyModule_GetDict(module);
    return 0;
}

constexpr char kModuleName[] = "vk_packets";

}  // namespace

VK_MODULE_INIT(vk_packets) {
    return vk::ModuleDefinition<kModuleName, build_module>::init();
}

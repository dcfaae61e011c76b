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

#include "vk_binding.hpp"

#include <cstring>
#include <initializer_list>
#include <utility>

namespace {

using vk::Ref;

constexpr const char* kSourceFile = "sources/vk_packets";

// ---------------------------------------------------------------------------
// Module state (process-wide: the module lives in one interpreter only)
// ---------------------------------------------------------------------------

vk::Lifecycle lifecycle = {"vk_packets"};

struct Names {
    PyObject* _len;
    PyObject* type;
    PyObject* packet_len;
    PyObject* scramble;
    PyObject* rssi;
    PyObject* ts[8];
    PyObject* src_addr;
    PyObject* message;
    PyObject* fcs;
    PyObject* flags;
    PyObject* addr;
    PyObject* ts_report;
    PyObject* dist;
    PyObject* cnt;
    PyObject* reports;
    PyObject* uwb_header;
    PyObject* uwb_params;
    PyObject* uwb_payload;
    PyObject* uwb_footer;
    PyObject* callback_handle;
    PyObject* HEADER_LENGTH;
    PyObject* SUB_HEADER_LENGTH;
    PyObject* UWB_HEADER_LENGTH;
    PyObject* UWB_PARAMS_LENGTH;
    PyObject* UWB_FOOTER_LENGTH;
    PyObject* RANGING_REPORT_LENGTH;
    PyObject* RANGING_MESSAGE_HEADER_LENGTH;
    PyObject* FLAG_ANCHOR;
    PyObject* _UWB_HEADER_SLICE;
    PyObject* _UWB_PARAMS_SLICE;
    PyObject* _UWB_PAYLOAD_SLICE;
    PyObject* _UWB_FOOTER_SLICE;
    PyObject* _MESSAGE_TYPE_RANGING;
    PyObject* TYPE_DW;
    PyObject* TYPE_HB;
    PyObject* UWBHeader;
    PyObject* UWBParams;
    PyObject* UWBRawMessage;
    PyObject* UWBRangingReport;
    PyObject* UWBRangingMessage;
    PyObject* UWBFooter;
    PyObject* decode;
    PyObject* ascii;
    PyObject* little;
    PyObject* magic;  // "@VK@"
};

Names names;
PyObject* globals = nullptr;     // the module namespace (borrowed; the module is kept)
PyObject* from_bytes = nullptr;  // int.from_bytes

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

// Clamps a half-open range [start, stop) to a sequence of `size` items with
// the host's slicing rules for a step of 1 (negative bounds count from the end).
void clamp_range(Py_ssize_t size, Py_ssize_t* start, Py_ssize_t* stop) {
    for (Py_ssize_t* bound : {start, stop}) {
        if (*bound < 0) {
            *bound += size;
            if (*bound < 0) {
                *bound = 0;
            }
        } else if (*bound > size) {
            *bound = size;
        }
    }
    if (*stop < *start) {
        *stop = *start;
    }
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

// bytes[start:stop], with stop == kToEnd for bytes[start:].
PyObject* sub_range(PyObject* bytes, Py_ssize_t start, Py_ssize_t stop) {
    const unsigned char* data;
    Py_ssize_t size;
    if (raw_view(bytes, &data, &size)) {
        clamp_range(size, &start, &stop);
        const char* first = reinterpret_cast<const char*>(data) + start;
        if (PyBytes_CheckExact(bytes)) {
            return PyBytes_FromStringAndSize(first, stop - start);
        }
        return PyByteArray_FromStringAndSize(first, stop - start);
    }
    Ref start_obj(PyLong_FromSsize_t(start));
    Ref stop_obj(stop == kToEnd ? Ref::borrow(Py_None) : Ref(PyLong_FromSsize_t(stop)));
    if (!start_obj || !stop_obj) {
        return nullptr;
    }
    return slice_object(bytes, start_obj.get(), stop_obj.get());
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
PyObject* unsigned_le_whole(PyObject* bytes) {
    const unsigned char* data;
    Py_ssize_t size;
    if (raw_view(bytes, &data, &size)) {
        return unsigned_le(data, size);
    }
    return PyObject_CallFunctionObjArgs(from_bytes, bytes, names.little, nullptr);
}

// int.from_bytes(bytes[start:stop], "little").
PyObject* unsigned_le_range(PyObject* bytes, Py_ssize_t start, Py_ssize_t stop) {
    const unsigned char* data;
    Py_ssize_t size;
    if (raw_view(bytes, &data, &size)) {
        clamp_range(size, &start, &stop);
        return unsigned_le(data + start, stop - start);
    }
    Ref part(sub_range(bytes, start, stop));
    if (!part) {
        return nullptr;
    }
    return PyObject_CallFunctionObjArgs(from_bytes, part.get(), names.little, nullptr);
}

// bytes[index]; an index beyond the end raises the input's own IndexError.
PyObject* byte_at(PyObject* bytes, Py_ssize_t index) {
    const unsigned char* data;
    Py_ssize_t size;
    if (raw_view(bytes, &data, &size) && index < size) {
        return PyLong_FromLong(data[index]);
    }
    Ref key(PyLong_FromSsize_t(index));
    if (!key) {
        return nullptr;
    }
    return PyObject_GetItem(bytes, key.get());
}

// bytes[start:stop].decode("ascii").
PyObject* ascii_range(PyObject* bytes, Py_ssize_t start, Py_ssize_t stop) {
    const unsigned char* data;
    Py_ssize_t size;
    if (raw_view(bytes, &data, &size)) {
        clamp_range(size, &start, &stop);
        return PyUnicode_DecodeASCII(reinterpret_cast<const char*>(data) + start, stop - start,
                                     "strict");
    }
    Ref part(sub_range(bytes, start, stop));
    if (!part) {
        return nullptr;
    }
    return PyObject_CallMethodObjArgs(part.get(), names.decode, names.ascii, nullptr);
}

// ---------------------------------------------------------------------------
// Decoding steps shared by the layers
// ---------------------------------------------------------------------------

// self.<name> = value, taking ownership of a new reference (nullptr: failed).
bool set_owned(PyObject* self, PyObject* name, PyObject* value) {
    if (value == nullptr) {
        return false;
    }
    const int status = PyObject_SetAttr(self, name, value);
    Py_DECREF(value);
    return status == 0;
}

// The body of BasePacket.__init__.
bool set_length(PyObject* self, PyObject* length) {
    return PyObject_SetAttr(self, names._len, length) == 0;
}

// BasePacket.__init__(self, self.<constant>).
bool set_length_from(PyObject* self, PyObject* constant) {
    return set_owned(self, names._len, PyObject_GetAttr(self, constant));
}

// len(bytes) == self.<constant>: 1, 0, or -1 with an exception.
int length_matches(PyObject* bytes, PyObject* self, PyObject* constant) {
    const Py_ssize_t size = PyObject_Size(bytes);
    if (size < 0) {
        return -1;
    }
    Ref expected(PyObject_GetAttr(self, constant));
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

// A length check: only while checks are enabled, AssertionError when it fails.
bool check_length(PyObject* bytes, PyObject* self, PyObject* constant) {
    if (!vk::checks_enabled()) {
        return true;
    }
    const int matches = length_matches(bytes, self, constant);
    if (matches < 0) {
        return false;
    }
    if (matches == 0) {
        vk::raise_assertion();
        return false;
    }
    return true;
}

// Calls the class currently bound to `name` in the module with one argument.
PyObject* construct(PyObject* name, PyObject* argument) {
    Ref cls(vk::lookup_global(globals, name));
    if (!cls) {
        return nullptr;
    }
    return PyObject_CallFunctionObjArgs(cls.get(), argument, nullptr);
}

// Successful end of an __init__.
PyObject* none() {
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// BasePacket
// ---------------------------------------------------------------------------

const char* const kLengthParams[] = {"self", "length"};
const vk::Signature kBasePacketInit = {"__init__", kLengthParams, 2, 2};

PyObject* base_packet_init(PyObject* args, PyObject* kwargs) {
    PyObject* v[2];
    if (!vk::bind_args(args, kwargs, kBasePacketInit, v)) {
        return nullptr;
    }
    if (!set_length(v[0], v[1])) {
        return nullptr;
    }
    return none();
}

PyObject* base_packet_len(PyObject* args, PyObject* kwargs) {
    PyObject* self = vk::bind_one(args, kwargs, "__len__");
    if (self == nullptr) {
        return nullptr;
    }
    return PyObject_GetAttr(self, names._len);
}

// ---------------------------------------------------------------------------
// Header
// ---------------------------------------------------------------------------

const char* const kBytesParams[] = {"self", "bytes"};
const vk::Signature kLayerInit = {"__init__", kBytesParams, 2, 2};

// bytes[0:4].decode("ascii") == "@VK@": 1, 0, or -1 with an exception.
int magic_matches(PyObject* bytes) {
    const unsigned char* data;
    Py_ssize_t size;
    if (raw_view(bytes, &data, &size) && size >= 4 && std::memcmp(data, "@VK@", 4) == 0) {
        return 1;
    }
    Ref magic(ascii_range(bytes, 0, 4));
    if (!magic) {
        return -1;
    }
    return vk::equals(magic.get(), names.magic);
}

// self.type == TYPE_DW or self.type == TYPE_HB: 1, 0, or -1 with an exception.
int type_is_known(PyObject* self) {
    for (PyObject* constant : {names.TYPE_DW, names.TYPE_HB}) {
        Ref type(PyObject_GetAttr(self, names.type));
        if (!type) {
            return -1;
        }
        Ref expected(vk::lookup_global(globals, constant));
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

PyObject* header_init(PyObject* args, PyObject* kwargs) {
    PyObject* v[2];
    if (!vk::bind_args(args, kwargs, kLayerInit, v)) {
        return nullptr;
    }
    PyObject* self = v[0];
    PyObject* bytes = v[1];
    if (!check_length(bytes, self, names.HEADER_LENGTH)) {
        return nullptr;
    }
    if (!set_length_from(self, names.HEADER_LENGTH)) {
        return nullptr;
    }
    // The magic is verified, not stored; its decoding belongs to the check.
    if (vk::checks_enabled()) {
        const int matches = magic_matches(bytes);
        if (matches < 0) {
            return nullptr;
        }
        if (matches == 0) {
            vk::raise_assertion();
            return nullptr;
        }
    }
    if (!set_owned(self, names.type, ascii_range(bytes, 4, 6))) {
        return nullptr;
    }
    if (vk::checks_enabled()) {
        const int known = type_is_known(self);
        if (known < 0) {
            return nullptr;
        }
        if (known == 0) {
            vk::raise_assertion();
            return nullptr;
        }
    }
    // Offset 8 is never read.
    if (!set_owned(self, names.packet_len, unsigned_le_range(bytes, 6, 8))) {
        return nullptr;
    }
    return none();
}

// ---------------------------------------------------------------------------
// SubHeader
// ---------------------------------------------------------------------------

PyObject* sub_header_init(PyObject* args, PyObject* kwargs) {
    PyObject* v[2];
    if (!vk::bind_args(args, kwargs, kLayerInit, v)) {
        return nullptr;
    }
    PyObject* self = v[0];
    PyObject* bytes = v[1];
    if (!check_length(bytes, self, names.SUB_HEADER_LENGTH)) {
        return nullptr;
    }
    if (!set_length_from(self, names.SUB_HEADER_LENGTH)) {
        return nullptr;
    }
    // One field per byte, in offset order, so a short input (checks skipped)
    // keeps the fields before the first missing byte.
    if (!set_owned(self, names.scramble, byte_at(bytes, 0)) ||
        !set_owned(self, names.rssi, byte_at(bytes, 1))) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < 8; ++i) {
        if (!set_owned(self, names.ts[i], byte_at(bytes, 2 + i))) {
            return nullptr;
        }
    }
    return none();
}

// ---------------------------------------------------------------------------
// UWB frame layers: UWBHeader, UWBParams, UWBRawMessage, UWBFooter
// ---------------------------------------------------------------------------

PyObject* uwb_header_init(PyObject* args, PyObject* kwargs) {
    PyObject* v[2];
    if (!vk::bind_args(args, kwargs, kLayerInit, v)) {
        return nullptr;
    }
    PyObject* self = v[0];
    PyObject* bytes = v[1];
    if (!check_length(bytes, self, names.UWB_HEADER_LENGTH)) {
        return nullptr;
    }
    if (!set_length_from(self, names.UWB_HEADER_LENGTH)) {
        return nullptr;
    }
    // Frame control, sequence number, PAN id and destination are not decoded.
    if (!set_owned(self, names.src_addr, unsigned_le_range(bytes, 7, kToEnd))) {
        return nullptr;
    }
    return none();
}

PyObject* uwb_params_init(PyObject* args, PyObject* kwargs) {
    PyObject* v[2];
    if (!vk::bind_args(args, kwargs, kLayerInit, v)) {
        return nullptr;
    }
    PyObject* self = v[0];
    PyObject* bytes = v[1];
    if (!check_length(bytes, self, names.UWB_PARAMS_LENGTH)) {
        return nullptr;
    }
    if (!set_length_from(self, names.UWB_PARAMS_LENGTH)) {
        return nullptr;
    }
    if (!set_owned(self, names.type, byte_at(bytes, 8))) {
        return nullptr;
    }
    return none();
}

PyObject* uwb_raw_message_init(PyObject* args, PyObject* kwargs) {
    PyObject* v[2];
    if (!vk::bind_args(args, kwargs, kLayerInit, v)) {
        return nullptr;
    }
    PyObject* self = v[0];
    PyObject* bytes = v[1];
    const Py_ssize_t size = PyObject_Size(bytes);
    if (size < 0) {
        return nullptr;
    }
    if (!set_owned(self, names._len, PyLong_FromSsize_t(size))) {
        return nullptr;
    }
    // The payload object itself, not a copy.
    if (PyObject_SetAttr(self, names.message, bytes) < 0) {
        return nullptr;
    }
    return none();
}

PyObject* uwb_footer_init(PyObject* args, PyObject* kwargs) {
    PyObject* v[2];
    if (!vk::bind_args(args, kwargs, kLayerInit, v)) {
        return nullptr;
    }
    PyObject* self = v[0];
    PyObject* bytes = v[1];
    if (!check_length(bytes, self, names.UWB_FOOTER_LENGTH)) {
        return nullptr;
    }
    if (!set_length_from(self, names.UWB_FOOTER_LENGTH)) {
        return nullptr;
    }
    // Decoded from the whole input; never verified.
    if (!set_owned(self, names.fcs, unsigned_le_whole(bytes))) {
        return nullptr;
    }
    return none();
}

// ---------------------------------------------------------------------------
// Ranging reports and the ranging message
// ---------------------------------------------------------------------------

PyObject* ranging_report_init(PyObject* args, PyObject* kwargs) {
    PyObject* v[2];
    if (!vk::bind_args(args, kwargs, kLayerInit, v)) {
        return nullptr;
    }
    PyObject* self = v[0];
    PyObject* bytes = v[1];
    if (!check_length(bytes, self, names.RANGING_REPORT_LENGTH)) {
        return nullptr;
    }
    if (!set_length_from(self, names.RANGING_REPORT_LENGTH)) {
        return nullptr;
    }
    if (!set_owned(self, names.flags, byte_at(bytes, 0)) ||
        !set_owned(self, names.addr, unsigned_le_range(bytes, 1, 3)) ||
        !set_owned(self, names.ts_report, unsigned_le_range(bytes, 3, 8)) ||
        !set_owned(self, names.dist, unsigned_le_range(bytes, 8, kToEnd))) {
        return nullptr;
    }
    return none();
}

// bytes[start:stop] for bounds that are host objects.
PyObject* slice_between(PyObject* bytes, PyObject* start, PyObject* stop) {
    if (PyLong_CheckExact(start) && PyLong_CheckExact(stop)) {
        const Py_ssize_t first = PyLong_AsSsize_t(start);
        const Py_ssize_t last = PyLong_AsSsize_t(stop);
        if (!PyErr_Occurred()) {
            return sub_range(bytes, first, last);
        }
        PyErr_Clear();  // beyond the index range: let the host slice it
    }
    return slice_object(bytes, start, stop);
}

// The report count as a list length ([None] * cnt, range(cnt)).
bool report_count(PyObject* cnt, Py_ssize_t* count) {
    *count = PyNumber_AsSsize_t(cnt, PyExc_OverflowError);
    if (*count == -1 && PyErr_Occurred()) {
        return false;
    }
    if (*count < 0) {
        *count = 0;
    }
    return true;
}

// One report: stop = start + UWBRangingReport.RANGING_REPORT_LENGTH, then
// UWBRangingReport(bytes[start:stop]), the class looked up each time.
PyObject* next_report(PyObject* bytes, Ref* start) {
    Ref stop;
    {
        Ref cls(vk::lookup_global(globals, names.UWBRangingReport));
        if (!cls) {
            return nullptr;
        }
        Ref length(PyObject_GetAttr(cls.get(), names.RANGING_REPORT_LENGTH));
        if (!length) {
            return nullptr;
        }
        stop = Ref(PyNumber_Add(start->get(), length.get()));
        if (!stop) {
            return nullptr;
        }
    }
    Ref cls(vk::lookup_global(globals, names.UWBRangingReport));
    if (!cls) {
        return nullptr;
    }
    Ref part(slice_between(bytes, start->get(), stop.get()));
    if (!part) {
        return nullptr;
    }
    PyObject* report = PyObject_CallFunctionObjArgs(cls.get(), part.get(), nullptr);
    *start = std::move(stop);
    return report;
}

PyObject* ranging_message_init(PyObject* args, PyObject* kwargs) {
    PyObject* v[2];
    if (!vk::bind_args(args, kwargs, kLayerInit, v)) {
        return nullptr;
    }
    PyObject* self = v[0];
    PyObject* bytes = v[1];
    Ref cnt(byte_at(bytes, 18));
    if (!cnt || PyObject_SetAttr(self, names.cnt, cnt.get()) < 0) {
        return nullptr;
    }
    Py_ssize_t count;
    if (!report_count(cnt.get(), &count)) {
        return nullptr;
    }
    Ref reports(PyList_New(count));
    if (!reports) {
        return nullptr;
    }
    for (Py_ssize_t k = 0; k < count; ++k) {
        Py_INCREF(Py_None);
        PyList_SET_ITEM(reports.get(), k, Py_None);
    }
    if (PyObject_SetAttr(self, names.reports, reports.get()) < 0) {
        return nullptr;
    }
    Ref start(PyObject_GetAttr(self, names.RANGING_MESSAGE_HEADER_LENGTH));
    if (!start) {
        return nullptr;
    }
    // No check of its own: a report that runs past the end gets fewer bytes
    // and its own length check decides; bytes after the last report are ignored.
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyObject* report = next_report(bytes, &start);
        if (report == nullptr || PyList_SetItem(reports.get(), k, report) < 0) {
            return nullptr;
        }
    }
    return none();
}

// self.flags & self.FLAG_ANCHOR == self.FLAG_ANCHOR.  Nothing in the message
// header is known to carry the flags, so the constructor does not set `flags`:
// a host that knows where they come from sets the attribute itself.
PyObject* ranging_message_is_anchor(PyObject* args, PyObject* kwargs) {
    PyObject* self = vk::bind_one(args, kwargs, "is_anchor");
    if (self == nullptr) {
        return nullptr;
    }
    Ref flags(PyObject_GetAttr(self, names.flags));
    if (!flags) {
        return nullptr;
    }
    Ref mask(PyObject_GetAttr(self, names.FLAG_ANCHOR));
    if (!mask) {
        return nullptr;
    }
    Ref masked(PyNumber_And(flags.get(), mask.get()));
    if (!masked) {
        return nullptr;
    }
    Ref expected(PyObject_GetAttr(self, names.FLAG_ANCHOR));
    if (!expected) {
        return nullptr;
    }
    return PyObject_RichCompare(masked.get(), expected.get(), Py_EQ);
}

// ---------------------------------------------------------------------------
// VKDWPacket
// ---------------------------------------------------------------------------

const char* const kPacketParams[] = {"self", "header", "bytes", "callback"};
const vk::Signature kPacketInit = {"__init__", kPacketParams, 4, 3};

// self.<attribute> = <cls>(bytes[self.<slice>]).
bool set_layer(PyObject* self, PyObject* attribute, PyObject* cls_name, PyObject* bytes,
               PyObject* slice_name) {
    Ref cls(vk::lookup_global(globals, cls_name));
    if (!cls) {
        return false;
    }
    Ref range(PyObject_GetAttr(self, slice_name));
    if (!range) {
        return false;
    }
    Ref part(PyObject_GetItem(bytes, range.get()));
    if (!part) {
        return false;
    }
    return set_owned(self, attribute, PyObject_CallFunctionObjArgs(cls.get(), part.get(), nullptr));
}

// self.uwb_params.type == self._MESSAGE_TYPE_RANGING: 1, 0, or -1.
int is_ranging(PyObject* self) {
    Ref params(PyObject_GetAttr(self, names.uwb_params));
    if (!params) {
        return -1;
    }
    Ref type(PyObject_GetAttr(params.get(), names.type));
    if (!type) {
        return -1;
    }
    Ref ranging(PyObject_GetAttr(self, names._MESSAGE_TYPE_RANGING));
    if (!ranging) {
        return -1;
    }
    return vk::equals(type.get(), ranging.get());
}

// The header argument is neither used nor kept, nor are the packet bytes; the
// header's packet_len is not compared with anything and the fcs is not checked.
PyObject* packet_init(PyObject* args, PyObject* kwargs) {
    PyObject* v[4];
    if (!vk::bind_args(args, kwargs, kPacketInit, v)) {
        return nullptr;
    }
    PyObject* self = v[0];
    PyObject* bytes = v[2];
    PyObject* callback = v[3] != nullptr ? v[3] : Py_None;
    if (!set_layer(self, names.uwb_header, names.UWBHeader, bytes, names._UWB_HEADER_SLICE) ||
        !set_layer(self, names.uwb_params, names.UWBParams, bytes, names._UWB_PARAMS_SLICE)) {
        return nullptr;
    }
    Ref payload_range(PyObject_GetAttr(self, names._UWB_PAYLOAD_SLICE));
    if (!payload_range) {
        return nullptr;
    }
    Ref payload(PyObject_GetItem(bytes, payload_range.get()));
    if (!payload) {
        return nullptr;
    }
    const int ranging = is_ranging(self);
    if (ranging < 0) {
        return nullptr;
    }
    PyObject* payload_class = ranging ? names.UWBRangingMessage : names.UWBRawMessage;
    if (!set_owned(self, names.uwb_payload, construct(payload_class, payload.get())) ||
        !set_layer(self, names.uwb_footer, names.UWBFooter, bytes, names._UWB_FOOTER_SLICE)) {
        return nullptr;
    }
    if (PyObject_SetAttr(self, names.callback_handle, callback) < 0) {
        return nullptr;
    }
    return none();
}

// self.<layer>.<field>, read at each access.
PyObject* layer_field(PyObject* args, PyObject* kwargs, const char* name, PyObject* layer,
                      PyObject* field) {
    PyObject* self = vk::bind_one(args, kwargs, name);
    if (self == nullptr) {
        return nullptr;
    }
    Ref part(PyObject_GetAttr(self, layer));
    if (!part) {
        return nullptr;
    }
    return PyObject_GetAttr(part.get(), field);
}

// ---------------------------------------------------------------------------
// Entry points: each adds its traceback entry on the way out of an error
// ---------------------------------------------------------------------------

#define VK_ENTRY(entry, body, qualname)                                      \
    PyObject* entry(PyObject*, PyObject* args, PyObject* kwargs) {           \
        static const vk::Operation op = {qualname, kSourceFile, __LINE__};   \
        return vk::traced(body, op);                                         \
    }

VK_ENTRY(BasePacket_init, base_packet_init(args, kwargs), "vk_packets.BasePacket.__init__")
VK_ENTRY(BasePacket_len, base_packet_len(args, kwargs), "vk_packets.BasePacket.__len__")
VK_ENTRY(Header_init, header_init(args, kwargs), "vk_packets.Header.__init__")
VK_ENTRY(SubHeader_init, sub_header_init(args, kwargs), "vk_packets.SubHeader.__init__")
VK_ENTRY(UWBHeader_init, uwb_header_init(args, kwargs), "vk_packets.UWBHeader.__init__")
VK_ENTRY(UWBParams_init, uwb_params_init(args, kwargs), "vk_packets.UWBParams.__init__")
VK_ENTRY(UWBRawMessage_init, uwb_raw_message_init(args, kwargs),
         "vk_packets.UWBRawMessage.__init__")
VK_ENTRY(UWBRangingReport_init, ranging_report_init(args, kwargs),
         "vk_packets.UWBRangingReport.__init__")
VK_ENTRY(UWBRangingMessage_init, ranging_message_init(args, kwargs),
         "vk_packets.UWBRangingMessage.__init__")
VK_ENTRY(UWBRangingMessage_is_anchor, ranging_message_is_anchor(args, kwargs),
         "vk_packets.UWBRangingMessage.is_anchor")
VK_ENTRY(UWBFooter_init, uwb_footer_init(args, kwargs), "vk_packets.UWBFooter.__init__")
VK_ENTRY(VKDWPacket_init, packet_init(args, kwargs), "vk_packets.VKDWPacket.__init__")
VK_ENTRY(VKDWPacket_addr,
         layer_field(args, kwargs, "addr", names.uwb_header, names.src_addr),
         "vk_packets.VKDWPacket.addr")
VK_ENTRY(VKDWPacket_reports,
         layer_field(args, kwargs, "reports", names.uwb_payload, names.reports),
         "vk_packets.VKDWPacket.reports")
VK_ENTRY(VKDWPacket_message_type,
         layer_field(args, kwargs, "message_type", names.uwb_params, names.type),
         "vk_packets.VKDWPacket.message_type")

#undef VK_ENTRY

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

PyMethodDef BasePacket_methods[] = {
    {"__init__", VK_METHOD(BasePacket_init), kArgs, nullptr},
    {"__len__", VK_METHOD(BasePacket_len), kArgs, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef Header_methods[] = {
    {"__init__", VK_METHOD(Header_init), kArgs, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef SubHeader_methods[] = {
    {"__init__", VK_METHOD(SubHeader_init), kArgs, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef UWBHeader_methods[] = {
    {"__init__", VK_METHOD(UWBHeader_init), kArgs, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef UWBParams_methods[] = {
    {"__init__", VK_METHOD(UWBParams_init), kArgs, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef UWBRawMessage_methods[] = {
    {"__init__", VK_METHOD(UWBRawMessage_init), kArgs, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef UWBRangingReport_methods[] = {
    {"__init__", VK_METHOD(UWBRangingReport_init), kArgs, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef UWBRangingMessage_methods[] = {
    {"__init__", VK_METHOD(UWBRangingMessage_init), kArgs, nullptr},
    {"is_anchor", VK_METHOD(UWBRangingMessage_is_anchor), kArgs, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef UWBFooter_methods[] = {
    {"__init__", VK_METHOD(UWBFooter_init), kArgs, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef VKDWPacket_methods[] = {
    {"__init__", VK_METHOD(VKDWPacket_init), kArgs, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef VKDWPacket_properties[] = {
    {"addr", VK_METHOD(VKDWPacket_addr), kArgs, nullptr},
    {"reports", VK_METHOD(VKDWPacket_reports), kArgs, nullptr},
    {"message_type", VK_METHOD(VKDWPacket_message_type), kArgs, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------

bool intern_names() {
    struct Entry {
        PyObject** slot;
        const char* text;
    };
    const Entry entries[] = {
        {&names._len, "_len"},
        {&names.type, "type"},
        {&names.packet_len, "packet_len"},
        {&names.scramble, "scramble"},
        {&names.rssi, "rssi"},
        {&names.ts[0], "ts1"},
        {&names.ts[1], "ts2"},
        {&names.ts[2], "ts3"},
        {&names.ts[3], "ts4"},
        {&names.ts[4], "ts5"},
        {&names.ts[5], "ts6"},
        {&names.ts[6], "ts7"},
        {&names.ts[7], "ts8"},
        {&names.src_addr, "src_addr"},
        {&names.message, "message"},
        {&names.fcs, "fcs"},
        {&names.flags, "flags"},
        {&names.addr, "addr"},
        {&names.ts_report, "ts"},
        {&names.dist, "dist"},
        {&names.cnt, "cnt"},
        {&names.reports, "reports"},
        {&names.uwb_header, "uwb_header"},
        {&names.uwb_params, "uwb_params"},
        {&names.uwb_payload, "uwb_payload"},
        {&names.uwb_footer, "uwb_footer"},
        {&names.callback_handle, "callback_handle"},
        {&names.HEADER_LENGTH, "HEADER_LENGTH"},
        {&names.SUB_HEADER_LENGTH, "SUB_HEADER_LENGTH"},
        {&names.UWB_HEADER_LENGTH, "UWB_HEADER_LENGTH"},
        {&names.UWB_PARAMS_LENGTH, "UWB_PARAMS_LENGTH"},
        {&names.UWB_FOOTER_LENGTH, "UWB_FOOTER_LENGTH"},
        {&names.RANGING_REPORT_LENGTH, "RANGING_REPORT_LENGTH"},
        {&names.RANGING_MESSAGE_HEADER_LENGTH, "RANGING_MESSAGE_HEADER_LENGTH"},
        {&names.FLAG_ANCHOR, "FLAG_ANCHOR"},
        {&names._UWB_HEADER_SLICE, "_UWB_HEADER_SLICE"},
        {&names._UWB_PARAMS_SLICE, "_UWB_PARAMS_SLICE"},
        {&names._UWB_PAYLOAD_SLICE, "_UWB_PAYLOAD_SLICE"},
        {&names._UWB_FOOTER_SLICE, "_UWB_FOOTER_SLICE"},
        {&names._MESSAGE_TYPE_RANGING, "_MESSAGE_TYPE_RANGING"},
        {&names.TYPE_DW, "TYPE_DW"},
        {&names.TYPE_HB, "TYPE_HB"},
        {&names.UWBHeader, "UWBHeader"},
        {&names.UWBParams, "UWBParams"},
        {&names.UWBRawMessage, "UWBRawMessage"},
        {&names.UWBRangingReport, "UWBRangingReport"},
        {&names.UWBRangingMessage, "UWBRangingMessage"},
        {&names.UWBFooter, "UWBFooter"},
        {&names.decode, "decode"},
        {&names.ascii, "ascii"},
        {&names.little, "little"},
        {&names.magic, "@VK@"},
    };
    for (const Entry& entry : entries) {
        *entry.slot = vk::intern(entry.text);
        if (*entry.slot == nullptr) {
            return false;
        }
    }
    return true;
}

// module.<name> = value, taking ownership of a new reference.
bool add(PyObject* module, const char* name, PyObject* value) {
    if (value == nullptr) {
        return false;
    }
    if (PyModule_AddObject(module, name, value) < 0) {
        Py_DECREF(value);
        return false;
    }
    return true;
}

// A dict of class constants: {name: value, ...}, values as new references.
PyObject* constants(std::initializer_list<std::pair<const char*, PyObject*>> items) {
    Ref dict(PyDict_New());
    bool ok = static_cast<bool>(dict);
    for (const auto& item : items) {
        Ref value(item.second);
        ok = ok && value && PyDict_SetItemString(dict.get(), item.first, value.get()) == 0;
    }
    return ok ? dict.release() : nullptr;
}

PyObject* slice_constant(long start, PyObject* stop) {
    Ref first(PyLong_FromLong(start));
    Ref last(stop);
    if (!first || !last) {
        return nullptr;
    }
    return PySlice_New(first.get(), last.get(), nullptr);
}

PyObject* none_ref() {
    Py_INCREF(Py_None);
    return Py_None;
}

// Creates a class and binds it in the module; returns it borrowed.
PyObject* add_class(PyObject* module, const char* name, PyObject* base, PyObject* attrs,
                    PyMethodDef* methods, PyMethodDef* props = nullptr) {
    Ref attributes(attrs);
    if (attrs == nullptr && PyErr_Occurred()) {
        return nullptr;
    }
    Ref bases(PyTuple_Pack(1, base));
    if (!bases) {
        return nullptr;
    }
    PyObject* cls = vk::make_class(module, name, bases.get(), attributes.get(), methods, props);
    if (!add(module, name, cls)) {
        return nullptr;
    }
    return cls;
}

// Builds the namespace, in this order: TYPE_DW, TYPE_HB, BasePacket, Header,
// SubHeader, UWBHeader, UWBParams, UWBRawMessage, UWBRangingReport,
// UWBRangingMessage, UWBFooter, VKDWPacket.
int build_module(PyObject* module) {
    if (!intern_names()) {
        return -1;
    }
    Ref from_bytes_ref(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyLong_Type),
                                              "from_bytes"));
    if (!from_bytes_ref) {
        return -1;
    }
    PyObject* object = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
    if (!add(module, "TYPE_DW", PyUnicode_FromString("DW")) ||
        !add(module, "TYPE_HB", PyUnicode_FromString("HB"))) {
        return -1;
    }
    PyObject* base = add_class(module, "BasePacket", object, nullptr, BasePacket_methods);
    if (base == nullptr ||
        !add_class(module, "Header", base, constants({{"HEADER_LENGTH", PyLong_FromLong(9)}}),
                   Header_methods) ||
        !add_class(module, "SubHeader", base,
                   constants({{"SUB_HEADER_LENGTH", PyLong_FromLong(10)}}), SubHeader_methods) ||
        !add_class(module, "UWBHeader", base,
                   constants({{"UWB_HEADER_LENGTH", PyLong_FromLong(9)}}), UWBHeader_methods) ||
        !add_class(module, "UWBParams", base,
                   constants({{"UWB_PARAMS_LENGTH", PyLong_FromLong(9)}}), UWBParams_methods) ||
        !add_class(module, "UWBRawMessage", base, nullptr, UWBRawMessage_methods) ||
        !add_class(module, "UWBRangingReport", base,
                   constants({{"RANGING_REPORT_LENGTH", PyLong_FromLong(10)}}),
                   UWBRangingReport_methods) ||
        !add_class(module, "UWBRangingMessage", object,
                   constants({{"RANGING_MESSAGE_HEADER_LENGTH", PyLong_FromLong(19)},
                              {"FLAG_ANCHOR", PyLong_FromLong(1)}}),
                   UWBRangingMessage_methods) ||
        !add_class(module, "UWBFooter", base,
                   constants({{"UWB_FOOTER_LENGTH", PyLong_FromLong(2)}}), UWBFooter_methods) ||
        !add_class(module, "VKDWPacket", object,
                   constants({{"_SUB_HEADER_SLICE", slice_constant(9, PyLong_FromLong(19))},
                              {"_UWB_HEADER_SLICE", slice_constant(19, PyLong_FromLong(28))},
                              {"_UWB_PARAMS_SLICE", slice_constant(28, PyLong_FromLong(37))},
                              {"_UWB_PAYLOAD_SLICE", slice_constant(37, PyLong_FromLong(-2))},
                              {"_UWB_FOOTER_SLICE", slice_constant(-2, none_ref())},
                              {"_MESSAGE_TYPE_RANGING", PyLong_FromLong(16)}}),
                   VKDWPacket_methods, VKDWPacket_properties)) {
        return -1;
    }
    from_bytes = from_bytes_ref.release();
    globals = PyModule_GetDict(module);
    return 0;
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    return vk::lifecycle_create(lifecycle, spec);
}

int module_exec(PyObject* module) {
    return vk::lifecycle_exec(lifecycle, module, build_module);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vk_packets",  // m_name
    nullptr,       // m_doc
    0,             // m_size: the state is process-wide
    nullptr,       // m_methods
    module_slots,  // m_slots
    nullptr,       // m_traverse
    nullptr,       // m_clear
    nullptr,       // m_free
};

}  // namespace

PyMODINIT_FUNC PyInit_vk_packets(void) {
    return PyModuleDef_Init(&module_def);
}

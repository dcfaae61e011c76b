"""Changes the host makes to the module's own classes and names, and inputs of every kind.

The native module takes shortcuts when it builds the layers of a packet, when the host calls
one of its classes, when it reads a class constant and when it reads exact bytes.  None of them
may be visible: whatever the host changed, the outcome has to be the one plain Python code
gives.  Every case here applies one change to the native module and the same change to the
pure-Python peer (through monkeypatch, so it is undone afterwards), makes the same calls on
both and compares what came out: the attributes of the objects built, or the exception with
its message and the attributes the half-built instance had, together with a log of whatever
the host's own code saw.
"""

import builtins
import importlib
import os
import subprocess
import sys
from xml.etree import ElementTree

import pytest
from hypothesis import given
from hypothesis import strategies as st

import vk_packets

from packet_builder import REPORTS, device_packet, header_bytes, ranging_packet
from support import REPO_DIR, subprocess_env
from test_properties import damaged, valid_packets

pure = importlib.import_module("pure_vk_packets")


def snapshot():
    """The namespaces of both modules and of their classes, and the builtins."""
    state = {"builtins": dict(vars(builtins))}
    for module in (vk_packets, pure):
        state[module.__name__] = dict(vars(module))
        for name, obj in vars(module).items():
            if isinstance(obj, type):
                # copyreg caches __slotnames__ on a class the first time one is copied.
                state[module.__name__ + "." + name] = {
                    attr: item for attr, item in vars(obj).items() if attr != "__slotnames__"}
    return state


BEFORE = snapshot()
# The classes as the modules made them, whatever the module names are bound to later.
CLASSES = {module.__name__: {name: obj for name, obj in vars(module).items()
                             if isinstance(obj, type)}
           for module in (vk_packets, pure)}

# Four spare bytes after the reports, so that a stride of 12 still finds whole reports.
PACKET = ranging_packet(REPORTS, src_addr=0x0A0B, fcs=0xBEEF, trailing=b"\x01\x02\x03\x04")
SHORT_REPORT_PACKET = ranging_packet(REPORTS, cnt=3)[:-4] + ranging_packet([])[-2:]
RAW_PACKET = device_packet(0x11, b"opaque payload")
PAYLOAD = PACKET[37:-2]
HEADER = header_bytes(b"HB", 0x0102)


class Sentinel(object):
    """What a replacement factory returns instead of a layer."""

    def __repr__(self):
        return "SENTINEL"


SENTINEL = Sentinel()


# ---------------------------------------------------------------------------------------------
# Cases that override a __new__ run in child interpreters
#
# CPython cannot take back a __new__ assigned to a class whose __init__ takes arguments: once
# the assignment is undone, the class still creates its instances through the __new__ slot,
# and object.__new__ then refuses the arguments.  The cases named "... __new__ overridden ..."
# therefore run in a child interpreter, one child for each class whose __new__ they override,
# and report here what they gave there.

CHILD_CLASS = os.environ.get("VK_HOST_CHANGES_CLASS")
OVERRIDES_NEW = "__new__ overridden"


def run_override_cases(cls_name, report):
    """{case name: None when it passed, else its failure} of the cases for the class."""
    env = subprocess_env()
    env["VK_HOST_CHANGES_CLASS"] = cls_name
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-k", "overridden",
         "--junitxml", report, os.path.abspath(__file__)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True, env=env,
        cwd=REPO_DIR, timeout=600)
    if not os.path.exists(report):
        raise RuntimeError("the child for %s did not run:\n%s" % (cls_name, proc.stdout))
    failures = {}
    for testcase in ElementTree.parse(report).getroot().iter("testcase"):
        if testcase.find("skipped") is not None:
            continue  # a case for another class
        problems = [child for child in testcase if child.tag in ("failure", "error")]
        failures[testcase.get("name")] = "\n".join(
            "%s: %s\n%s" % (p.tag, p.get("message"), p.text or "") for p in problems) or None
    return failures


@pytest.fixture(scope="session")
def child_failures(tmp_path_factory):
    runs = {}

    def failures_for(cls_name):
        if cls_name not in runs:
            report = str(tmp_path_factory.mktemp("host_changes") / (cls_name + ".xml"))
            runs[cls_name] = run_override_cases(cls_name, report)
        return runs[cls_name]
    return failures_for


def ran_in_child(request, cls_name):
    """True when the current case overrides the class's __new__ and has run in its child."""
    name = request.node.name
    if OVERRIDES_NEW not in name:
        return False
    if CHILD_CLASS is not None:
        if CHILD_CLASS != cls_name:
            pytest.skip("runs in the child for " + cls_name)
        return False
    failures = request.getfixturevalue("child_failures")(cls_name)
    if name not in failures:
        pytest.fail("%s did not run in the child interpreter" % name, pytrace=False)
    if failures[name] is not None:
        pytest.fail("in the child interpreter:\n" + failures[name], pytrace=False)
    return True


# ---------------------------------------------------------------------------------------------
# Outcomes, comparable across the two modules

def attributes(obj):
    # Read the dictionary directly: a host __getattribute__ must not see the comparison.
    try:
        return object.__getattribute__(obj, "__dict__")
    except AttributeError:
        return None


def describe(value):
    """A module-independent picture of a value: types by name, objects by their attributes.

    Only the exact type is consulted, so that a host __getattribute__ sees nothing of this."""
    kind = type(value)
    if value is SENTINEL:
        return "sentinel"
    if value is None:
        return ("NoneType", None)
    for plain in (bool, int, float, str):
        if issubclass(kind, plain):
            # A plain copy: a subclass may log its comparisons.
            return (kind.__name__, plain(value))
    if issubclass(kind, (bytes, bytearray, memoryview)):
        return (kind.__name__, bytes(value))
    if issubclass(kind, (list, tuple)):
        return (kind.__name__, [describe(item) for item in value])
    if issubclass(kind, slice):
        return (kind.__name__, repr(value))
    state = attributes(value)
    if state is None or issubclass(kind, type):
        return (kind.__name__,)
    return (kind.__name__, [(name, describe(item)) for name, item in state.items()])


def failure_outcome(exc, messages):
    return ("raised", type(exc).__name__, str(exc) if messages else None)


def construction(module, target, make_args, messages=True):
    """Build module.<target> from fresh arguments twice: by calling the class, and as
    __new__ then __init__ so the attributes of a half-built instance can be seen."""
    cls = CLASSES[module.__name__][target]
    args = make_args()
    try:
        called = ("built", describe(cls(*args)))
    except Exception as exc:
        called = failure_outcome(exc, messages)
    obj = cls.__new__(cls)
    args = make_args()
    try:
        obj.__init__(*args)
        staged = ("built", describe(obj))
    except Exception as exc:
        staged = failure_outcome(exc, messages) + (describe(obj),)
    return called, staged


def compare(change, calls, messages=True):
    """Apply `change` to both modules, make every call on both and compare the outcomes."""
    with pytest.MonkeyPatch.context() as mp:
        results = []
        for module in (vk_packets, pure):
            log = []
            change(module, mp, log)
            outcomes = {label: construction(module, target, make_args, messages)
                        for label, target, make_args in calls}
            results.append((outcomes, log))
    (native, native_log), (peer, peer_log) = results
    for label in native:
        assert native[label] == peer[label], label
    assert native_log == peer_log


# ---------------------------------------------------------------------------------------------
# Host changes: each is apply(module, monkeypatch, log), applied to one module at a time

def combined(*changes):
    def apply(module, mp, log):
        for change in changes:
            change(module, mp, log)
    return apply


def setting(cls_name, attr, make):
    """cls.<attr> = make(module, log) on the module's own class."""
    def apply(module, mp, log):
        mp.setattr(getattr(module, cls_name), attr, make(module, log), raising=False)
    return apply


def deleting(cls_name, attr):
    def apply(module, mp, log):
        mp.delattr(getattr(module, cls_name), attr)
    return apply


def rebinding(name, make):
    """The module name bound to make(module, log)."""
    def apply(module, mp, log):
        mp.setattr(module, name, make(module, log))
    return apply


def unbinding(name):
    def apply(module, mp, log):
        mp.delattr(module, name)
    return apply


def value(constant):
    return lambda module, log: constant


class CountedConstant(object):
    """A class constant that logs every read, through the class or through an instance."""

    def __init__(self, log, name, constant):
        self.log, self.name, self.constant = log, name, constant

    def __get__(self, obj, owner):
        self.log.append(("get", self.name, None if obj is None else type(obj).__name__,
                         owner.__name__))
        return self.constant


class StoredConstant(CountedConstant):
    """The same as a data descriptor, which comes before the instance dictionary."""

    def __set__(self, obj, new):
        self.log.append(("set", self.name, type(obj).__name__, describe(new)))


def counted(name, constant, kind=CountedConstant):
    return lambda module, log: kind(log, name, constant)


def loud_int(constant):
    """An integer subclass as the constant, logging the comparisons made with it."""
    def make(module, log):
        def __eq__(self, other):
            log.append(("eq", describe(other)))
            return int(self) == other
        return type("LoudInt", (int,), {"__eq__": __eq__, "__hash__": int.__hash__})(constant)
    return make


def logged_property(name, getter=None):
    """A property under a field name; the value lives under "_host_<name>"."""
    def make(module, log):
        def get(self):
            log.append(("get", name, type(self).__name__))
            stored = vars(self)["_host_" + name]
            return stored if getter is None else getter(stored)

        def put(self, new):
            log.append(("set", name, type(self).__name__, describe(new)))
            vars(self)["_host_" + name] = new

        return property(get, put)
    return make


def length_property(constant):
    def make(module, log):
        def get(self):
            log.append(("property", type(self).__name__))
            return constant
        return property(get)
    return make


def recorded_init(cls_name, returns=None):
    """__init__ replaced by a Python function that logs and then runs the original."""
    def make(module, log):
        original = getattr(module, cls_name).__init__

        def __init__(self, *args, **kwargs):
            log.append(("init", type(self).__name__, describe(args), sorted(kwargs)))
            original(self, *args, **kwargs)
            return returns
        return __init__
    return make


def recorded_new(module, log):
    def __new__(cls, *args, **kwargs):
        log.append(("new", cls.__name__, describe(args)))
        return object.__new__(cls)
    return staticmethod(__new__)


def init_of(cls_name):
    return lambda module, log: vars(getattr(module, cls_name))["__init__"]


def recorded_setattr(module, log):
    def __setattr__(self, name, new):
        log.append(("setattr", type(self).__name__, name, describe(new)))
        object.__setattr__(self, name, new)
    return __setattr__


def recorded_getattribute(module, log):
    def __getattribute__(self, name):
        log.append(("getattribute", type(self).__name__, name))
        return object.__getattribute__(self, name)
    return __getattribute__


def fallback_getattr(constant):
    def make(module, log):
        def __getattr__(self, name):
            log.append(("getattr", type(self).__name__, name))
            if name.endswith("_LENGTH"):
                return constant
            raise AttributeError(name)
        return __getattr__
    return make


def subclass_of(name, **namespace):
    return lambda module, log: type("Host" + name, (getattr(module, name),), dict(namespace))


def recording_subclass_of(name):
    def make(module, log):
        base = getattr(module, name)

        def __init__(self, bytes):
            log.append(("init", type(self).__name__, describe(bytes)))
            base.__init__(self, bytes)
        return type("Recording" + name, (base,), {"__init__": __init__})
    return make


def factory(**attrs):
    """A plain function that logs its arguments and returns the sentinel."""
    def make(module, log):
        def build(*args):
            log.append(("factory", describe(args)))
            return SENTINEL
        for attr, constant in attrs.items():
            setattr(build, attr, constant)
        return build
    return make


def class_of(other):
    return lambda module, log: getattr(module, other)


def in_builtins(name, make):
    """The module name deleted, and a builtin of that name standing in."""
    def apply(module, mp, log):
        stand_in = make(module, log)
        mp.delattr(module, name)
        mp.setattr(builtins, name, stand_in, raising=False)
    return apply


HOST_CHANGES = {
    # class constants of the module's own classes
    "report length 12": setting("UWBRangingReport", "RANGING_REPORT_LENGTH", value(12)),
    "report length 9": setting("UWBRangingReport", "RANGING_REPORT_LENGTH", value(9)),
    "report length True": setting("UWBRangingReport", "RANGING_REPORT_LENGTH", value(True)),
    "report length deleted": deleting("UWBRangingReport", "RANGING_REPORT_LENGTH"),
    "report length property": setting("UWBRangingReport", "RANGING_REPORT_LENGTH",
                                      length_property(10)),
    "report length counted": setting("UWBRangingReport", "RANGING_REPORT_LENGTH",
                                     counted("RANGING_REPORT_LENGTH", 10)),
    "report length counted data descriptor": setting(
        "UWBRangingReport", "RANGING_REPORT_LENGTH",
        counted("RANGING_REPORT_LENGTH", 10, StoredConstant)),
    "report length int subclass": setting("UWBRangingReport", "RANGING_REPORT_LENGTH",
                                          loud_int(10)),
    "report length on the base": combined(
        deleting("UWBRangingReport", "RANGING_REPORT_LENGTH"),
        setting("BasePacket", "RANGING_REPORT_LENGTH", value(10))),
    "report length from __getattr__": combined(
        deleting("UWBRangingReport", "RANGING_REPORT_LENGTH"),
        setting("UWBRangingReport", "__getattr__", fallback_getattr(10))),
    "uwb header length 10": setting("UWBHeader", "UWB_HEADER_LENGTH", value(10)),
    "uwb header length counted": setting("UWBHeader", "UWB_HEADER_LENGTH",
                                         counted("UWB_HEADER_LENGTH", 9)),
    "uwb header length 2**70": setting("UWBHeader", "UWB_HEADER_LENGTH", value(2 ** 70)),
    "uwb params length float": setting("UWBParams", "UWB_PARAMS_LENGTH", value(9.0)),
    "uwb params length int subclass": setting("UWBParams", "UWB_PARAMS_LENGTH", loud_int(9)),
    "footer length 3": setting("UWBFooter", "UWB_FOOTER_LENGTH", value(3)),
    "footer length deleted": deleting("UWBFooter", "UWB_FOOTER_LENGTH"),
    "message header length 21": setting("UWBRangingMessage", "RANGING_MESSAGE_HEADER_LENGTH",
                                        value(21)),
    "message header length counted": setting(
        "UWBRangingMessage", "RANGING_MESSAGE_HEADER_LENGTH",
        counted("RANGING_MESSAGE_HEADER_LENGTH", 19)),
    "ranging type 17": setting("VKDWPacket", "_MESSAGE_TYPE_RANGING", value(17)),
    "header slice with step 1": setting("VKDWPacket", "_UWB_HEADER_SLICE",
                                        value(slice(19, 28, 1))),
    "header slice reversed": setting("VKDWPacket", "_UWB_HEADER_SLICE",
                                     value(slice(27, 18, -1))),
    "params slice with index objects": setting("VKDWPacket", "_UWB_PARAMS_SLICE",
                                               value(slice(True, 10))),
    "payload slice to the end": setting("VKDWPacket", "_UWB_PAYLOAD_SLICE",
                                        value(slice(37, None))),
    "footer slice an index": setting("VKDWPacket", "_UWB_FOOTER_SLICE", value(-1)),
    # constructors and allocators
    "uwb header __init__ recorded": setting("UWBHeader", "__init__",
                                            recorded_init("UWBHeader")),
    "report __init__ recorded": setting("UWBRangingReport", "__init__",
                                        recorded_init("UWBRangingReport")),
    "message __init__ recorded": setting("UWBRangingMessage", "__init__",
                                         recorded_init("UWBRangingMessage")),
    "footer __init__ returns 0": setting("UWBFooter", "__init__",
                                         recorded_init("UWBFooter", returns=0)),
    "uwb params __new__ overridden": setting("UWBParams", "__new__", recorded_new),
    "report __new__ overridden": setting("UWBRangingReport", "__new__", recorded_new),
    "uwb params __new__ is object's": setting("UWBParams", "__new__",
                                              value(object.__new__)),
    "uwb header __init__ deleted": deleting("UWBHeader", "__init__"),
    "report __init__ deleted": deleting("UWBRangingReport", "__init__"),
    "message __init__ deleted": deleting("UWBRangingMessage", "__init__"),
    "uwb header runs the params __init__": setting("UWBHeader", "__init__",
                                                   init_of("UWBParams")),
    "footer runs the header __init__": combined(
        setting("UWBFooter", "__init__", init_of("UWBHeader")),
        setting("UWBFooter", "UWB_HEADER_LENGTH", value(2))),
    "report runs the base __init__": setting("UWBRangingReport", "__init__",
                                             init_of("BasePacket")),
    "raw message runs the message __init__": setting("UWBRawMessage", "__init__",
                                                     init_of("UWBRangingMessage")),
    # attribute access hooks and descriptors under field names
    "uwb header __setattr__": setting("UWBHeader", "__setattr__", recorded_setattr),
    "report __setattr__": setting("UWBRangingReport", "__setattr__", recorded_setattr),
    "base __setattr__": setting("BasePacket", "__setattr__", recorded_setattr),
    "packet __setattr__": setting("VKDWPacket", "__setattr__", recorded_setattr),
    "uwb header __getattribute__": setting("UWBHeader", "__getattribute__",
                                           recorded_getattribute),
    "report __getattribute__": setting("UWBRangingReport", "__getattribute__",
                                       recorded_getattribute),
    "message __getattribute__": setting("UWBRangingMessage", "__getattribute__",
                                        recorded_getattribute),
    "packet __getattribute__": setting("VKDWPacket", "__getattribute__",
                                       recorded_getattribute),
    "message cnt property": setting("UWBRangingMessage", "cnt",
                                    logged_property("cnt", getter=lambda stored: min(stored, 1))),
    "message reports property": setting("UWBRangingMessage", "reports",
                                        logged_property("reports")),
    "src_addr property": setting("UWBHeader", "src_addr", logged_property("src_addr")),
    "report flags property": setting("UWBRangingReport", "flags", logged_property("flags")),
    "params type property always ranging": setting(
        "UWBParams", "type", logged_property("type", getter=lambda stored: 16)),
    "_len property on the base": setting("BasePacket", "_len", logged_property("_len")),
    "packet uwb_payload property": setting("VKDWPacket", "uwb_payload",
                                           logged_property("uwb_payload")),
    # the module names of the layer classes
    "uwb header name a subclass": rebinding("UWBHeader", subclass_of("UWBHeader")),
    "uwb params name a subclass": rebinding("UWBParams", subclass_of("UWBParams")),
    "raw message name a subclass": rebinding("UWBRawMessage", subclass_of("UWBRawMessage")),
    "report name a subclass": rebinding("UWBRangingReport", subclass_of("UWBRangingReport")),
    "report name a longer subclass": rebinding(
        "UWBRangingReport", subclass_of("UWBRangingReport", RANGING_REPORT_LENGTH=12)),
    "message name a subclass": rebinding("UWBRangingMessage", subclass_of("UWBRangingMessage")),
    "footer name a recording subclass": rebinding("UWBFooter",
                                                  recording_subclass_of("UWBFooter")),
    "report name a recording subclass": rebinding("UWBRangingReport",
                                                  recording_subclass_of("UWBRangingReport")),
    "uwb header name a factory": rebinding("UWBHeader", factory()),
    "uwb params name a factory": rebinding("UWBParams", factory()),
    "message name a factory": rebinding("UWBRangingMessage", factory()),
    "raw message name a factory": rebinding("UWBRawMessage", factory()),
    "footer name a factory": rebinding("UWBFooter", factory()),
    "report name a factory": rebinding("UWBRangingReport", factory(RANGING_REPORT_LENGTH=10)),
    "report name a factory without a length": rebinding("UWBRangingReport", factory()),
    "message name the raw class": rebinding("UWBRangingMessage", class_of("UWBRawMessage")),
    "raw name the message class": rebinding("UWBRawMessage", class_of("UWBRangingMessage")),
    # Types of the interpreter itself, whose namespaces are kept apart from the type objects
    # from 3.12 on: they are read through the generic lookups.
    "report name the int type": rebinding("UWBRangingReport", value(int)),
    "footer name the bytes type": rebinding("UWBFooter", value(bytes)),
    "a key not a str in the namespace": lambda module, mp, log: mp.setitem(vars(module), 1, "one"),
    "uwb header name the params class": rebinding("UWBHeader", class_of("UWBParams")),
    "report name the footer class": rebinding("UWBRangingReport", class_of("UWBFooter")),
    "uwb header name deleted": unbinding("UWBHeader"),
    "report name deleted": unbinding("UWBRangingReport"),
    "footer name deleted": unbinding("UWBFooter"),
    "report name a builtin": in_builtins("UWBRangingReport",
                                         recording_subclass_of("UWBRangingReport")),
    "uwb params name a builtin factory": in_builtins("UWBParams", factory()),
}


# The class whose __new__ a host change overrides.
NEW_OVERRIDDEN_IN = {"uwb params __new__ overridden": "UWBParams",
                     "report __new__ overridden": "UWBRangingReport"}


def packet_call(label, data):
    return (label, "VKDWPacket", lambda: (None, data))


def layer_call(label, target, data):
    return (label, target, lambda: (data,))


# The calls made after every host change: whole packets, then every layer on its own.
CALLS = [
    packet_call("ranging packet", PACKET),
    ("ranging packet, mutable", "VKDWPacket", lambda: (None, bytearray(PACKET))),
    packet_call("packet with a short report", SHORT_REPORT_PACKET),
    packet_call("raw packet", RAW_PACKET),
    packet_call("packet cut in the params", PACKET[:33]),
    packet_call("packet cut before cnt", PACKET[:50]),
    layer_call("header", "Header", HEADER),
    layer_call("sub-header", "SubHeader", PACKET[9:19]),
    layer_call("uwb header", "UWBHeader", PACKET[19:28]),
    layer_call("uwb header, mutable", "UWBHeader", bytearray(PACKET[19:28])),
    layer_call("uwb params", "UWBParams", PACKET[28:37]),
    layer_call("raw message", "UWBRawMessage", PAYLOAD),
    layer_call("report", "UWBRangingReport", PAYLOAD[19:29]),
    layer_call("short report", "UWBRangingReport", PAYLOAD[19:27]),
    layer_call("ranging message", "UWBRangingMessage", PAYLOAD),
    layer_call("ranging message, mutable", "UWBRangingMessage", bytearray(PAYLOAD)),
    layer_call("footer", "UWBFooter", PACKET[-2:]),
]


@pytest.mark.parametrize("name", sorted(HOST_CHANGES))
def test_host_change_decodes_as_plain_python(request, name):
    if ran_in_child(request, NEW_OVERRIDDEN_IN.get(name)):
        return
    compare(HOST_CHANGES[name], CALLS)


# Changes between two packets of a run: the module remembers what it found in its namespaces
# from one packet to the next, so these are made once the lookups have been remembered.
BETWEEN_PACKETS = ["report length 12", "uwb header length 10", "uwb header __init__ recorded",
                   "report name a recording subclass", "footer name deleted",
                   "message name the raw class", "a key not a str in the namespace"]


@pytest.mark.parametrize("name", BETWEEN_PACKETS)
def test_host_change_between_packets_shows_in_the_next(name):
    packet = [("packet", "VKDWPacket", lambda: (None, PACKET)),
              ("report", "UWBRangingReport", lambda: (PAYLOAD[19:29],))]
    before = [construction(vk_packets, target, args) for _, target, args in packet]
    for _ in range(3):
        assert [construction(vk_packets, target, args) for _, target, args in packet] == before
    compare(HOST_CHANGES[name], packet)
    # ... and its undoing in the packet after.
    assert [construction(vk_packets, target, args) for _, target, args in packet] == before


# ---------------------------------------------------------------------------------------------
# Inputs that are not exact bytes

class Logged(bytes):
    """A bytes subclass that serves its own items and slices and logs every request."""

    def __len__(self):
        self.log.append("len")
        return bytes.__len__(self)

    def __getitem__(self, key):
        if isinstance(key, slice):
            self.log.append(("slice", key.start, key.stop, key.step))
            return logged(bytes.__getitem__(self, key), self.log)
        self.log.append(("item", key))
        return bytes.__getitem__(self, key)


def logged(data, log):
    obj = Logged(data)
    obj.log = log
    return obj


class SizedOnly(object):
    """Has a length but no items."""

    def __init__(self, data):
        self.data = data

    def __len__(self):
        return len(self.data)


INPUT_KINDS = {
    "bytes": bytes,
    "bytearray": bytearray,
    "memoryview": memoryview,
    "list of ints": list,
    "str": lambda data: data.decode("latin-1"),
    "sized only": SizedOnly,
}

LAYER_INPUTS = [
    ("Header", HEADER), ("Header", HEADER[:6]),
    ("SubHeader", PACKET[9:19]), ("SubHeader", PACKET[9:14]),
    ("UWBHeader", PACKET[19:28]), ("UWBHeader", PACKET[19:26]),
    ("UWBParams", PACKET[28:37]), ("UWBParams", PACKET[28:36]),
    ("UWBRawMessage", PAYLOAD), ("UWBRawMessage", b""),
    ("UWBRangingReport", PAYLOAD[19:29]), ("UWBRangingReport", PAYLOAD[19:20]),
    ("UWBRangingMessage", PAYLOAD), ("UWBRangingMessage", PAYLOAD[:18]),
    ("UWBRangingMessage", SHORT_REPORT_PACKET[37:-2]),
    ("UWBFooter", PACKET[-2:]), ("UWBFooter", PACKET[-1:]),
    ("VKDWPacket", PACKET), ("VKDWPacket", SHORT_REPORT_PACKET), ("VKDWPacket", RAW_PACKET),
    ("VKDWPacket", PACKET[:50]), ("VKDWPacket", PACKET[:30]),
]


def args_for(target, data):
    return (None, data) if target == "VKDWPacket" else (data,)


@pytest.mark.parametrize("kind", sorted(INPUT_KINDS))
@pytest.mark.parametrize("target, data", LAYER_INPUTS,
                         ids=["%s-%d" % (t, len(d)) for t, d in LAYER_INPUTS])
def test_input_kinds_decode_as_plain_python(kind, target, data):
    convert = INPUT_KINDS[kind]
    # Where the native module finds no way to slice, it names that; plain Python says that
    # the object is not subscriptable.  Only the kind of error is the same.
    calls = [(kind, target, lambda: args_for(target, convert(data)))]
    compare(combined(), calls, messages=kind != "sized only")


@pytest.mark.parametrize("target, data", LAYER_INPUTS,
                         ids=["%s-%d" % (t, len(d)) for t, d in LAYER_INPUTS])
def test_bytes_subclass_is_read_through_its_own_items_and_slices(target, data):
    results = []
    for module in (vk_packets, pure):
        log = []
        outcome = construction(module, target, lambda: args_for(target, logged(data, log)))
        results.append((outcome, log))
    assert results[0] == results[1]


@pytest.mark.parametrize("kind", ["bytes subclass", "bytearray", "memoryview"])
@pytest.mark.parametrize("name", ["report length 12", "report length counted",
                                  "uwb header __setattr__", "report name a recording subclass",
                                  "message __init__ recorded", "report __getattribute__"])
def test_host_change_with_other_inputs(kind, name):
    convert = {"bytes subclass": lambda data: logged(data, []), "bytearray": bytearray,
               "memoryview": memoryview}[kind]
    calls = [packet_call("packet", PACKET), packet_call("short", SHORT_REPORT_PACKET),
             layer_call("message", "UWBRangingMessage", PAYLOAD)]
    calls = [(label, target, lambda make=make: tuple(convert(a) if isinstance(a, bytes) else a
                                                     for a in make()))
             for label, target, make in calls]
    compare(HOST_CHANGES[name], calls)


# ---------------------------------------------------------------------------------------------
# A bytearray that the host changes while the module decodes it

MUTATIONS = {
    "cleared": lambda data: data.clear(),
    "cut short": lambda data: data.__delitem__(slice(30, None)),
    "grown": lambda data: data.extend(b"\x07" * 25),
    "next report overwritten": lambda data: data.__setitem__(slice(29, 39), b"\xff" * 10),
    "cnt overwritten": lambda data: data.__setitem__(18, 0),
}


def mutating_report(mutate, target):
    """The report name bound to a subclass that changes `target` before it decodes."""
    def apply(module, mp, log):
        base = module.UWBRangingReport

        def __init__(self, bytes):
            log.append(("report", describe(bytes), describe(target)))
            mutate(target)
            base.__init__(self, bytes)
        mp.setattr(module, "UWBRangingReport",
                   type("Mutating", (base,), {"__init__": __init__}))
    return apply


@pytest.mark.parametrize("mutation", sorted(MUTATIONS))
@pytest.mark.parametrize("whole", [False, True], ids=["payload", "packet"])
def test_bytearray_changed_while_a_message_decodes(mutation, whole):
    original = PACKET if whole else PAYLOAD
    with pytest.MonkeyPatch.context() as mp:
        results = []
        for module in (vk_packets, pure):
            log = []
            data = bytearray(original)
            mutating_report(MUTATIONS[mutation], data)(module, mp, log)
            target = "VKDWPacket" if whole else "UWBRangingMessage"
            try:
                built = ("built", describe(getattr(module, target)(*args_for(target, data))))
            except Exception as exc:
                built = failure_outcome(exc, True)
            results.append((built, log, bytes(data)))
    assert results[0] == results[1]


@pytest.mark.parametrize("target, data", [
    ("Header", HEADER), ("SubHeader", PACKET[9:19]), ("UWBHeader", PACKET[19:28]),
    ("UWBRangingReport", PAYLOAD[19:29]), ("UWBFooter", PACKET[-2:]),
])
@pytest.mark.parametrize("mutation", ["cleared", "grown"])
def test_bytearray_changed_between_two_fields(target, data, mutation):
    # The host's __setattr__ changes the input each time the layer stores a field.
    def apply(module, mp, log):
        def __setattr__(self, name, new):
            log.append((name, describe(new)))
            MUTATIONS[mutation](shared[0])
            object.__setattr__(self, name, new)
        mp.setattr(getattr(module, target), "__setattr__", __setattr__)

    shared = [None]
    with pytest.MonkeyPatch.context() as mp:
        results = []
        for module in (vk_packets, pure):
            log = []
            apply(module, mp, log)
            shared[0] = bytearray(data)
            try:
                built = ("built", describe(getattr(module, target)(shared[0])))
            except Exception as exc:
                built = failure_outcome(exc, True)
            results.append((built, log))
    assert results[0] == results[1]


# ---------------------------------------------------------------------------------------------
# Calling the module's classes, with their __init__ and __new__ as made or changed

PACKET_ARGS = (None, PACKET)

# (id, class, positional arguments, keywords, what the unchanged class gives: None when it
# builds, else the type of the error or the message of the TypeError)
BINDING_CALLS = [
    ("Header(b)", "Header", (HEADER,), {}, None),
    ("Header(bytes=b)", "Header", (), {"bytes": HEADER}, None),
    ("Header()", "Header", (), {},
     "__init__() takes exactly 2 positional arguments (1 given)"),
    ("Header(b, b)", "Header", (HEADER, HEADER), {},
     "__init__() takes exactly 2 positional arguments (3 given)"),
    ("Header(b, bytes=b)", "Header", (HEADER,), {"bytes": HEADER},
     "__init__() got multiple values for keyword argument 'bytes'"),
    ("Header(data=b)", "Header", (), {"data": HEADER}, "TypeError"),
    ("Header with 7 arguments", "Header", (HEADER,) * 7, {},
     "__init__() takes exactly 2 positional arguments (8 given)"),
    ("Header with 8 arguments", "Header", (HEADER,) * 8, {},
     "__init__() takes exactly 2 positional arguments (9 given)"),
    ("Header with 6 arguments and a keyword", "Header", (HEADER,) * 6, {"x": 1}, "TypeError"),
    ("Header with 7 arguments and a keyword", "Header", (HEADER,) * 7, {"x": 1}, "TypeError"),
    ("Header of a short input", "Header", (HEADER[:8],), {}, "AssertionError"),
    ("BasePacket(5)", "BasePacket", (5,), {}, None),
    ("BasePacket(length=5)", "BasePacket", (), {"length": 5}, None),
    ("BasePacket()", "BasePacket", (), {},
     "__init__() takes exactly 2 positional arguments (1 given)"),
    ("BasePacket(1, 2)", "BasePacket", (1, 2), {},
     "__init__() takes exactly 2 positional arguments (3 given)"),
    ("BasePacket(bytes=5)", "BasePacket", (), {"bytes": 5}, "TypeError"),
    ("UWBRangingMessage(bytes=p)", "UWBRangingMessage", (), {"bytes": PAYLOAD}, None),
    ("UWBRangingMessage of a short payload", "UWBRangingMessage", (PAYLOAD[:18],), {},
     "IndexError"),
    ("VKDWPacket(h, b)", "VKDWPacket", PACKET_ARGS, {}, None),
    ("VKDWPacket by keywords", "VKDWPacket", (),
     {"callback": "cb", "bytes": PACKET, "header": None}, None),
    ("VKDWPacket(h, b, c)", "VKDWPacket", PACKET_ARGS + ("cb",), {}, None),
    ("VKDWPacket(h)", "VKDWPacket", (None,), {},
     "__init__() takes at least 3 positional arguments (2 given)"),
    ("VKDWPacket(h, b, c, x)", "VKDWPacket", PACKET_ARGS + (1, 2), {},
     "__init__() takes at most 4 positional arguments (5 given)"),
    ("VKDWPacket(h, b, c, callback=c)", "VKDWPacket", PACKET_ARGS + (1,), {"callback": 2},
     "__init__() got multiple values for keyword argument 'callback'"),
    ("VKDWPacket with 8 arguments", "VKDWPacket", PACKET_ARGS * 4, {},
     "__init__() takes at most 4 positional arguments (9 given)"),
]


def put_back(cls_name, attr):
    """The attribute replaced, then set again to its very own value."""
    def apply(module, mp, log):
        cls = getattr(module, cls_name)
        own = vars(cls)[attr]
        mp.setattr(cls, attr, None)
        mp.setattr(cls, attr, own)
    return apply


# Changes after which the class still runs the module's own constructor, so every call gives
# what it gives on the unchanged class.
SAME_CONSTRUCTOR = {
    "unchanged": lambda cls_name: combined(),
    "__new__ overridden": lambda cls_name: setting(cls_name, "__new__", recorded_new),
    "__new__ is object's": lambda cls_name: setting(cls_name, "__new__", value(object.__new__)),
    "__init__ recorded": lambda cls_name: setting(cls_name, "__init__", recorded_init(cls_name)),
    "__init__ put back": lambda cls_name: put_back(cls_name, "__init__"),
}

# Changes after which another constructor runs, or none.
OTHER_CONSTRUCTOR = {
    "__init__ deleted": lambda cls_name: deleting(cls_name, "__init__"),
    "__init__ of another class": lambda cls_name: setting(
        cls_name, "__init__", init_of("UWBParams" if cls_name != "UWBParams" else "Header")),
    "__init__ of the base": lambda cls_name: setting(cls_name, "__init__",
                                                     init_of("BasePacket")),
    "__new__ overridden without arguments": lambda cls_name: setting(
        cls_name, "__new__", value(staticmethod(lambda cls: object.__new__(cls)))),
}


def call_outcome(call):
    try:
        obj = call()
    except Exception as exc:
        return failure_outcome(exc, True)
    return ("built", type(obj).__name__, describe(obj))


def call_both_ways(cls, args, kwargs, log):
    """cls(...) as the interpreter calls a class, and through type.__call__, which always
    takes the generic way of creating and initialising the instance; with what the host's
    code logged during each."""
    outcomes = []
    for call in (lambda: cls(*args, **kwargs), lambda: type.__call__(cls, *args, **kwargs)):
        del log[:]
        outcomes.append((call_outcome(call), list(log)))
    return outcomes


def is_binding_error(outcome):
    # The module's own argument binding words its messages unlike the interpreter.
    return outcome[:2] == ("raised", "TypeError") and outcome[2].startswith("__init__() ")


@pytest.mark.parametrize("change", sorted(SAME_CONSTRUCTOR))
@pytest.mark.parametrize("label, cls_name, args, kwargs, unchanged", BINDING_CALLS,
                         ids=[c[0] for c in BINDING_CALLS])
def test_class_call_with_the_module_constructor(request, monkeypatch, change, label, cls_name,
                                                args, kwargs, unchanged):
    if ran_in_child(request, cls_name):
        return
    log = []
    SAME_CONSTRUCTOR[change](cls_name)(vk_packets, monkeypatch, log)
    direct, generic = call_both_ways(getattr(vk_packets, cls_name), args, kwargs, log)
    assert direct == generic
    outcome = direct[0]
    if unchanged is None:
        assert outcome[0] == "built"
    elif unchanged.endswith("Error"):
        assert outcome[:2] == ("raised", unchanged)
    else:
        assert outcome == ("raised", "TypeError", unchanged)
    if not is_binding_error(outcome):
        peer_log = []
        SAME_CONSTRUCTOR[change](cls_name)(pure, monkeypatch, peer_log)
        peer = call_both_ways(getattr(pure, cls_name), args, kwargs, peer_log)[0]
        assert direct == peer


@pytest.mark.parametrize("change", sorted(OTHER_CONSTRUCTOR))
@pytest.mark.parametrize("label, cls_name, args, kwargs, unchanged", BINDING_CALLS,
                         ids=[c[0] for c in BINDING_CALLS])
def test_class_call_with_another_constructor(request, monkeypatch, change, label, cls_name,
                                             args, kwargs, unchanged):
    if ran_in_child(request, cls_name):
        return
    log = []
    OTHER_CONSTRUCTOR[change](cls_name)(vk_packets, monkeypatch, log)
    direct, generic = call_both_ways(getattr(vk_packets, cls_name), args, kwargs, log)
    assert direct == generic
    if not is_binding_error(direct[0]):
        # Decoded, or failed in the decoding or in host code: as the peer does.
        peer_log = []
        OTHER_CONSTRUCTOR[change](cls_name)(pure, monkeypatch, peer_log)
        assert direct == call_both_ways(getattr(pure, cls_name), args, kwargs, peer_log)[0]


# ---------------------------------------------------------------------------------------------
# Random host changes on random gateway packets

RANDOM_CHANGES = sorted([
    "report length 12", "report length 9", "report length deleted", "report length property",
    "report length counted", "report length int subclass", "uwb header length 10",
    "footer length 3", "uwb header __init__ recorded",
    "report __init__ deleted", "uwb header runs the params __init__", "report __setattr__",
    "report __getattribute__", "src_addr property", "report flags property",
    "report name a recording subclass", "report name a factory", "message name a factory",
    "footer name deleted", "message name the raw class", "ranging type 17",
    "message cnt property",
])


@given(change=st.sampled_from(RANDOM_CHANGES), data=damaged(valid_packets),
       kind=st.sampled_from(["bytes", "bytearray", "bytes subclass"]))
def test_random_host_change_on_a_random_packet(change, data, kind):
    convert = {"bytes": bytes, "bytearray": bytearray,
               "bytes subclass": lambda d: logged(d, [])}[kind]
    compare(HOST_CHANGES[change], [("packet", "VKDWPacket", lambda: (None, convert(data)))])


# ---------------------------------------------------------------------------------------------

def test_every_change_was_undone():
    # Runs last: the namespaces are what they were when the tests began.
    assert snapshot() == BEFORE
    compare(combined(), CALLS)
    # A class whose __new__ was overridden and put back would refuse its arguments now.
    for target, args in [("Header", (HEADER,)), ("UWBParams", (PACKET[28:37],)),
                         ("UWBRangingReport", (PAYLOAD[19:29],)), ("BasePacket", (5,)),
                         ("UWBRangingMessage", (PAYLOAD,)), ("VKDWPacket", (None, PACKET))]:
        cls = getattr(vk_packets, target)
        assert describe(cls(*args)) == describe(type.__call__(cls, *args)), target
    packet = vk_packets.VKDWPacket(None, PACKET)
    assert type(packet.uwb_header) is vk_packets.UWBHeader
    assert [(r.addr, r.dist) for r in packet.reports] == [(r[1], r[3]) for r in REPORTS]

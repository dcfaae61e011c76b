"""The type stubs describe the installed modules, and a type checker finds them.

mypy's stubtest compares the stubs with the modules as imported; since the modules' functions
carry no signatures it can introspect, the signatures are held true by tests/typed_usage.py,
which mypy checks against the stubs and which then runs.  The instance attributes, which
neither can see, are compared with those of decoded objects here.

mypy runs on Python 3.9 and later; elsewhere these tests are skipped.
"""

import ast
import builtins
import os
import subprocess
import sys

import pytest

from support import REPO_DIR, TESTS_DIR

pytest.importorskip("mypy", reason="mypy installs on Python 3.9 and later")

MODULES = ["vk_packets", "vk_engine", "vk_autopos"]
SAMPLE = os.path.join(TESTS_DIR, "typed_usage.py")


def run_module(args, cwd):
    # From an empty directory, so that only what is installed can be found.
    return subprocess.run([sys.executable, "-m"] + args, cwd=str(cwd), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, universal_newlines=True, timeout=600)


def test_stubtest_finds_the_stubs_true_to_the_modules(tmp_path):
    proc = run_module(["mypy.stubtest"] + MODULES, tmp_path)
    assert proc.returncode == 0, proc.stdout


def test_typed_use_passes_mypy_and_runs(tmp_path):
    proc = run_module(["mypy", "--strict", "--warn-unused-ignores", "--no-incremental",
                       "--cache-dir", str(tmp_path / "cache"), SAMPLE], tmp_path)
    assert proc.returncode == 0, proc.stdout
    import typed_usage
    import vk_engine

    assert type(typed_usage.main()) is vk_engine.Position


# --- instance attributes ---------------------------------------------------------------

def stub_tree(module):
    with open(os.path.join(REPO_DIR, "stubs", module + "-stubs", "__init__.pyi")) as stub:
        return ast.parse(stub.read())


def instance_attributes(tree):
    """{class name: {attribute: annotation node}} of the annotated names that are not ClassVar."""
    found = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            inherited = [found[base.id] for base in node.bases if base.id in found]
            found[node.name] = dict(item for base in inherited for item in base.items())
            found[node.name].update(
                (item.target.id, item.annotation) for item in node.body
                if isinstance(item, ast.AnnAssign)
                and not ast.unparse(item.annotation).startswith("ClassVar"))
    return found


def aliases(tree):
    return {node.target.id: node.value for node in tree.body
            if isinstance(node, ast.AnnAssign) and ast.unparse(node.annotation) == "TypeAlias"}


def conforms(value, annotation, module, tree):
    """Whether `value` is of the type the stub annotation names (int counts as a float)."""
    if isinstance(annotation, ast.BinOp):  # X | Y
        return any(conforms(value, side, module, tree) for side in (annotation.left, annotation.right))
    if isinstance(annotation, ast.Subscript):  # list[X]
        assert ast.unparse(annotation.value) == "list", ast.unparse(annotation)
        return isinstance(value, list) and all(
            conforms(item, annotation.slice, module, tree) for item in value)
    name = annotation.id
    if name in aliases(tree):
        return conforms(value, aliases(tree)[name], module, tree)
    if name == "Any":
        return True
    kinds = {"float": (float, int)}.get(name) or getattr(module, name, None) or getattr(builtins, name)
    return isinstance(value, kinds)


def decoded_objects():
    """One object of every class with instance attributes, as the modules build them."""
    import typed_usage
    import vk_autopos
    import vk_engine
    import vk_packets

    frame = vk_packets.VKDWPacket(None, typed_usage.PACKET, callback=len)
    message = frame.uwb_payload
    message.flags = 1  # set by the host, not decoded
    raw = vk_packets.VKDWPacket(None, typed_usage.PACKET[:36] + b"\x11" + typed_usage.PACKET[37:])
    survey = vk_autopos.AutoPos(4)
    survey.compute(typed_usage.SQUARE)
    engine = vk_engine.PositionEngine(4)
    engine.set_anchor_positions(survey.get_position_estimates())
    fix = engine.compute_tag_position([3.6, 5.4, 0.0, 0.0], vk_engine.Position(2.0, 2.0, 0.0))
    return {
        vk_packets: [vk_packets.BasePacket(7), vk_packets.Header(typed_usage.PACKET[:9]),
                     vk_packets.SubHeader(typed_usage.PACKET[9:19]), frame, frame.uwb_header,
                     frame.uwb_params, message, message.reports[0], frame.uwb_footer,
                     raw.uwb_payload],
        vk_engine: [fix],
        vk_autopos: survey.get_position_estimates()[:1],
    }


def test_stubs_name_the_attributes_of_decoded_objects():
    for module, objects in decoded_objects().items():
        tree = stub_tree(module.__name__)
        declared = instance_attributes(tree)
        for obj in objects:
            name = type(obj).__name__
            attributes = vars(obj)
            assert set(declared[name]) == set(attributes), name
            for attribute, annotation in declared[name].items():
                assert conforms(attributes[attribute], annotation, module, tree), (
                    "%s.%s = %r is not %s" % (name, attribute, attributes[attribute],
                                              ast.unparse(annotation)))

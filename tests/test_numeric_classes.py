"""What the two numerical modules share as classes: the Position that their results are
built from."""

import builtins

import pytest

import vk_autopos
import vk_engine

# (id, module, an instance, the code that builds Position objects with it)
BUILDERS = [
    ("get_position_estimates", vk_autopos, vk_autopos.AutoPos(3),
     "result = obj.get_position_estimates()"),
    ("get_anchor_positions", vk_engine, vk_engine.PositionEngine(2),
     "result = obj.get_anchor_positions()"),
    ("compute_tag_position", vk_engine, vk_engine.PositionEngine(0),
     "result = [obj.compute_tag_position([], start)]"),
]


class Stand_in:
    def __init__(self, x, y, z):
        self.xyz = (x, y, z)


@pytest.mark.parametrize("name, module, obj, code", BUILDERS, ids=[c[0] for c in BUILDERS])
def test_without_its_global_the_module_takes_the_hosts_builtin(name, module, obj, code,
                                                               monkeypatch):
    # The call is made from code that runs with builtins of its own, which do not change
    # where the module looks.
    start = vk_engine.Position(1, 2, 3)
    monkeypatch.delattr(module, "Position")
    monkeypatch.setattr(builtins, "Position", Stand_in, raising=False)
    namespace = {"__builtins__": {}, "obj": obj, "start": start}
    exec(code, namespace)
    assert {type(p) for p in namespace["result"]} == {Stand_in}

    monkeypatch.delattr(builtins, "Position")
    namespace = {"__builtins__": {"Position": Stand_in}, "obj": obj, "start": start}
    with pytest.raises(NameError, match="name 'Position' is not defined"):
        exec(code, namespace)

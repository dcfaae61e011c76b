"""How the two numerical modules read the iterables they are given: only the size of an
exact list or tuple is taken, everything else is only iterated; a surplus is refused
before anything is stored, whatever the input; a failure part way keeps what was read
before it."""

import json
import textwrap

import pytest

import vk_autopos
import vk_engine
from support import run_python

SQUARE = [(0.0, 0.0, 0.0), (7.0, 1.0, 0.0), (1.0, 5.0, 0.0), (6.0, 6.0, 0.0)]
DISTANCES = [2.5, 5.590169906616211, 3.041381359100342, 6.020797252655029]
OTHER_DISTANCES = [3.0, 4.0, 3.5, 5.0]
MATRIX = [0.0, 5.0, 4.0,
          5.0, 0.0, 3.0,
          4.0, 3.0, 0.0]
OTHER_MATRIX = [0.0, 6.0, 5.0,
                6.0, 0.0, 4.0,
                5.0, 4.0, 0.0]


class Engine:
    """compute_tag_position's measurements: four slots, read back through a fix."""

    name, capacity, values, other = "compute_tag_position", 4, DISTANCES, OTHER_DISTANCES

    def __init__(self):
        self.obj = vk_engine.PositionEngine(4)
        self.obj.set_anchor_positions([vk_engine.Position(*a) for a in SQUARE])

    def store(self, measurements):
        self.obj.compute_tag_position(measurements, vk_engine.Position(4, 1, 0))

    def state(self):
        fix = self.obj.compute_tag_position([], vk_engine.Position(4, 1, 0))
        return repr(fix)


class Survey:
    """AutoPos.compute's measurements: a 3 x 3 matrix, read back through the estimates."""

    name, capacity, values, other = "compute", 9, MATRIX, OTHER_MATRIX

    def __init__(self):
        self.obj = vk_autopos.AutoPos(3)

    def store(self, measurements):
        self.obj.compute(measurements)

    def state(self):
        self.obj.compute([])
        return repr(self.obj.get_position_estimates())


TARGETS = [Engine, Survey]


def state_after(target, values):
    fresh = target()
    fresh.store(list(values))
    return fresh.state()


class LyingLength:
    """An iterable whose __len__ fails or lies; only iterating it is right."""

    def __init__(self, values, length):
        self.values, self.length = values, length

    def __len__(self):
        if self.length is None:
            raise RuntimeError("no length")
        return self.length

    def __iter__(self):
        return iter(self.values)


@pytest.mark.parametrize("target", TARGETS, ids=lambda t: t.name)
@pytest.mark.parametrize("length", [None, 0, 1000], ids=["failing", "too small", "too large"])
def test_only_iteration_is_used_on_objects_other_than_lists_and_tuples(target, length):
    t = target()
    t.store(LyingLength(t.values, length))
    assert t.state() == state_after(target, t.values)


def test_the_start_is_read_before_the_measurements_are_iterated():
    log = []

    class Start:
        def __getattr__(self, name):
            log.append(name)
            return 1.0

    class Measurements:
        def __len__(self):
            log.append("len")
            return 4

        def __iter__(self):
            log.append("iter")
            return iter(DISTANCES)

    Engine().obj.compute_tag_position(Measurements(), Start())
    assert log == ["x", "y", "z", "iter"]


def growing(values):
    """A list that grows past any room while its first element is converted."""
    items = list(values)

    class Grows:
        def __float__(self):
            items.extend([1.0] * 20)
            return float(values[0])

    items[0] = Grows()
    return items


SURPLUS = [
    # (id, input from the values, expected end of the message)
    ("list", lambda v: list(v) + [1.0], "(%d given)"),
    ("tuple", lambda v: tuple(v) + (1.0,), "(%d given)"),
    ("iterator", lambda v: iter(list(v) + [1.0]), "(more given)"),
    ("generator", lambda v: (d for d in list(v) + [1.0, 2.0]), "(more given)"),
    ("list that grows", growing, "(more given)"),
]


@pytest.mark.parametrize("target", TARGETS, ids=lambda t: t.name)
@pytest.mark.parametrize("name, make, given", SURPLUS, ids=[c[0] for c in SURPLUS])
def test_a_surplus_is_refused_before_anything_is_stored(target, name, make, given):
    t = target()
    t.store(t.values)
    with pytest.raises(ValueError) as caught:
        t.store(make(t.other))
    if "%d" in given:
        given = given % (t.capacity + 1)
    assert str(caught.value) == "%s() takes at most %d measurements %s" % (
        t.name, t.capacity, given)
    assert t.state() == state_after(target, t.values)


def failing_at(values, index):
    """The values through a generator whose element `index` does not convert."""
    for k, value in enumerate(values):
        yield "not a number" if k == index else value


@pytest.mark.parametrize("target", TARGETS, ids=lambda t: t.name)
@pytest.mark.parametrize("kind", ["list", "generator"])
def test_a_failing_element_keeps_the_elements_before_it(target, kind):
    t = target()
    t.store(t.values)
    failing = list(failing_at(t.other, 2)) if kind == "list" else failing_at(t.other, 2)
    with pytest.raises(TypeError):
        t.store(failing)
    assert t.state() == state_after(target, t.other[:2] + t.values[2:])


def test_a_failing_iterator_keeps_the_elements_before_it():
    def breaks():
        yield OTHER_DISTANCES[0]
        raise OSError("the source broke")

    t = Engine()
    t.store(DISTANCES)
    with pytest.raises(OSError):
        t.store(breaks())
    assert t.state() == state_after(Engine, OTHER_DISTANCES[:1] + DISTANCES[1:])


def test_more_than_the_stack_holds_is_stored_too():
    # 20 x 20 distances are more than a call keeps on the stack; the solver declines
    # (over 15 anchors), so only the storing shows: a surplus still changes nothing.
    ap = vk_autopos.AutoPos(20)
    ap.compute(float(k) for k in range(400))
    with pytest.raises(ValueError, match=r"\(more given\)"):
        ap.compute(float(k) for k in range(401))
    assert repr(ap.get_position_estimates()[19]) == "(19.0, 39.0, 0)"
    engine = vk_engine.PositionEngine(300)
    engine.set_anchor_positions([vk_engine.Position(0, 0, 0)] * 296 +
                                [vk_engine.Position(*a) for a in SQUARE])
    fix = engine.compute_tag_position(iter([0.0] * 296 + DISTANCES), vk_engine.Position(4, 1, 0))
    assert (fix.x, fix.y) == (1.5426712036132812, 2.0090370178222656)


def test_anchor_positions_under_optimisation_are_only_iterated():
    # -O skips the length check of set_anchor_positions: its input is then only iterated.
    code = textwrap.dedent("""
        import json, vk_engine
        class P:
            def __init__(self, v): self.x = self.y = self.z = v
        class NoLength:
            def __init__(self, items): self.items = items
            def __len__(self): raise RuntimeError("no length")
            def __iter__(self): return iter(self.items)
        e = vk_engine.PositionEngine(3)
        out = []
        e.set_anchor_positions(NoLength([P(1), P(2), P(3)]))
        out.append([a.x for a in e.get_anchor_positions()])
        for surplus in (NoLength([P(5)] * 4), iter([P(6)] * 4), [P(7)] * 4):
            try:
                e.set_anchor_positions(surplus)
            except ValueError as exc:
                out.append(str(exc))
            out.append([a.x for a in e.get_anchor_positions()])
        print(json.dumps(out))
    """)
    proc = run_python(["-O", "-c", code])
    assert proc.returncode == 0, proc.stderr
    more = "set_anchor_positions() takes at most 3 anchor positions (more given)"
    assert json.loads(proc.stdout) == [
        [1.0, 2.0, 3.0],
        more, [1.0, 2.0, 3.0],
        more, [1.0, 2.0, 3.0],
        "set_anchor_positions() takes at most 3 anchor positions (4 given)", [1.0, 2.0, 3.0],
    ]

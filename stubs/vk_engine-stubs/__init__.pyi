# Types of vk_engine, which fits a tag's planar position to its ranges from
# anchors of known position, in 32-bit floats.

from collections.abc import Collection, Iterable
from typing import NoReturn, Protocol, SupportsFloat, SupportsIndex, SupportsInt, type_check_only

from typing_extensions import Self, TypeAlias, disjoint_base

# What the host's float conversion accepts (SupportsIndex from Python 3.8).
_Number: TypeAlias = SupportsFloat | SupportsIndex

@type_check_only
class _PointLike(Protocol):
    # Any object with numeric x, y and z: a Position of this module or of
    # vk_autopos, or the host's own.  Only read, so properties will do.
    @property
    def x(self) -> _Number: ...
    @property
    def y(self) -> _Number: ...
    @property
    def z(self) -> _Number: ...

class Position:
    # Plain attributes, stored as given; the engine's results hold floats.
    x: float
    y: float
    z: float
    def __init__(self, x: float, y: float, z: float) -> None: ...

# A native class: its state lives in a fixed C layout, so it shares no
# subclass with another such class, and its instances take no attributes.
@disjoint_base
class PositionEngine:
    # nb_anchors: an int, or any object with __int__ (a float is truncated).
    def __new__(cls, nb_anchors: SupportsInt) -> Self: ...
    # Sized: the count is checked against nb_anchors (an assertion).
    def set_anchor_positions(self, anchor_positions: Collection[_PointLike], /) -> None: ...
    def get_anchor_positions(self) -> list[Position]: ...
    def compute_tag_position(
        self, measurements: Iterable[_Number], initial_position: _PointLike
    ) -> Position: ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, state: object, /) -> NoReturn: ...

# Types of vk_autopos, which places anchors from the distances they measure
# between each other.

from collections.abc import Iterable
from typing import NoReturn, SupportsFloat, SupportsIndex

from typing_extensions import Self, TypeAlias, disjoint_base

# What the host's float conversion accepts (SupportsIndex from Python 3.8).
_Number: TypeAlias = SupportsFloat | SupportsIndex

class Position:
    # Plain attributes, stored as given; an estimate holds floats x and y and
    # the int 0 as z.
    x: float
    y: float
    z: float
    def __init__(self, x: float, y: float, z: float) -> None: ...

# A native class: its state lives in a fixed C layout, so it shares no
# subclass with another such class, and its instances take no attributes.
@disjoint_base
class AutoPos:
    # anchor_cnt: an int (a float is refused).
    def __new__(cls, anchor_cnt: int) -> Self: ...
    # measurements: the n * n distances, flat, row by row.
    def compute(self, measurements: Iterable[_Number], /) -> None: ...
    def get_position_estimates(self) -> list[Position]: ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, state: object, /) -> NoReturn: ...

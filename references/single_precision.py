"""32-bit float arithmetic emulated in Python, for the test-only references of the solvers.

Each operation is done in double on float operands and rounded at once to the nearest
32-bit float through struct.  For +, -, *, / and the square root that is exactly the
correctly rounded single-precision operation, so a reference written with these reproduces
the modules' arithmetic to the last bit when both follow the same order of operations.
"""

import math
import struct

_F32 = struct.Struct("<f")


def f32(value):
    """The nearest 32-bit float: overflow to an infinity of its sign, NaN through."""
    try:
        return _F32.unpack(_F32.pack(value))[0]
    except OverflowError:
        # struct refuses exactly the finite doubles that round to an infinity.
        return math.copysign(math.inf, value)


def add(a, b):
    return f32(a + b)


def sub(a, b):
    return f32(a - b)


def mul(a, b):
    return f32(a * b)


def div(a, b):
    if b == 0.0:
        if a == 0.0 or math.isnan(a):
            return math.nan
        return math.copysign(math.inf, a) * math.copysign(1.0, b)
    return f32(a / b)


def root(s):
    """The square root of a float, taken in double and rounded."""
    if math.isnan(s) or s < 0:
        return math.nan
    return f32(math.sqrt(s))

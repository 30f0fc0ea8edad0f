"""Values of every kind for the reliability tests: the exceptions they raise on
purpose; hostile values (numbers of every kind, strings, containers with
unhashable members, objects whose special methods raise on demand); and the
plausible values of each kind of parameter.
"""

from __future__ import annotations

import decimal
import fractions
import math

import hypothesis.strategies as st

# ---------------------------------------------------------------------------
# Exceptions the tests raise on purpose


class Hostile(Exception):
    """Raised by a special method of a `Prickly` object."""


class HostFault(Exception):
    """Raised by a host operation on purpose."""


class HostAbort(BaseException):
    """A host failure outside the Exception family (like KeyboardInterrupt)."""


class BudgetExhausted(Exception):
    """A bounded host or random module ends a call that would go on."""


# ---------------------------------------------------------------------------
# Hostile objects

PRICKLY_METHODS = ("eq", "hash", "index", "float", "int", "bool", "order", "round",
                   "arith", "iter", "len", "getitem", "contains", "str")


class Prickly:
    """An object that takes part in every protocol, and raises `Hostile` from
    the special methods named at construction."""

    def __init__(self, *raising: str):
        self.raising = frozenset(raising)

    def _enter(self, method):
        if method in self.raising:
            raise Hostile(method)

    def __repr__(self):
        return f"Prickly{tuple(sorted(self.raising))}"

    def __str__(self):
        self._enter("str")
        return "prickly"

    def __eq__(self, other):
        self._enter("eq")
        return NotImplemented

    def __ne__(self, other):
        self._enter("eq")
        return NotImplemented

    def __hash__(self):
        self._enter("hash")
        return 7

    def __index__(self):
        self._enter("index")
        return 3

    def __int__(self):
        self._enter("int")
        return 3

    def __float__(self):
        self._enter("float")
        return 3.0

    def __bool__(self):
        self._enter("bool")
        return True

    def __lt__(self, other):
        self._enter("order")
        return NotImplemented

    __le__ = __gt__ = __ge__ = __lt__

    def __round__(self, ndigits=None):
        self._enter("round")
        return self

    def __add__(self, other):
        self._enter("arith")
        return NotImplemented

    __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = __truediv__ = __rtruediv__ = __add__
    __mod__ = __rmod__ = __floordiv__ = __rfloordiv__ = __neg__ = __add__

    def __iter__(self):
        self._enter("iter")
        return iter((1, 2))

    def __len__(self):
        self._enter("len")
        return 2

    def __getitem__(self, key):
        self._enter("getitem")
        if isinstance(key, slice):
            return [1, 2][key]
        if key in (0, 1):
            return key + 1
        raise IndexError(key)

    def __contains__(self, item):
        self._enter("contains")
        return False


class OddFloat(float):
    """A float whose round() answers nonsense and whose comparisons answer
    an object without a truth value."""

    def __round__(self, ndigits=None):
        return [self]

    def __lt__(self, other):
        return Prickly("bool")

    __le__ = __gt__ = __ge__ = __lt__


class OddInt(int):
    """An int whose equality and hash raise: only the generic protocol sees it."""

    def __eq__(self, other):
        raise Hostile("OddInt.__eq__")

    def __hash__(self):
        raise Hostile("OddInt.__hash__")


class NumberLike:
    """A number-like object whose arithmetic answers strings."""

    def __round__(self, ndigits=None):
        return self

    def __add__(self, other):
        return "sum"

    __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = __truediv__ = __rtruediv__ = __add__

    def __lt__(self, other):
        return True

    __le__ = __gt__ = __ge__ = __lt__


class RoundsOnce:
    """A base unit that rounds to itself once and raises when rounded again,
    and compares true every way: the session's stake, rounded anew at each test."""

    def __init__(self):
        self.rounded = 0

    def __round__(self, ndigits=None):
        self.rounded += 1
        if self.rounded > 1:
            raise Hostile("rounded again")
        return self

    def __mul__(self, other):
        return self

    __rmul__ = __truediv__ = __mul__

    def __lt__(self, other):
        return True

    __le__ = __gt__ = __ge__ = __lt__


class NoDifference:
    """A balance that rounds to itself and raises when anything is taken from it."""

    def __round__(self, ndigits=None):
        return self

    def __sub__(self, other):
        raise Hostile("no difference")


class Answering:
    """An object whose comparisons answer `answer` (not a bool: 2, a list, an
    object whose truth value raises), as a number-like type of a library may."""

    def __init__(self, answer):
        self.answer = answer

    def __repr__(self):
        return f"Answering({self.answer!r})"

    def __eq__(self, other):
        return self.answer

    __ne__ = __lt__ = __le__ = __gt__ = __ge__ = __eq__
    __hash__ = object.__hash__


SPECIAL_NUMBERS = [
    0, 1, -1, 2**31, 2**53, 2**53 + 1, 2**63 - 1, 2**63, -2**63 - 1, 2**64, 10**30, -10**30,
    10**400, math.nan, math.inf, -math.inf, -0.0, 5e-324, 1.7976931348623157e308, 0.005,
    0.045, 100.005, True, False, decimal.Decimal("sNaN"), decimal.Decimal("NaN"),
    decimal.Decimal("-Infinity"), decimal.Decimal("0.375"), fractions.Fraction(1, 3), 1j,
]

numbers = st.one_of(
    st.sampled_from(SPECIAL_NUMBERS),
    st.integers(),
    st.integers(min_value=-2**70, max_value=2**70),
    st.floats(allow_nan=True, allow_infinity=True),
    st.booleans(),
    st.decimals(allow_nan=True, allow_infinity=True, places=3),
    st.fractions(max_denominator=1000),
    st.complex_numbers(allow_nan=True, allow_infinity=True),
)

texts = st.one_of(
    st.sampled_from(["", "red", "Red", "black", "even", "odd", "high", "low", "Stake_us",
                     "even bet", "yes", "no", "\x00", "é", "%d", "%s"]),
    st.text(max_size=6),
    st.binary(max_size=4),
)

prickly = st.builds(lambda kinds: Prickly(*kinds), st.sets(st.sampled_from(PRICKLY_METHODS)))

odd_objects = st.one_of(
    prickly,
    st.builds(OddFloat, st.floats(allow_nan=True)),
    st.builds(OddInt, st.integers(-40, 40)),
    st.builds(NumberLike),
    st.builds(Answering, st.sampled_from([2, 0, "yes", [], [1], None])),
    st.builds(lambda: Answering(Prickly("bool"))),
    st.sampled_from([None, Ellipsis, NotImplemented, object(), type, len, range(3), b"\xff"]),
)

hashable_scalars = st.one_of(numbers.filter(lambda x: not isinstance(x, decimal.Decimal)
                                            or not x.is_snan()),
                             texts, st.none())
scalars = st.one_of(numbers, texts, odd_objects)

hostile = st.recursive(
    scalars,
    lambda children: st.one_of(
        st.lists(children, max_size=4),
        st.tuples(children, children, children),
        st.dictionaries(hashable_scalars, children, max_size=3),
        st.frozensets(hashable_scalars, max_size=3),
        st.builds(lambda xs: iter(xs), st.lists(children, max_size=3)),
        st.lists(st.lists(scalars, max_size=2), min_size=1, max_size=3),  # unhashable members
    ),
    max_leaves=6,
)


def either(plausible, *, hostile_values=hostile):
    """A parameter's value: plausible most of the time, anything otherwise."""
    return st.one_of(plausible, plausible, hostile_values)


# ---------------------------------------------------------------------------
# Plausible values

wheel_numbers = st.integers(0, 36)
results_lists = st.lists(wheel_numbers, max_size=6)
options = st.sampled_from(["red", "black", "even", "odd", "high", "low", ""])
columns = st.sampled_from([0, 1, 2, 3, 4, 1.0, 2.0, True])
flags = st.sampled_from([True, False, 0, 1, None, 2, "", "x"])
money = st.one_of(st.integers(0, 300), st.integers(1, 300).map(lambda c: c / 100),
                  st.floats(0, 300).map(lambda x: round(x, 2)))
identifiers = st.one_of(st.sampled_from(["Stake_us", "Casino", "Table 1", ""]), texts)

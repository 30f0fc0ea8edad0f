"""Putting the virtual table where the strategy looks for its host.

`Zorvik` imports modules named `Crandel` and `Live_Graph` when it is first
imported, and looks every operation up on them at the moment of each call.
The virtual table therefore never needs to be installed under those names:
stand-ins are registered in `sys.modules` only for the strategy's import, and
each command binds its own table into the strategy's namespace for as long
as it runs.
"""

from __future__ import annotations

import importlib
import sys
import types
from collections.abc import Iterator
from contextlib import contextmanager

from .clock import Clock
from .errors import UserError
from .table import closed_module

HOST_MODULES = ("Crandel", "Live_Graph")
_BOUND_NAMES = ("Crandel", "Live_Graph", "time")


class StrategyMissing(UserError, ImportError):
    """The strategy module cannot be imported."""


def import_zorvik() -> types.ModuleType:
    """The strategy module, imported with stand-ins for the host modules if needed."""
    if "Zorvik" in sys.modules:
        return sys.modules["Zorvik"]
    registered: dict[str, types.ModuleType] = {}
    for name in HOST_MODULES:
        if name not in sys.modules:
            registered[name] = sys.modules[name] = closed_module(name)
    try:
        return importlib.import_module("Zorvik")
    except ImportError as exc:
        raise StrategyMissing(f"the Zorvik strategy module cannot be imported: {exc}") from exc
    finally:
        for name, module in registered.items():
            if sys.modules.get(name) is module:
                del sys.modules[name]


@contextmanager
def zorvik_on(crandel: object, live_graph: object = None,
              clock: Clock | None = None) -> Iterator[types.ModuleType]:
    """The strategy module with `crandel`, `live_graph` and `clock` in its namespace.

    The names it held before are put back afterwards, so a command leaves the
    process as it found it.
    """
    zorvik = import_zorvik()
    replacements = {"Crandel": crandel, "Live_Graph": live_graph, "time": clock}
    saved = {name: vars(zorvik).get(name, _MISSING) for name in _BOUND_NAMES}
    try:
        for name, value in replacements.items():
            if value is not None:
                setattr(zorvik, name, value)
        yield zorvik
    finally:
        for name, value in saved.items():
            if value is _MISSING:
                vars(zorvik).pop(name, None)
            else:
                setattr(zorvik, name, value)


_MISSING = object()

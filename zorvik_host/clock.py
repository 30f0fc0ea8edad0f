"""A clock that stands in for the `time` module of the strategy and the table.

The strategy's waits (7 s in the light wait, 1 s per stake, the table's
betting windows) add up to hours over a long session. The virtual clock
counts them without waiting, or waits a chosen fraction of them.
"""

from __future__ import annotations

import math
import time as _time
from collections.abc import Callable
from typing import Protocol


class Clock(Protocol):
    """What the strategy (as its `time` module) and the table need of a clock."""

    def time(self) -> float: ...

    def sleep(self, seconds: float, /) -> None: ...


class VirtualClock:
    """`time()` and `sleep()` on virtual seconds.

    speed=None waits for nothing; speed=60 spends one real second for every
    virtual minute slept.
    """

    def __init__(self, start: float | None = None, speed: float | None = None,
                 real_sleep: Callable[[float], None] = _time.sleep):
        if speed is not None and not (speed > 0 and math.isfinite(speed)):
            raise ValueError("the clock's speed must be a positive number")
        self.now = _time.time() if start is None else float(start)
        self.started = self.now
        self.speed = speed
        self._real_sleep = real_sleep

    def time(self) -> float:
        return self.now

    def monotonic(self) -> float:
        return self.now

    def sleep(self, seconds: float) -> None:
        seconds = float(seconds)
        if math.isnan(seconds):
            raise ValueError("Invalid value NaN (not a number)")
        if seconds < 0:
            raise ValueError("sleep length must be non-negative")
        self.now += seconds
        if self.speed is not None and seconds:
            self._real_sleep(seconds / self.speed)

    @property
    def elapsed(self) -> float:
        return self.now - self.started


class RealClock:
    """The real `time` functions behind the same face as the virtual clock."""

    def __init__(self) -> None:
        self.started = _time.time()

    time = staticmethod(_time.time)
    monotonic = staticmethod(_time.monotonic)
    sleep = staticmethod(_time.sleep)

    @property
    def elapsed(self) -> float:
        return _time.time() - self.started

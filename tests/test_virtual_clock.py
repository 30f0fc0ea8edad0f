"""The table's virtual clock: the time it counts and the real time it waits."""

import pytest

from zorvik_host.clock import VirtualClock


def test_the_virtual_clock_counts_sleeps_and_waits_the_chosen_fraction():
    waited = []
    clock = VirtualClock(start=1000.0, speed=50, real_sleep=waited.append)
    clock.sleep(7)
    clock.sleep(0)
    clock.sleep(1)
    assert clock.time() == 1008.0 and clock.elapsed == 8.0
    assert waited == [7 / 50, 1 / 50]
    fast = VirtualClock(real_sleep=waited.append)
    fast.sleep(3600)
    assert len(waited) == 2
    for bad in (-1, float("nan")):
        with pytest.raises(ValueError):
            clock.sleep(bad)
    with pytest.raises(ValueError):
        VirtualClock(speed=0)

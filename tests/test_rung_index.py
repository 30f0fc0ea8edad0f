"""The index of a block's states by rung and balance (strategy/exact/rung_index.hpp),
through a compiled probe (tests/probes/rung_index_probe.cpp), against a dict: each
state keeps the index it was given when its balance makes the grid finer, and the
index gives the states rung by rung, by balance within each (the order of a block's
rows)."""

import random
import subprocess
from pathlib import Path

import pytest

from compiled_probe import build_program

PROBE = Path(__file__).resolve().parent / "probes" / "rung_index_probe.cpp"


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    program = build_program(tmp_path_factory.mktemp("rung_index"), [PROBE], "rung_index_probe")

    def run(origin, states):
        text = f"{origin}\n" + "".join(f"{b} {lost} {t}\n" for b, lost, t in states)
        out = subprocess.run([str(program)], input=text, capture_output=True, text=True, check=True).stdout.split("\n")
        cut = out.index("order")
        return [int(x) for x in out[:cut]], [tuple(map(int, line.split())) for line in out[cut + 1:] if line]
    return run


def model(states):
    known, given = {}, []
    for s in states:
        given.append(known.setdefault(s, len(known)))
    order = sorted(known, key=lambda s: (s[1] * 3 + s[2], s[0]))
    return given, [(s[1] * 3 + s[2], known[s]) for s in order]


@pytest.mark.parametrize("steps", [
    [500],             # one grid all along
    [500, 100, 30],    # finer and finer as balances off the grid come (30 then 10 cents)
    [7, 3],            # coprime: the grid becomes the cent
], ids=["one grid", "finer grids", "coprime steps"])
def test_the_index_finds_each_state_and_orders_them_by_rung_and_balance(probe, steps):
    rng = random.Random(len(steps))
    origin = 100_000
    states = [(origin, 0, 0)]
    for step in steps:  # each stretch adds states of its step, below and above the first, and asks again
        for _ in range(300):
            states.append((origin + step * rng.randint(-40, 40), rng.randint(0, 4), rng.randint(0, 2)))
        states += rng.sample(states, 50)
    given, order = probe(origin, states)
    assert (given, order) == model(states)


def test_a_state_far_below_and_far_above_grows_the_window_both_ways(probe):
    states = [(0, 1, 2), (-10**7, 1, 2), (10**7, 1, 2), (5, 1, 2), (-10**7, 1, 2), (0, 0, 0)]
    assert probe(0, states) == model(states)

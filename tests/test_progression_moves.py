"""The progression's one list of moves (rules/moves.hpp) and the engines that read it.

A compiled probe (tests/probes/moves_probe.cpp) settles single spins with the
moves, and plays runs in doubles through `settle` and in cents through the cent
graph compiled from them, with the moves as they are and with one of them
changed, and solves the exact chain (strategy/exact) with the same moves. Every engine must follow a change to a move; the module's own batch runs
must match the probe's on the same stream of wheel numbers.
"""

import math
import random
import subprocess
from pathlib import Path

import pytest

from compiled_probe import STRATEGY, build_program

PROBE = Path(__file__).resolve().parent / "probes" / "moves_probe.cpp"

EVEN, SIMPLE, DOUBLE = 0, 1, 2
LOST, WON, WON_FIRST, WON_SECOND = 0, 1, 2, 3
CHANGES = ["double_loss_resets", "no_swap", "every_even_win_recovers", "light_win_resets"]


# The runs in cents step by two conditional moves in assembly where the
# compiler takes it, and in plain C++ on the others: both forms are built.
@pytest.fixture(scope="module", params=["assembly", "plain C++"])
def probe(request, tmp_path_factory):
    chain = sorted((STRATEGY / "exact").glob("*.cpp"))
    flags = () if request.param == "assembly" else ("-DZORVIK_CMOV_ASM=0",)
    # Standard C++ alone: no Python include path.
    program = build_program(tmp_path_factory.mktemp("moves"),
                            [PROBE, STRATEGY / "rules" / "cent_levels.cpp", *chain], "moves_probe", flags)

    def run(*args):
        return subprocess.run([str(program), *map(str, args)], capture_output=True, text=True,
                              check=True).stdout.split()
    return run


# The settlement's rows: (bet type, outcome, losses, stake, balance after the
# stake, last balance, unit) -> (balance, last balance, bet type, losses, next
# stake, what the table was told).
SETTLEMENT_CASES = [
    ("E1 recovery", (EVEN, WON, 0, 1, 99, 100, 1), (101, 101, EVEN, 0, 1, ["reset", "scan"])),
    ("E1 at equality", (EVEN, WON, 2, 3, 94, 100, 1), (100, 100, EVEN, 0, 1, ["reset", "scan"])),
    ("E2 short of recovery", (EVEN, WON, 3, 4, 90, 100, 1), (98, 100, SIMPLE, 3, 8, ["enter_columns"])),
    ("E3 loss", (EVEN, LOST, 0, 1, 99, 100, 1), (99, 100, EVEN, 1, 2, [])),
    ("E3 third loss rescans", (EVEN, LOST, 2, 3, 94, 100, 1), (94, 100, EVEN, 3, 4, ["scan"])),
    ("E3 unrounded unit", (EVEN, LOST, 1, 0.6, 99, 100, 0.3), (99, 100, EVEN, 2, 0.9, [])),
    ("S1 on column_1", (SIMPLE, WON_FIRST, 3, 8, 90, 100, 1), (102, 100, DOUBLE, 3, 12, [])),
    ("S1 on column_2 swaps", (SIMPLE, WON_SECOND, 3, 8, 90, 100, 1),
     (102, 100, DOUBLE, 3, 12, ["swap_columns"])),
    ("S1 rounding", (SIMPLE, WON_FIRST, 0, 0.25, 10, 100, 1), (10.38, 100, DOUBLE, 0, 0.38, [])),
    ("S2 loss", (SIMPLE, LOST, 3, 8, 90, 100, 1), (90, 100, EVEN, 4, 5, [])),
    ("S2 sixth loss rescans", (SIMPLE, LOST, 5, 12, 80, 100, 1), (80, 100, EVEN, 6, 7, ["scan"])),
    ("D1 heavy column", (DOUBLE, WON_FIRST, 3, 12, 90, 100, 1), (114, 100, EVEN, 0, 1, ["reset", "scan"])),
    ("D2 light column", (DOUBLE, WON_SECOND, 3, 12, 90, 100, 1), (102, 100, DOUBLE, 3, 12, ["repeat"])),
    ("D3 in neither column", (DOUBLE, WON, 3, 12, 90, 100, 1), (90, 100, DOUBLE, 3, 12, [])),
    ("D4 loss", (DOUBLE, LOST, 3, 12, 90, 100, 1), (90, 100, EVEN, 4, 5, [])),
]


@pytest.mark.parametrize("spin, expected", [case[1:] for case in SETTLEMENT_CASES],
                         ids=[case[0] for case in SETTLEMENT_CASES])
def test_the_table_settles_each_row(probe, spin, expected):
    balance, last, bet_type, lost, stake, *calls = probe("settle", *spin)
    assert (float(balance), float(last), int(bet_type), int(lost), float(stake), calls) == \
        tuple(map(float, expected[:2])) + (expected[2], expected[3], float(expected[4]), expected[5])


SETTINGS = [(1, 100, 10, 50), (0.5, 200, 50, 100), (0.07, 20, 3, 9)]


def played(probe, change, settings, seed, runs=1500):
    out = probe("runs", change, *settings, seed, runs)
    return (int(out[1]), int(out[2])), (int(out[4]), int(out[5]))


@pytest.mark.parametrize("settings", SETTINGS)
@pytest.mark.parametrize("change", ["none"] + CHANGES)
def test_runs_in_doubles_and_in_cents_follow_the_same_moves(probe, change, settings):
    in_doubles, in_cents = played(probe, change, settings, seed=11)
    assert in_cents == in_doubles


@pytest.mark.parametrize("change", CHANGES)
def test_a_changed_move_changes_the_runs(probe, change):
    standard = [played(probe, "none", s, seed=5)[1] for s in SETTINGS]
    changed = [played(probe, change, s, seed=5)[1] for s in SETTINGS]
    assert all(c != s for c, s in zip(changed, standard))


# The changes the chain's solve can take: it relies on a light-column win
# leaving the state where it is and on last balances that never fall.
CHAIN_CHANGES = ["double_loss_resets", "no_swap"]


@pytest.mark.parametrize("settings", SETTINGS)
def test_the_exact_chain_follows_the_table_as_the_runs_do(probe, settings):
    runs = 20000
    solved = {}
    for change in ["none"] + CHAIN_CHANGES:
        won, spins = map(float, probe("chain", change, *settings))
        (reached, drawn), _ = played(probe, change, settings, seed=5, runs=runs)
        assert abs(won - reached / runs) <= 4 * math.sqrt(won * (1 - won) / runs), change
        assert drawn / runs == pytest.approx(spins, rel=0.03), change
        solved[change] = won, spins
    # Losing on double columns back to one unit: far longer runs.
    assert solved["double_loss_resets"][1] > 1.5 * solved["none"][1]
    # The chain keeps no order of the columns: both hold 12 numbers.
    assert solved["no_swap"] == solved["none"]


# The changes it cannot take, refused before a state is built, with the reason.
CHAIN_REFUSALS = [
    ("every_even_win_recovers", "a move that lowers the last balance"),
    ("light_win_resets", "a light-column win that moves the state"),
    ("column_win_back_to_even", "a move back within a block"),
]


@pytest.mark.parametrize("change, reason", CHAIN_REFUSALS)
def test_the_exact_chain_refuses_a_table_it_cannot_follow(probe, change, reason):
    assert " ".join(probe("chain", change, *SETTINGS[0])) == f"refused: {reason}"


def genrand_state(seed):
    """The state std::mt19937(seed) starts from, as random.setstate takes it."""
    mt = [seed & 0xFFFFFFFF]
    for i in range(1, 624):
        mt.append((1812433253 * (mt[-1] ^ (mt[-1] >> 30)) + i) & 0xFFFFFFFF)
    return (3, tuple(mt) + (624,), None)


@pytest.mark.parametrize("settings", SETTINGS)
def test_the_modules_runs_follow_the_probes(probe, zorvik, settings):
    (reached, _), (cents_reached, spins) = played(probe, "none", settings, seed=23, runs=1000)
    assert cents_reached == reached
    random.setstate(genrand_state(23))
    percentage = zorvik.Zorvik_Percentage(*settings, "probe", True)
    assert percentage == round(reached * 100 / 1000, 2)
    # The module drew exactly the probe's wheel numbers.
    follower = random.Random()
    follower.setstate(genrand_state(23))
    for _ in range(spins):
        follower.randint(0, 36)
    assert random.getstate() == follower.getstate()

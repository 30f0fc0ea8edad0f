"""Runs played two at a time (strategy/runs/relay.hpp) give exactly the runs
played one after another: the same count, the same wins, the same end.

A compiled probe (tests/probes/relay_probe.cpp) plays one stream of wheel
numbers both ways, from many run starts and for many runs owed, with a graph
that keeps all levels or only a few (so that either half meets a run it cannot
play on); through the module,
whole estimates and their generator state are the pure-Python model's for
settings whose halves meet and settings whose runs are too long for a relay.
"""

import random
import subprocess

import pytest

import python_model as model
from compiled_probe import PROBES, STRATEGY, build_program
from python_model import from_seed


# The step in assembly, and in the plain C++ that other compilers build.
@pytest.fixture(scope="module", params=["assembly", "plain C++"])
def relay_probe(request, tmp_path_factory):
    flags = () if request.param == "assembly" else ("-DZORVIK_CMOV_ASM=0",)
    return build_program(tmp_path_factory.mktemp("relay"),
                         [PROBES / "relay_probe.cpp", STRATEGY / "rules" / "cent_levels.cpp"], "relay_probe", flags)


# Settings whose halves mostly meet, and ones whose runs are long; all levels
# kept, or so few that runs (the true one or the second half's) go past them.
@pytest.mark.parametrize("levels", [1 << 15, 5])
@pytest.mark.parametrize("settings", [(1, 100, 10, 50), (2, 100, 5, 50), (1, 50, 3, 20), (0.5, 200, 50, 100)])
def test_relayed_runs_are_the_runs_in_turn(relay_probe, settings, levels):
    out = subprocess.run([str(relay_probe), *map(str, settings), str(levels)], capture_output=True, text=True,
                         check=True).stdout.split()
    checked, wrong = map(int, out)
    assert checked > 100 and wrong == 0


# Short runs (relayed, the first call measuring their length, the later ones
# knowing it), and long ones (never relayed).
@pytest.mark.parametrize("settings", [(1, 100, 10, 50), (2, 100, 5, 50), (1, 50, 3, 20), (1, 100, 1, 50),
                                      (0.5, 200, 50, 100)])
def test_estimates_and_generator_as_python_leaves_them(zorvik, settings):
    args = (*settings, None, True)
    for seed in (1, 2, 3):
        assert from_seed(seed, zorvik.Zorvik_Percentage, *args) == from_seed(seed, model.Zorvik_Percentage, *args)


def first_runs_through_python(namespace, monkeypatch, runs):
    """Replaces `namespace`'s simulator by a Python function that calls the
    original and puts it back after `runs` calls; returns the calls seen."""
    calls = []
    original = namespace.Zorvik_Simulator

    def simulator(*settings):
        calls.append(settings)
        if len(calls) == runs:
            monkeypatch.setattr(namespace, "Zorvik_Simulator", original)
        return original(*settings)

    monkeypatch.setattr(namespace, "Zorvik_Simulator", simulator)
    return calls


def test_a_batch_after_runs_through_python_ends_where_python_does(zorvik, monkeypatch):
    # The first runs through a replaced simulator, the last 300 as a native
    # batch that ends within a relay.
    args = (1, 100, 10, 50, None, True)
    zorvik.Zorvik_Percentage(*args)  # the length of its runs known
    calls = first_runs_through_python(zorvik, monkeypatch, 700)
    model_calls = first_runs_through_python(model, monkeypatch, 700)
    assert from_seed(6, zorvik.Zorvik_Percentage, *args) == from_seed(6, model.Zorvik_Percentage, *args)
    assert len(calls) == len(model_calls) == 700

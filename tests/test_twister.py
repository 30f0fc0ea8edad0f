"""The Mersenne Twister of rules/twister.hpp against Python's `random`, bit
for bit: from a state random.getstate() shows, the probe's 32-bit outputs,
its randint(0, 36) numbers and the state it ends in are Python's.

The header is compiled into a small probe (tests/probes/twister_probe.cpp;
standard C++ only, no Python headers) with the block refill of runs/twister_block.cpp
(eight words at a time where the processor has AVX2): the state goes in as 625
numbers, the outputs come back as text, from either refill. Another probe
(tests/probes/sift_probe.cpp) sifts a block's wheel numbers at once.
"""

import random
import subprocess

import pytest

from compiled_probe import PROBES, STRATEGY, build_program

RUNS = STRATEGY / "runs"


@pytest.fixture(scope="module")
def twister(tmp_path_factory):
    program = build_program(tmp_path_factory.mktemp("twister"),
                            [PROBES / "twister_probe.cpp", RUNS / "twister_block.cpp", RUNS / "processor.cpp"],
                            "twister_probe")

    def run(state, outputs, numbers, by_block):
        words = " ".join(map(str, state))
        out = subprocess.run([str(program)], input=f"{words} {outputs} {numbers} {int(by_block)}", text=True,
                             capture_output=True, check=True).stdout.split()
        values = list(map(int, out))
        return values[:outputs], values[outputs:outputs + numbers], tuple(values[outputs + numbers:])
    return run


# Seeds, and draws before the state is taken: a fresh block, one part used,
# one used up to its last word.
@pytest.mark.parametrize("by_block", [False, True], ids=["header", "block refill"])
@pytest.mark.parametrize("seed, before", [(0, 0), (5, 1), (2**40 + 7, 623), (123, 624), (9, 1000)])
def test_twister_draws_as_python_does(twister, seed, before, by_block):
    generator = random.Random(seed)
    for _ in range(before):
        generator.getrandbits(32)
    version, state, gauss = generator.getstate()
    outputs, numbers, after = twister(state, 1500, 3000, by_block)
    assert outputs == [generator.getrandbits(32) for _ in range(1500)]
    assert numbers == [generator.randint(0, 36) for _ in range(3000)]
    assert after == generator.getstate()[1]


def temper(y):
    """The Twister's output of a state word."""
    y ^= y >> 11
    y ^= (y << 7) & 0x9D2C5680
    y ^= (y << 15) & 0xEFC60000
    return y ^ (y >> 18)


# Each path the sift may take: the plain loops, the SSSE3 passes, and the best
# this processor has (AVX-512's byte compress where it is there).
@pytest.fixture(scope="module", params=[0, 1, 2], ids=["plain", "ssse3", "best"])
def sift(request, tmp_path_factory):
    sources = [PROBES / "sift_probe.cpp", RUNS / "wheel_sift.cpp", RUNS / "twister_block.cpp", RUNS / "processor.cpp"]
    return build_program(tmp_path_factory.mktemp("sift"), sources, "sift_probe",
                         (f"-DZORVIK_SIFT_MOST={request.param}",))


# The wheel numbers of a block's words from a word on, sifted at once (64 words
# a step where the processor allows, the last step however many are left), are
# the ones randint(0, 36) takes from those words one by one.
@pytest.mark.parametrize("from_word", [0, 1, 47, 63, 64, 65, 560, 600, 623])
def test_a_block_sifted_at_once(sift, from_word):
    generator = random.Random(from_word)
    generator.getrandbits(32)  # a block made, its first output drawn
    words = generator.getstate()[1][:-1]
    out = subprocess.run([str(sift)], input=" ".join(map(str, words)) + f" {from_word}", text=True,
                         capture_output=True, check=True).stdout.split()
    assert list(map(int, out)) == [d for d in (temper(w) >> 26 for w in words[from_word:]) if d < 37]

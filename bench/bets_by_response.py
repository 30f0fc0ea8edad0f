"""The distribution of the number of bets from each block's own response, measured against
the engine's push (a sketch in numpy, to weigh the method before building it in the engine).

Each block (the states of one last balance) is played once from its entry, spin by spin, until
its mass has settled into one shape: with x the mass after t spins, x1 after t + 1 and lam the
ratio of their totals, the mass is then taken to shrink by lam a spin, and what leaves the
block after t + 1 + k spins to be lam^k times what left after t + 1. Then
e_{k+1} = A e_k + lam^k (x1 - lam x) for the error e_k of the mass after t + k spins (A: the
block's moves within it; with its moves out of it, every state's moves add up to 1, and the
chain is left for good), so the absolute error injected, lam^k |x1 - lam x|_1 summed over k,
is all that can ever leave the block wrongly: the error of everything the block sends on or
ends, summed over every spin and way out, is at most |x1 - lam x|_1 / (1 - lam). The blocks
are then combined in the order of their last balance: what reaches a block, convolved with its
response, is what it sends on; a block passes on an error in what reaches it without growing
it (same argument), so the blocks' bounds, each times the mass that reached it, add up.

    python bench/bets_by_response.py BASE_UNIT BALANCE GOAL MAX_LOSS [TOLERANCE]

(numpy; the chain is built in Python as tests/test_exact.py renders the rules, which takes a
minute or two at 600 k states).
"""
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from zorvik_host.recording import install_modules
install_modules()
from test_exact import run_chain
from zorvik_host import _exact
from zorvik_host.exact import _SETTLE_TOLERANCE
cfg = [float(x) for x in sys.argv[1:5]]
TOL = float(sys.argv[5]) if len(sys.argv) > 5 else 1e-12
graph, first = run_chain(*cfg)[:2]
playing = {s for s, v in graph.items() if isinstance(v, list) and v and not isinstance(v[0], str)}
blocks = {}
for s in playing: blocks.setdefault(s[1], []).append(s)
order = sorted(blocks)
entry_of = {}
for last, sts in blocks.items():
    ent = [s for s in sts if s[0] == last and s[2] == 0 and s[3] == first[3]]
    entry_of[last] = ent[0]
t0 = time.time()
resp = {}  # last -> (dict channel -> dense h, lam, bound)
for last in order:
    sts = blocks[last]; idx = {s: i for i, s in enumerate(sts)}; n = len(sts)
    src, dst, pr = [], [], []
    chans = {}
    csrc, cch, cpr = [], [], []
    for s in sts:
        for nxt, p in graph[s]:
            if nxt in idx:
                src.append(idx[s]); dst.append(idx[nxt]); pr.append(float(p))
            else:
                c = nxt[1] if nxt in playing else 'end'
                if c != 'end': assert nxt == entry_of[c], (nxt, c)
                k = chans.setdefault(c, len(chans))
                csrc.append(idx[s]); cch.append(k); cpr.append(float(p))
    src, dst, pr = map(np.array, (src, dst, pr)); csrc, cch, cpr = np.array(csrc), np.array(cch), np.array(cpr)
    x = np.zeros(n); x[idx[entry_of[last]]] = 1.0
    out = [np.zeros(len(chans))]  # out[s]: outflow at spin s
    t = 0
    while True:
        x1 = np.bincount(dst, weights=pr * x[src], minlength=n)
        o = np.bincount(cch, weights=cpr * x[csrc], minlength=len(chans))
        out.append(o)
        a, b = x.sum(), x1.sum()
        lam = b / a if a > 0 else 0.0
        bound = np.abs(x1 - lam * x).sum() / (1 - lam) if a > 0 and lam < 1 - 1e-9 else np.inf
        if a == 0: bound, lam = 0.0, 0.0
        x = x1; t += 1
        if bound <= TOL: break
    h = np.array(out)  # spins 0..t; tail from t+1: lam^k * o(t), k >= 1
    resp[last] = (h, lam, bound, {c: k for c, k in chans.items()}, t)
t1 = time.time()
# Combine in order of last balance; geometric tails written out until lam^k < 1e-20.
def full(h_col, lam):
    k = int(np.ceil(np.log(1e-20) / np.log(lam))) if 0 < lam < 1 else 0
    return np.concatenate([h_col, h_col[-1] * lam ** np.arange(1, k + 1)])
def conv(a, b):
    m = len(a) + len(b) - 1; N = 1 << (m - 1).bit_length()
    return np.fft.irfft(np.fft.rfft(a, N) * np.fft.rfft(b, N), N)[:m]
inputs = {order[0]: np.array([1.0])}
final = np.zeros(1); total_bound = 0.0; pushed = 0
for last in order:
    u = inputs.pop(last, None)
    if u is None: continue
    h, lam, bound, chans, t = resp[last]
    pushed += len(blocks[last]) * t
    total_bound += u.sum() * bound
    for c, k in chans.items():
        y = conv(u, full(h[:, k], lam))
        if c == 'end':
            if len(final) < len(y): final = np.pad(final, (0, len(y) - len(final)))
            final[:len(y)] += y
        else:
            v = inputs.get(c, np.zeros(0))
            if len(v) < len(y): v = np.pad(v, (0, len(y) - len(v)))
            v[:len(y)] += y; inputs[c] = v
t2 = time.time()
raw = _exact.solve(*cfg, None, 2**31 - 2, _SETTLE_TOLERANCE, 1e-15, 2e11, 2.0**34, None, 0)
ref = np.array(raw["bets"])
m = max(len(ref), len(final)); ref = np.pad(ref, (0, m - len(ref))); fin = np.pad(final, (0, m - len(final)))
print(f"states {len(graph)} blocks {len(order)}; responses played: {pushed:.3g} state updates; "
      f"responses {t1 - t0:.1f}s, combine {t2 - t1:.1f}s")
print(f"L1 distance to the tight push {np.abs(fin - ref).sum():.3g}, stated bound {total_bound:.3g} "
      f"(+ reference left out {raw['still_playing']:.3g}); most negative {fin.min():.3g}; spins played "
      f"{sorted(r[4] for r in resp.values())[::max(1, len(resp) // 6)]}")

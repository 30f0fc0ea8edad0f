"""Exact odds of a session: the simulator's progression solved as a Markov chain.

A run of the strategy is a finite absorbing Markov chain over the states
(balance, last_balance, bet_amount, bet_type, lost_on_even): a spin moves a
state on with probability 18/37 (even money won), 24/37 (one of the two
columns won: 12/37 each) or what is left (lost). `solve` gives, from the first
state, the probability of each ending and the distributions of the final
balance and of the number of spins.
"""

from __future__ import annotations

import math
import numbers
from dataclasses import asdict, dataclass

try:
    from . import _exact
except ImportError:  # a tree without the native engine built
    _exact = None

DEFAULT_MAX_STATES = 5_000_000

# The engine works in whole cents, exact for settings within this magnitude.
SETTING_LIMIT = 2.0 ** 35

PERCENTILES = (50, 90, 99)

# Percentiles are read off a distribution summed in floats; a cumulative sum
# this close to a level counts as reaching it.
_CDF_SLACK = 1e-12


class StateBudgetExceeded(RuntimeError):
    """The chain has more reachable states than the budget allows."""

    def __init__(self, states_seen: int, budget: int):
        super().__init__(
            f"the exact odds need more than {budget:,} states (max_states); "
            f"{states_seen:,} were reached before stopping")
        self.states_seen = states_seen
        self.budget = budget


@dataclass(frozen=True)
class ExactOdds:
    base_unit: float
    balance: float
    goal: float
    max_loss: float
    table_limit: float | None
    win_probability: float
    loss_probability: float
    table_limit_probability: float
    expected_profit: float
    profit_std: float
    expected_spins: float
    spins_percentiles: dict[int, int]
    spins_distribution: tuple[tuple[int, float], ...]
    final_balances: tuple[tuple[float, float], ...]
    expected_wagered: float
    loss_per_wager: float
    states: int

    def as_dict(self) -> dict:
        d = asdict(self)
        d["spins_percentiles"] = {str(p): n for p, n in self.spins_percentiles.items()}
        d["spins_distribution"] = [list(pair) for pair in self.spins_distribution]
        d["final_balances"] = [list(pair) for pair in self.final_balances]
        if math.isnan(self.loss_per_wager):
            d["loss_per_wager"] = None  # JSON has no nan
        return d


def _setting(name: str, value) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    x = float(value)
    if not math.isfinite(x):
        raise ValueError(f"{name} must be a finite number, not {value!r}")
    return x


def _money_setting(name: str, value) -> float:
    x = _setting(name, value)
    if abs(x) > SETTING_LIMIT:
        raise ValueError(f"{name} {value!r} is beyond what the exact odds can take "
                         f"(at most {SETTING_LIMIT:,.0f} in magnitude)")
    return x


def solve(base_unit, balance, goal, max_loss, table_limit=None, *,
          max_states: int = DEFAULT_MAX_STATES) -> ExactOdds:
    """The exact odds of a run of the simulator's progression with these settings.

    `table_limit`, when given, ends the run as soon as round(bet_amount / 2, 2)
    exceeds it, as the live session's third stop does. Raises ValueError for
    settings the engine cannot take and StateBudgetExceeded when the chain has
    more than `max_states` reachable states.
    """
    settings = (_money_setting("base_unit", base_unit), _money_setting("balance", balance),
                _money_setting("goal", goal), _money_setting("max_loss", max_loss))
    limit = None if table_limit is None else _setting("table_limit", table_limit)
    if isinstance(max_states, bool) or not isinstance(max_states, numbers.Integral):
        raise TypeError(f"max_states must be an int, not {type(max_states).__name__}")
    if max_states < 1:
        raise ValueError(f"max_states must be at least 1, not {max_states}")
    if _exact is None:
        chain = _python_chain(*settings, limit, int(max_states))
    else:
        chain = _native_chain(settings, limit, int(max_states))
    return _odds_from(settings, limit, chain)


def _native_chain(settings, limit, max_states):
    try:
        raw = _exact.solve(*settings, limit, max_states, _LEFT_BEHIND)
    except _exact.StateBudgetExceeded as e:
        raise StateBudgetExceeded(*e.args) from None
    spins = [(n, p) for n, p in enumerate(raw["spins"])]
    return {"states": raw["states"], "ends": raw["endings"], "finals": raw["finals"], "spins": spins,
            "wagered": raw["wagered"], "expected_spins": sum(n * p for n, p in spins)}


def _odds_from(settings, limit, chain) -> ExactOdds:
    """ExactOdds from the engine's raw answer.

    `chain` holds: states; ends (win, loss, table limit probabilities);
    spins, a list of (spins, probability); finals, a list of (final balance,
    probability); wagered, the expected sum of stakes; expected_spins.
    """
    base_unit, balance, goal, max_loss = settings
    win, loss, table = chain["ends"]
    finals = tuple(sorted((b, p) for b, p in chain["finals"] if p > 0))
    start = round(balance, 2)
    mass = sum(p for _, p in finals)
    profit = sum(p * (b - start) for b, p in finals) / mass if mass else 0.0
    variance = sum(p * (b - start - profit) ** 2 for b, p in finals) / mass if mass else 0.0
    spins = tuple((n, p) for n, p in sorted(chain["spins"]) if p > 0)
    wagered = chain["wagered"]
    return ExactOdds(
        base_unit=base_unit, balance=balance, goal=goal, max_loss=max_loss, table_limit=limit,
        win_probability=win, loss_probability=loss, table_limit_probability=table,
        expected_profit=profit, profit_std=math.sqrt(variance),
        expected_spins=chain["expected_spins"],
        spins_percentiles=_percentiles(spins),
        spins_distribution=spins, final_balances=finals,
        expected_wagered=wagered,
        loss_per_wager=-profit / wagered if wagered > 0 else math.nan,
        states=chain["states"])


def _percentiles(spins) -> dict[int, int]:
    found = {}
    total = 0.0
    levels = list(PERCENTILES)
    for n, p in spins:
        total += p
        while levels and total >= levels[0] / 100 - _CDF_SLACK:
            found[levels.pop(0)] = n
    for level in levels:  # only when the mass left out is what is missing
        found[level] = spins[-1][0] if spins else 0
    return found


# --- Pure-Python engine (stands in while the native one is not built) -------

_WIN, _LOSS, _TABLE = 0, 1, 2
_EVEN, _SIMPLE, _DOUBLE = 0, 1, 2
_P_EVEN = 18 / 37
_P_COLUMN = 12 / 37
_LEFT_BEHIND = 1e-13  # forward propagation stops once less mass than this is still playing


def _python_chain(base_unit, balance, goal, max_loss, limit, max_states):
    initial = round(balance, 2)
    goal, max_loss = round(goal, 2), round(max_loss, 2)
    target = initial + goal
    unit = round(base_unit, 2)

    def stake(lost, kind):
        even = round(base_unit, 2) if lost == 0 else round((lost + 1) * base_unit, 2)
        if kind == _EVEN:
            return even
        simple = round(2 * even, 2)
        return simple if kind == _SIMPLE else round((3 * simple) / 2, 2)

    def ending(state, first):
        b, _, lost, kind = state
        bet = stake(lost, kind)
        if not (b >= (initial - max_loss) + round(bet, 2) and b < target):
            return _WIN if b >= target else _LOSS
        if limit is not None and round(bet / 2, 2) > limit:
            return _TABLE
        if first and not unit > 0:
            return _LOSS
        return None

    def moves(state):
        b, last, lost, kind = state
        bet = stake(lost, kind)
        b = round(b - round(bet, 2), 2)
        lose = (b, last, lost + 1, _EVEN)
        if kind == _EVEN:
            won = round(b + round(2 * bet, 2), 2)
            if won >= round(last, 2):
                win = (won, round(won, 2), 0, _EVEN)
            else:
                win = (won, last, lost, _SIMPLE)
            return [(win, _P_EVEN), (lose, 1 - _P_EVEN)]
        if kind == _SIMPLE:
            won = round(b + round((3 * bet) / 2, 2), 2)
            return [((won, last, lost, _DOUBLE), 2 * _P_COLUMN), (lose, 1 - 2 * _P_COLUMN)]
        first = round(b + round(3 * ((2 * bet) / 3), 2), 2)
        second = round(b + round(3 * (bet / 3), 2), 2)
        return [((first, last, 0, _EVEN), _P_COLUMN), ((second, last, lost, _DOUBLE), _P_COLUMN),
                (lose, 1 - 2 * _P_COLUMN)]

    start = (initial, initial, 0, _EVEN)
    # Enumerate the reachable states with the ending of each (None: plays on).
    ends = {start: ending(start, True)}
    todo = [start]
    while todo:
        state = todo.pop()
        if ends[state] is not None:
            continue
        for nxt, _ in moves(state):
            if nxt not in ends:
                if len(ends) >= max_states:
                    raise StateBudgetExceeded(len(ends) + 1, max_states)
                ends[nxt] = ending(nxt, False)
                todo.append(nxt)

    ended = [0.0, 0.0, 0.0]
    finals: dict[float, float] = {}
    spins: dict[int, float] = {}
    wagered = 0.0
    mass = {start: 1.0}
    n = 0
    while mass:
        playing = {}
        for state, p in mass.items():
            end = ends[state]
            if end is not None:
                ended[end] += p
                finals[state[0]] = finals.get(state[0], 0.0) + p
                spins[n] = spins.get(n, 0.0) + p
            else:
                playing[state] = p
        if sum(playing.values()) < _LEFT_BEHIND:
            break
        mass = {}
        for state, p in playing.items():
            wagered += p * stake(state[2], state[3])
            for nxt, q in moves(state):
                mass[nxt] = mass.get(nxt, 0.0) + p * q
        n += 1
    expected_spins = sum(k * p for k, p in spins.items())
    return {"states": len(ends), "ends": tuple(ended), "finals": list(finals.items()),
            "spins": list(spins.items()), "wagered": wagered, "expected_spins": expected_spins}

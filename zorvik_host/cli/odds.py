"""`zorvik odds`: what one setting is worth, before playing it; and what `best-unit` and
`map` say alike of their figures."""

from __future__ import annotations

import argparse
import dataclasses
import random
import sys
from pathlib import Path
from typing import Callable

from .. import analysis, table_spins
from ..table_spins import TableSpins
from ..admission import SettingRefused, above_goal_note
from ..analysis import SECONDS_PER_SPIN, Odds, SettingOdds, setting_odds, wilson_interval
from ..exact import ExactOdds
from ..output import Output, percent, percent_range, strategy_prints_to_stderr
from ..progress import ProgressBar
from ..host import PlaySettings, TableOptions, format_time as _format_time
from ..live_graph import check_drawing
from .options import (Amount, CommandParser, Commands, add_data_dir, add_exact_options, add_json, add_one_setting,
                      whole)
from .setting import Setting, data_dir, takes_setting

MAX_ESTIMATES = 10_000


def add_parser(commands: Commands) -> CommandParser:
    p = commands.add_parser(
        "odds",
        description="The whole outcome of a session with these settings, computed exactly: the "
                    "probability of each ending, the expected profit per session and per hour at "
                    "the virtual table's pace, its spread, and the bets settled. The spins of the "
                    "wheel at the table (the bets, and the spins the scan waits for an even-money "
                    "option) and the session time are measured on sessions played as `zorvik play` "
                    "plays them. --sampled gives the strategy's own estimate from 1000 simulated "
                    "runs instead, with its 95% interval; so does a setting too large for the exact "
                    "engine, and the command says so. The strategy's estimate knows no table limit: "
                    "where the limit can end a session, the command says so first. An estimate "
                    "that would take more than a minute is refused, naming the smaller settings "
                    "that would answer.")
    add_one_setting(p)
    p.add_argument("--sampled", action="store_true",
                   help="estimate from simulated runs instead of the exact figures")
    p.add_argument("--estimates", type=whole(1, MAX_ESTIMATES), default=1, metavar="N",
                   help="repeat the 1000-run estimate N times (N x 1000 runs, as the JSON's"
                        " estimates and runs count them) for a tighter interval; more than 1"
                        " means --sampled (default: 1)")
    p.add_argument("--seed", type=whole(0), default=None,
                   help="seed the draws (the sampled runs, and the sessions played to count the spins),"
                        " to repeat an estimate")
    p.add_argument("--bets", action="store_true",
                   help="include the distribution of the number of bets (its 90th percentile)"
                        " even on a large chain, where it takes seconds to a minute")
    p.add_argument("--plot", action="store_true",
                   help="draw the distributions of the final balance and of the session length"
                        " to a PNG file in the data directory's plots/")
    add_data_dir(p, "pictures")
    add_exact_options(p)
    add_json(p)
    p.set_defaults(run=run, parser=p)
    return p


def money(x: float) -> str:
    return f"{x:+.2f}"


def _answer_lines(found: SettingOdds, runs: int) -> list[str]:
    if found.method == "exact" and found.exact is not None:
        return _exact_lines(found, found.exact)
    if found.sampled is not None:
        return _sampled_lines(found, found.sampled, runs)
    raise ValueError("odds without their figures")


def _sampled_lines(found: SettingOdds, sampled: Odds, runs: int) -> list[str]:
    low, high = percent_range(*wilson_interval(sampled.wins, sampled.runs))
    point_digits = max(1, len(low.partition(".")[2]))
    label = "Win probability, ignoring the table limit" if found.ignores_table_limit else "Win probability"
    lines = [f"{label}: {100 * found.win_probability:.{point_digits}f}% over {sampled.runs}"
             f" simulated runs (95% interval {low}% to {high}%)"]
    if runs > 1:
        spread = ", ".join(f"{p:.1f}" for p in sampled.percentages[:10])
        more = ", ..." if runs > 10 else ""
        lines.append(f"  the {runs} estimates: {spread}{more}")
    return lines


def limit_warning(found: SettingOdds, setting: Setting) -> list[str]:
    """What a sampled figure must say before anything else where the table limit can bind."""
    if not found.ignores_table_limit:
        return []
    lines = [f"The sampled figure ignores the table limit ({setting.table_limit}): the strategy's own"
             " estimate plays on where the table stops a session."]
    if found.exact is not None:
        e = found.exact
        lines.append(f"Exact, with the table limit: {percent(e.win_probability)} win"
                     f" ({percent(e.table_limit_probability)} of sessions end at the table limit).")
    return lines


def _exact_lines(found: SettingOdds, e: ExactOdds) -> list[str]:
    per_hour = found.profit_per_hour
    rows = [
        ("goal reached", percent(e.win_probability)),
        ("loss limit", percent(e.loss_probability)),
        ("table limit", percent(e.table_limit_probability)),
        ("expected profit", f"{money(e.expected_profit)} per session"
                            + (f", {money(per_hour)} per hour of play" if per_hour is not None else "")),
        ("std deviation", f"{e.profit_std:.2f} per session"),
    ]
    p90 = e.bets_percentiles.get(90)
    within = (f", 90% of sessions within {p90}" if p90 is not None else "" if found.distribution_left_out
              else " (add --bets for their distribution: slow on a chain this large)")
    rows.append(("bets", f"{found.expected_bets:.1f} settled on average{within}"))
    spins, seconds = found.table_spins, found.expected_seconds
    if spins is not None and seconds is not None:
        rows.append(("spins", f"{spins.expected_spins:.1f} at the table on average: {spins.expected_bets:.1f}"
                              f" bets, and {spins.scan_waits:.1f} the scan watched waiting for an option"))
        rows.append(("", f"(±{spins.standard_error:.1f}: measured on {spins.sessions} sessions played"
                         " as `zorvik play` plays them)"))
        rows.append(("session time", f"{_format_time(round(seconds))} on average"
                                     f" ({SECONDS_PER_SPIN:g} s per spin of the virtual table)"))
    width = max(len(label) for label, _ in rows)
    return ([f"Exact odds ({e.states} states):"]
            + [f"  {label:<{width}}  {value}" for label, value in rows])


def seed(args: argparse.Namespace) -> None:
    if args.seed is not None:
        random.seed(args.seed)


def sampling_note(out: Output, setting: Setting, needs_exact: str | None = None
                  ) -> Callable[[SettingOdds], None]:
    """What is said before the sampling starts: that the limit is ignored, and why it samples.
    `needs_exact`: the option asked for that sampled runs cannot answer; where the exact odds
    are out of reach, the command is refused (SettingRefused) before anything is sampled."""
    def before_sampling(pending: SettingOdds) -> None:
        if pending.fallback and needs_exact:
            raise SettingRefused(f"{needs_exact} needs the exact odds, which are out of reach here"
                                 f" ({pending.fallback}); give a larger --max-states, or leave"
                                 f" {needs_exact} out for the sampled win probability")
        for line in limit_warning(pending, setting):
            out.note(line)
        if pending.fallback:
            out.note(f"The exact odds are out of reach here ({pending.fallback});"
                     " these figures are sampled instead.")
    return before_sampling


# Work shorter than this goes without a word.
SAY_SECONDS = 5.0


def _distribution_note(out: Output, bars: list[ProgressBar]) -> analysis.DistributionHook:
    """Where the distribution of the bets takes seconds or more: says so first, then
    shows the states done on a progress line (kept in `bars`, for the caller to close)."""
    def before_distribution(found: ExactOdds) -> Callable[[int], object] | None:
        seconds = analysis.distribution_seconds(found)
        if seconds < SAY_SECONDS:
            return None
        out.note(f"Working out the distribution of the bets over {found.states:,} states:"
                 f" about {analysis.about(seconds)}.")
        bar = ProgressBar(found.states, "distribution of the bets", unit="state")
        bars.append(bar)
        return lambda done: bar.update(min(done, found.states))
    return before_distribution


# From this many states on, the states a chain needs are said up front, before the
# wait they bring.
SAY_STATES = 1_000_000


def exact_work_shown(setting: Setting, max_states: int | None, bars: list[ProgressBar]
                     ) -> Callable[[int], object] | None:
    """Says up front (on standard error) how many states the exact odds need at least, where
    that is many, and answers what shows the states built on a progress line (kept in
    `bars`, for the caller to close); None where the bound alone is over the budget, and
    the chain refused at once."""
    from ..exact import DEFAULT_MAX_STATES, states_at_least
    budget = DEFAULT_MAX_STATES if max_states is None else max_states
    least = states_at_least(setting.run_settings(), enough=budget)
    if least > budget:
        return None
    if least >= SAY_STATES:
        print(f"The exact odds need at least {least:,} states (the budget is {budget:,}, --max-states):"
              " building and solving them takes a while.", file=sys.stderr, flush=True)
    bar = ProgressBar(None, "exact odds, states built", unit="states")
    bars.append(bar)
    return bar.update


# What measuring the spins at the table of a setting takes: the session's settings, the
# exact expected bets, the table's options, the money at the table and the seed.
SpinsJob = tuple[PlaySettings, float, TableOptions, Amount, "int | None"]


def table_spins_job(found: SettingOdds, setting: Setting, seed: int | None = None) -> SpinsJob:
    """What measure_table_spins needs for the exact odds `found` of `setting`."""
    bets = found.expected_bets
    if bets is None:
        raise ValueError("the spins at the table are measured beside the exact odds")
    play_settings = PlaySettings(currency=setting.currency, base_unit=setting.unit,
                                 initial_balance=setting.balance, goal=setting.goal,
                                 max_loss=setting.max_loss)
    return play_settings, bets, setting.table_options(), setting.bankroll, seed


def measure_table_spins(job: SpinsJob, progress: Callable[[int], None] | None = None) -> TableSpins:
    """The spins at the table that `zorvik play` will show, measured on played sessions."""
    play_settings, bets, options, bankroll, seed = job
    return table_spins.estimate(play_settings, bets, table_options=options, bankroll=bankroll, seed=seed,
                                progress=progress)


def with_table_spins(found: SettingOdds, setting: Setting, seed: int | None = None) -> SettingOdds:
    """`found` with the spins at the table that `zorvik play` will show, measured on played sessions."""
    job = table_spins_job(found, setting, seed)
    bar = ProgressBar(table_spins.sessions_for(job[1]), "playing sessions to count the spins", unit="session")
    try:
        spins = measure_table_spins(job, bar.update)
    finally:
        bar.close()
    return dataclasses.replace(found, table_spins=spins)


@takes_setting
def run(setting: Setting, args: argparse.Namespace, out: Output) -> int:
    setting.check()
    sampled = args.sampled or args.estimates > 1  # repeating the estimate is sampling
    if sampled and args.plot:
        raise SettingRefused("--plot draws the exact distributions; sampled runs give the win"
                             " probability only")
    if sampled and args.bets:
        raise SettingRefused("--bets adds the exact distribution of the bets; sampled runs give the"
                             " win probability only")
    if args.data_dir is not None and not args.plot:
        raise SettingRefused("--data-dir is where --plot draws: without --plot nothing is kept")
    if args.plot:
        check_drawing()
    plots = data_dir(args).create_plots() if args.plot else None  # before any work
    seed(args)
    note = above_goal_note(setting.unit, setting.goal)
    if note:
        out.note(note)
    bar = ProgressBar(args.estimates, "estimating", unit="estimate") if args.estimates > 1 else None
    distribution_bars: list[ProgressBar] = []
    try:
        solving = None if sampled else exact_work_shown(setting, args.max_states, distribution_bars)
        with strategy_prints_to_stderr():
            found = setting_odds(setting.run_settings(), sampled=sampled, estimates=args.estimates,
                                 max_states=args.max_states,
                                 distribution=True if args.bets or args.plot else None,
                                 progress=bar.update if bar else None,
                                 before_sampling=sampling_note(
                                     out, setting, "--plot" if args.plot else "--bets" if args.bets else None),
                                 before_distribution=_distribution_note(out, distribution_bars),
                                 solve_progress=solving)
    finally:
        if bar:
            bar.close()
        for shown in distribution_bars:
            shown.close()
    if found.distribution_left_out:
        out.note(f"Note: {found.distribution_left_out}; the other figures are exact.")
    if found.method == "exact":
        found = with_table_spins(found, setting, seed=args.seed)
    for line in _answer_lines(found, args.estimates):
        out.line(line)
    out.line(f"  {setting.describe()}")
    if found.method == "sampled":
        out.line("  (the sampled runs give the win probability only)")
    document = {"settings": setting.as_dict(), **found.as_dict(), "plot": None}
    if plots is not None:
        document["plot"] = str(_plot_odds(setting, found, plots, out))
    out.set_document(document)
    return 0


def _plot_odds(setting: Setting, found: SettingOdds, folder: Path, out: Output) -> Path:
    if found.exact is None:
        raise SettingRefused("--plot draws the exact distributions, which this setting does not have"
                             " (sampled runs give the win probability only)")
    from ..plots import draw_distributions
    tag = (f"{setting.base_unit}-{setting.balance}-{setting.goal}-{setting.max_loss}"
           f"-{setting.table_limit}-{setting.currency}")
    path = folder / f"odds-{tag}.png"
    draw_distributions(found.exact, path, title=f"Zorvik: {setting.describe()}",
                       spins_at_table=found.expected_spins)
    out.note(f"Distributions drawn to {path}")
    return path



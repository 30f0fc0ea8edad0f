"""`zorvik plan`: the settings worth playing for a balance, from a grid solved exactly."""

from __future__ import annotations

import argparse
import dataclasses
import hashlib
from collections import Counter
from pathlib import Path
from typing import Any, Callable, Sequence

from .. import exact_sweep, plan, sweep
from ..admission import SettingRefused
from ..analysis import SettingOdds, setting_odds
from ..chips import format_amount, to_cents
from ..host import format_time
from ..output import Output, percent
from ..plan import OVER_BUDGET, REFUSED, SOLVED, PlanCell
from ..plots import prepare_drawing
from ..progress import ProgressBar
from .map import grid_steps
from .odds import measure_table_spins, money, table_spins_job
from .options import (Amount, CommandParser, Commands, add_data_dir, add_exact_options, add_jobs, add_json,
                      add_one_setting, amounts, whole)
from .setting import Setting, data_dir, takes_setting

# Reasons listed in the text answer; --json lists every cell with its own.
REASONS_SHOWN = 8


def add_parser(commands: Commands) -> CommandParser:
    p = commands.add_parser(
        "plan",
        description="Solve every setting of a grid of base units, goals and max losses exactly, and "
                    "give the frontier: the settings that no other setting beats on both win "
                    "probability and expected profit per session, best win probability first, each "
                    "with its figures as `zorvik odds` gives them. Cells the table cannot play are "
                    "counted with the reason (as best-unit gives it), and so are those beyond the "
                    "state budget. --base-unit, --goal and --max-loss name your own setting, which "
                    "is set beside the frontier; the goal and the max loss also set the default grid.")
    add_one_setting(p)
    p.add_argument("--units", type=amounts, default=None, metavar="LIST",
                   help="the base units of the grid (default: the table's chips that the balance,"
                        " the table limit and the grid leave room for)")
    p.add_argument("--goals", type=amounts, default=None, metavar="LIST",
                   help="the goals of the grid (default: ten steps up to twice the goal, and the goal)")
    p.add_argument("--max-losses", type=amounts, default=None, metavar="LIST",
                   help="the max losses of the grid (default: ten steps up to the money at the table,"
                        " and the max loss)")
    p.add_argument("--seed", type=whole(0), default=None,
                   help="seed the sessions played to count the spins of the frontier's settings")
    p.add_argument("--plot", action="store_true",
                   help="draw every solved setting and the frontier to a PNG file in the data"
                        " directory's plots/")
    add_data_dir(p, "pictures")
    add_exact_options(p)
    add_jobs(p)
    add_json(p)
    p.set_defaults(run=run, parser=p)
    return p


@takes_setting
def run(setting: Setting, args: argparse.Namespace, out: Output) -> int:
    setting.check_money()
    if args.data_dir is not None and not args.plot:
        raise SettingRefused("--data-dir is where --plot draws: without --plot nothing is kept")
    exact_sweep.start_early(args.jobs, args.scheduler)
    if args.plot:
        prepare_drawing()
    folder = data_dir(args).create_plots() if args.plot else None  # before any work
    chips = setting.table_chips()
    goals = setting.goals or grid_steps(2 * setting.goal, setting.goal)
    losses = setting.max_losses or grid_steps(setting.bankroll, setting.max_loss)
    table = plan.Table(setting.balance, setting.bankroll, chips, setting.table_limit)
    units = setting.units or plan.default_units(setting.chip_values, goals, losses, table)
    if not units:
        raise SettingRefused(f"none of the table's chips ({chips.describe()}) can be a base unit of this"
                           " grid; give --units, or other --goals and --max-losses")
    mine = (setting.unit, setting.goal, setting.max_loss)
    on_grid = _cents(mine) in {_cents((u, g, m)) for u in units for g in goals for m in losses}
    from ..exact_budget import DEFAULT_MAX_STATES
    budget = DEFAULT_MAX_STATES if args.max_states is None else args.max_states
    total = len(units) * len(goals) * len(losses) + (not on_grid)
    bar = ProgressBar(total, "solving", unit="cell")
    try:
        cells = plan.solve_grid(units, goals, losses, table, max_states=budget, jobs=args.jobs,
                                extra=[] if on_grid else [mine], on_done=_counted(bar),
                                scheduler=args.scheduler)
    finally:
        bar.close()
    given = next(c for c in cells if _cents(c.key) == _cents(mine))
    grid = cells if on_grid else cells[:-1]
    points = _points(plan.frontier(grid), setting, args)
    counts = Counter(c.status for c in grid)
    document: dict[str, Any] = {
        "settings": setting.as_dict(), "base_units": list(units), "goals": list(goals), "max_losses": list(losses),
        "frontier": [{"base_unit": c.base_unit, "goal": c.goal, "max_loss": c.max_loss, **o.as_dict()}
                     for c, o in points],
        "cells": [c.as_dict() for c in grid],
        "solved": counts[SOLVED], "refused": counts[REFUSED], "over_budget": counts[OVER_BUDGET],
        "given": given.as_dict(), "given_on_grid": on_grid,
        "given_on_frontier": any(c is given for c, _ in points), "plot": None}
    out.set_document(document)
    for line in _frontier_lines(points, given, setting) if points else []:
        out.line(line)
    for line in _count_lines(grid, counts, budget):
        out.line(line)
    if not points:
        out.note("No setting of the grid could be solved: give other --units, --goals or --max-losses,"
                 " or a larger --max-states.")
        return 2
    out.line(_given_line(given, points, on_grid, setting.currency))
    if folder is not None:
        from ..plan_plot import draw_plan
        path = folder / f"plan-{setting.balance}-{setting.table_limit}-{_grid_tag(units, goals, losses)}.png"
        document["plot"] = str(draw_plan(path, grid, [c for c, _ in points], given, title=(
            f"Zorvik plan: balance {setting.balance}, table limit {setting.table_limit} ({setting.currency})")))
        out.note(f"Plan drawn to {path}")
    return 0


def _counted(bar: ProgressBar) -> Callable[..., None]:
    """A sweep's on_done that moves `bar` on by one for each thing done."""
    done = 0

    def one_done(*_: object) -> None:
        nonlocal done
        done += 1
        bar.update(done)
    return one_done


def _cents(key: Sequence[Amount]) -> tuple[int, ...]:
    return tuple(to_cents(v) for v in key)


def _grid_tag(units: Sequence[Amount], goals: Sequence[Amount], losses: Sequence[Amount]) -> str:
    """A file name part that tells the grid, and tells grids apart."""
    def axis(values: Sequence[Amount]) -> str:
        return f"{min(values):g}-{max(values):g}x{len(values)}"
    digest = hashlib.sha256(repr([[to_cents(v) for v in a] for a in (units, goals, losses)])
                            .encode()).hexdigest()[:6]
    return f"units{axis(units)}-goals{axis(goals)}-losses{axis(losses)}-{digest}"


def _points(cells: Sequence[PlanCell], setting: Setting, args: argparse.Namespace
            ) -> list[tuple[PlanCell, SettingOdds]]:
    """The frontier's cells with their odds as `zorvik odds` gives them for each setting:
    the spins at the table measured on the cores (each measure is seeded, so the cores
    change nothing)."""
    found, jobs = [], []
    for cell in cells:
        point = dataclasses.replace(setting, base_unit_cents=to_cents(cell.base_unit), goal_cents=to_cents(cell.goal),
                                    max_loss_cents=to_cents(cell.max_loss))
        found.append(setting_odds(point.run_settings(), max_states=args.max_states, solved=cell.odds))
        jobs.append(table_spins_job(found[-1], point, args.seed))
    bar = ProgressBar(len(jobs), "counting the spins at the table", unit="setting")
    try:
        spins = sweep.run_cells(measure_table_spins, jobs, jobs=args.jobs, on_done=_counted(bar))
    finally:
        bar.close()
    return [(c, dataclasses.replace(o, table_spins=s)) for c, o, s in zip(cells, found, spins)]


def _frontier_lines(points: Sequence[tuple[PlanCell, SettingOdds]], given: PlanCell,
                    setting: Setting) -> list[str]:
    header = ("base unit", "goal", "max loss", "win", "profit/session", "profit/hour", "bets", "session time")
    def amount(value: object) -> str:
        return format_amount(value, setting.currency)
    rows = []
    for c, o in points:
        hour, seconds = o.profit_per_hour, o.expected_seconds
        rows.append((amount(c.base_unit), amount(c.goal), amount(c.max_loss), percent(o.win_probability),
                     money(o.expected_profit or 0.0), "" if hour is None else money(hour),
                     f"{o.expected_bets or 0.0:.1f}", "" if seconds is None else format_time(round(seconds))))
    widths = [max(len(h), *(len(r[k]) for r in rows)) for k, h in enumerate(header)]
    lines = [f"Frontier for balance {amount(setting.balance)}, table limit {amount(setting.table_limit)}"
             f" ({setting.currency}):"
             f" {len(points)} setting(s) that no other beats on both win probability and expected profit",
             "  " + "  ".join(h.rjust(w) for h, w in zip(header, widths))]
    for (c, _), row in zip(points, rows):
        mark = "*" if c is given else " "
        lines.append(mark + " " + "  ".join(v.rjust(w) for v, w in zip(row, widths)))
    return lines


def _count_lines(grid: Sequence[PlanCell], counts: Counter[str], budget: int) -> list[str]:
    lines = [f"Cells: {len(grid)} in all; {counts[SOLVED]} solved, {counts[REFUSED]} refused,"
             f" {counts[OVER_BUDGET]} beyond the budget of {budget:,} states"]
    reasons = Counter(c.reason for c in grid if c.status == REFUSED).most_common()
    for reason, n in reasons[:REASONS_SHOWN]:
        lines.append(f"  refused {n:>4}: {reason}")
    if len(reasons) > REASONS_SHOWN:
        lines.append(f"  refused for {len(reasons) - REASONS_SHOWN} other reasons (--json gives every cell's)")
    return lines


def _given_line(given: PlanCell, points: Sequence[tuple[PlanCell, SettingOdds]], on_grid: bool,
                currency: str) -> str:
    def named(c: PlanCell) -> str:
        return (f"base unit {format_amount(c.base_unit, currency)}, goal {format_amount(c.goal, currency)},"
                f" max loss {format_amount(c.max_loss, currency)}")
    where = "" if on_grid else " (not on the grid)"
    name = f"Your setting ({named(given)}){where}"
    if given.status != SOLVED:
        return f"{name}: not solved ({given.reason})."
    win, profit = given.figures
    said = f"{name}: {percent(win)} win, {money(profit)} per session"
    if any(c is given for c, _ in points):
        return f"{said}; on the frontier (marked *)."
    rivals = [c for c, _ in points if plan.beats(c.figures, given.figures)]
    if not rivals:  # off the grid, and beaten by none of it
        return f"{said}; no setting of the grid beats it on both."
    r = rivals[0]
    rw, rp = r.figures
    return (f"{said}; beaten on both by {named(r)}"
            f" ({percent(rw)} win, {money(rp)} per session).")

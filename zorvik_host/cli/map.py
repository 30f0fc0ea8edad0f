"""`zorvik map`: heat maps of the odds over goals and max losses."""

from __future__ import annotations

import argparse
import dataclasses
import hashlib
import math
from collections import Counter
from typing import NoReturn, Sequence

from .. import exact_sweep, sweep
from ..admission import SettingRefused
from ..analysis import setting_odds
from ..chips import to_cents
from ..output import Output
from ..plots import prepare_drawing
from ..progress import ProgressBar
from .odds import sampling_note
from .options import (Amount, CommandParser, Commands, add_data_dir, add_exact_options, add_jobs, add_json,
                      add_one_setting, amounts)
from .setting import Setting, data_dir, takes_setting


def add_parser(commands: Commands) -> CommandParser:
    p = commands.add_parser(
        "map",
        description="Draw two PNG heat maps for one base unit and balance: the exact win "
                    "probability, and the expected profit per session (losses in red, gains in "
                    "blue), over a grid of goals and max losses, with the given setting circled "
                    "where it is on the grid. Grid points that odds would refuse, or that need more "
                    "states than the budget, are left blank (hatched); a map that would be blank "
                    "throughout is refused. The file names carry the grid.")
    add_one_setting(p)
    p.add_argument("--goals", type=amounts, default=None, metavar="LIST",
                   help="the goals of the grid (default: ten steps up to twice the goal, and the goal)")
    p.add_argument("--max-losses", type=amounts, default=None, metavar="LIST",
                   help="the max losses of the grid (default: ten steps up to the money at the table,"
                        " and the max loss)")
    add_data_dir(p, "pictures")
    add_exact_options(p)
    add_jobs(p)
    add_json(p)
    p.set_defaults(run=run, parser=p)
    return p


GRID_STEPS = 10
BLANK_REFUSED = "blank: a setting odds refuses"


def grid_steps(top: float, given: Amount, steps: int = GRID_STEPS) -> tuple[Amount, ...]:
    """`steps` values from top/steps up to top, to the cent, and the `given` one among
    them, in order and without repeats."""
    values: list[Amount] = [given]
    for k in range(1, steps + 1):
        v = round(top * k / steps, 2)
        if v > 0 and to_cents(v) not in {to_cents(x) for x in values}:
            values.append(int(v) if float(v).is_integer() else v)
    return tuple(sorted(values))


def _refusal(setting: Setting, goal: Amount, max_loss: Amount) -> str | None:
    """What odds would answer to this goal and max loss with the rest of the setting:
    its refusal, or None where it would work them out."""
    try:
        dataclasses.replace(setting, goal_cents=to_cents(goal), max_loss_cents=to_cents(max_loss)).check()
    except SettingRefused as exc:
        return str(exc)
    return None


def grid_tag(goals: Sequence[float], losses: Sequence[float]) -> str:
    """A file name part that tells the grid, and tells grids apart."""
    def axis(values: Sequence[float]) -> str:
        return f"{min(values):g}-{max(values):g}x{len(values)}"
    digest = hashlib.sha256(repr(([to_cents(g) for g in goals], [to_cents(m) for m in losses]))
                            .encode()).hexdigest()[:6]
    return f"goals{axis(goals)}-losses{axis(losses)}-{digest}"


def _blank_throughout(budget: int, refused: dict[tuple[int, int], str]) -> NoReturn:
    which = "every point of the grid" + ("" if not refused else " that odds does not refuse")
    raise SettingRefused(f"{which} needs more than {budget:,} states: the map would"
                         " be blank; give smaller --goals and --max-losses, or a larger base unit")


def _on_grid(value: float, axis: Sequence[float]) -> bool:
    return to_cents(value) in {to_cents(v) for v in axis}


@takes_setting
def run(setting: Setting, args: argparse.Namespace, out: Output) -> int:
    setting.check()
    unit = setting.unit
    money = setting.bankroll
    goals = setting.goals or grid_steps(2 * setting.goal, setting.goal)
    losses = setting.max_losses or grid_steps(money, setting.max_loss)
    refused = {(i, j): why for i, loss in enumerate(losses) for j, goal in enumerate(goals)
               for why in [_refusal(setting, goal, loss)] if why is not None}
    if len(refused) == len(goals) * len(losses):
        reasons = list(dict.fromkeys(refused.values()))
        raise SettingRefused(f"odds refuses every point of the grid, so the map would be blank: {reasons[0]}"
                             + ("" if len(reasons) == 1 else f" (and {len(reasons) - 1} other reason(s))"))
    from .. import exact
    budget = exact.DEFAULT_MAX_STATES if args.max_states is None else args.max_states
    # The bound that odds refuses a chain by before building it rules out cells at once.
    mine_settings = setting.run_settings()
    grid = {(i, j): mine_settings._replace(goal=goals[j], max_loss=losses[i])
            for i in range(len(losses)) for j in range(len(goals)) if (i, j) not in refused}
    beyond = {cell for cell, settings in grid.items()
              if exact.states_at_least(settings, enough=budget) > budget}
    if len(refused) + len(beyond) == len(goals) * len(losses):
        _blank_throughout(budget, refused)
    exact_sweep.start_early(args.jobs, args.scheduler)
    prepare_drawing()
    folder = data_dir(args).create_plots()  # before any work
    # The setting's own odds first: where they would have to be sampled for too long, the
    # command stops before it has computed anything.
    mine = setting_odds(mine_settings, max_states=args.max_states, distribution=False,
                        before_sampling=sampling_note(out, setting))
    win = [[math.nan] * len(goals) for _ in losses]
    profit = [[math.nan] * len(goals) for _ in losses]
    cells = [(i, j) for i in range(len(losses)) for j in range(len(goals))]
    playable = [(i, j) for i, j in cells if (i, j) not in refused and (i, j) not in beyond]
    bar = ProgressBar(len(cells), "solving", unit="cell")
    done = len(cells) - len(playable)  # grid points odds refuses, or the bound rules out, are done at once

    def one_done(_index: int = 0, _found: object = None) -> None:
        nonlocal done
        done += 1
        bar.update(done)

    try:
        bar.update(done)
        found = exact_sweep.solve_all([grid[cell] for cell in playable], max_states=budget, jobs=args.jobs,
                                      on_done=one_done, scheduler=args.scheduler)
    finally:
        bar.close()
    for (i, j), e in zip(playable, found):
        if not isinstance(e, sweep.OverBudget):
            win[i][j], profit[i][j] = e.win_probability, e.expected_profit
    over = beyond | {(i, j) for i, j in playable if math.isnan(win[i][j])}
    if all(math.isnan(v) for row in win for v in row):
        _blank_throughout(budget, refused)
    from ..plots import draw_heat_map
    on_grid = _on_grid(setting.goal, goals) and _on_grid(setting.max_loss, losses)
    point = (setting.goal, setting.max_loss) if on_grid else None
    tag = f"{unit}-{setting.balance}-{setting.table_limit}-{setting.currency}-{grid_tag(goals, losses)}"
    marked = (f"marked: goal {setting.goal}, max loss {setting.max_loss}" if on_grid else
              f"goal {setting.goal}, max loss {setting.max_loss} is not on this grid")
    title = (f"base unit {unit}, balance {setting.balance}, table limit {setting.table_limit}"
             f" ({setting.currency})\n{marked}")
    blanks = {**{cell: BLANK_REFUSED for cell in refused},
              **{cell: f"blank: more than {budget:,} states" for cell in over}}
    win_path = draw_heat_map(folder / f"map-win-{tag}.png", goals, losses,
                             [[100 * v for v in row] for row in win], point, blanks,
                             title=f"Win probability (%): {title}", label="win probability (%)",
                             value_format="{:.0f}", kind="probability")
    profit_path = draw_heat_map(folder / f"map-profit-{tag}.png", goals, losses, profit, point, blanks,
                                title=f"Expected profit per session: {title}",
                                label="expected profit per session", value_format="{:+.1f}",
                                kind="money")
    out.note(f"Win probability map drawn to {win_path}")
    out.note(f"Expected profit map drawn to {profit_path}")
    if not on_grid:
        out.note(f"Your setting (goal {setting.goal}, max loss {setting.max_loss}) is not on this grid,"
                 " so neither map marks it.")
    if over:
        out.note(f"{len(over)} grid point(s) needed more than {budget:,} states and are left blank.")
    for why, count in Counter(refused.values()).items():
        out.note(f"{count} grid point(s) are left blank, as odds refuses them: {why}")
    document = {"settings": setting.as_dict(), **mine.as_dict(), "goals": list(goals),
                "max_losses": list(losses), "setting_on_grid": on_grid,
                "win_probability_grid": win, "expected_profit_grid": profit,
                "win_map": str(win_path), "profit_map": str(profit_path)}
    out.set_document(document)
    return 0

"""`zorvik odds`, `zorvik best-unit` and `zorvik map`: what a setting is worth, before playing it."""

from __future__ import annotations

import math
import random

from . import analysis, sweep
from .admission import SettingRefused, check_money, why_unit_not_tried
from .analysis import SECONDS_PER_SPIN, SettingOdds, setting_odds, wilson_interval
from .cli_common import bankroll, check_setting, chip_values, data_dir, table_chips, table_limit
from .output import Output, percent, percent_range, strategy_prints_to_stderr
from .progress import ProgressBar
from .table import _format_time


def _settings_text(args, unit=None) -> str:
    unit = args.base_unit if unit is None else unit
    return (f"base unit {unit}, balance {args.balance}, goal {args.goal}, max loss {args.max_loss},"
            f" table limit {table_limit(args)} ({args.currency})")


def _money(x: float) -> str:
    return f"{x:+.2f}"


def _sampled_lines(found: SettingOdds, runs: int) -> list[str]:
    sampled = found.sampled
    low, high = percent_range(*wilson_interval(sampled.wins, sampled.runs))
    point_digits = max(1, len(low.partition(".")[2]))
    lines = [f"Win probability: {100 * found.win_probability:.{point_digits}f}% over {sampled.runs}"
             f" simulated runs (95% interval {low}% to {high}%)"]
    if runs > 1:
        spread = ", ".join(f"{p:.1f}" for p in sampled.percentages[:10])
        more = ", ..." if runs > 10 else ""
        lines.append(f"  the {runs} estimates: {spread}{more}")
    return lines


def _exact_lines(found: SettingOdds) -> list[str]:
    e = found.exact
    per_hour = found.profit_per_hour
    rows = [
        ("goal reached", percent(e.win_probability)),
        ("loss limit", percent(e.loss_probability)),
        ("table limit", percent(e.table_limit_probability)),
        ("expected profit", f"{_money(e.expected_profit)} per session"
                            + (f", {_money(per_hour)} per hour of play" if per_hour is not None else "")),
        ("std deviation", f"{e.profit_std:.2f} per session"),
    ]
    p90 = e.spins_percentiles.get(90)
    within = f", 90% of sessions within {p90}" if p90 is not None else \
        " (add --spins for their distribution: slow on a chain this large)"
    rows.append(("spins", f"{e.expected_spins:.1f} on average{within}"))
    within = f", 90% within {_format_time(p90 * int(SECONDS_PER_SPIN))}" if p90 is not None else ""
    rows.append(("session time", f"{_format_time(round(found.expected_seconds))} on average{within}"
                                 f" ({SECONDS_PER_SPIN:g} s per spin of the virtual table)"))
    width = max(len(label) for label, _ in rows)
    return ([f"Exact odds ({e.states} states):"]
            + [f"  {label:<{width}}  {value}" for label, value in rows])


def _seed(args) -> None:
    if args.seed is not None:
        random.seed(args.seed)


def cmd_odds(args, out: Output) -> int:
    check_setting(args)
    sampled = args.sampled or args.runs > 1  # repeating the estimate is sampling
    if sampled and args.plot:
        raise SettingRefused("--plot draws the exact distributions; sampled runs give the win"
                             " probability only")
    _seed(args)
    limit = table_limit(args)
    bar = ProgressBar(args.runs, "estimating") if args.runs > 1 else None
    try:
        with strategy_prints_to_stderr():
            found = setting_odds(args.base_unit, args.balance, args.goal, args.max_loss, limit,
                                 sampled=sampled, estimates=args.runs, max_states=args.max_states,
                                 spins=True if args.spins or args.plot else None,
                                 progress=bar.update if bar else None)
    finally:
        if bar:
            bar.close()
    if found.fallback:
        out.note(f"The exact odds are out of reach here ({found.fallback});"
                 " these figures are sampled instead.")
    lines = _exact_lines(found) if found.exact else _sampled_lines(found, args.runs)
    for line in lines:
        out.line(line)
    out.line(f"  {_settings_text(args)}")
    if found.method == "sampled":
        out.line("  (the sampled runs know no table limit, and give the win probability only)")
    document = {"settings": _settings_dict(args), **found.as_dict()}
    if args.plot:
        document["plot"] = str(_plot_odds(args, found, out))
    out.set_document(document)
    return 0


def _settings_dict(args) -> dict:
    return {"base_unit": getattr(args, "base_unit", None), "balance": args.balance,
            "goal": args.goal, "max_loss": args.max_loss, "bankroll": bankroll(args),
            "table_limit": table_limit(args), "currency": args.currency}


def _plot_odds(args, found: SettingOdds, out: Output):
    if found.exact is None:
        raise SettingRefused("--plot draws the exact distributions, which this setting does not have"
                             " (sampled runs give the win probability only)")
    from .plots import draw_distributions
    folder = data_dir(args).create_plots()
    path = folder / f"odds-{_file_tag(args)}.png"
    draw_distributions(found.exact, path, title=f"Zorvik: {_settings_text(args)}")
    out.note(f"Distributions drawn to {path}")
    return path


def _file_tag(args) -> str:
    return f"{args.base_unit}-{args.balance}-{args.goal}-{args.max_loss}-{table_limit(args)}"


# -- best-unit ----------------------------------------------------------------------------

def cmd_best_unit(args, out: Output) -> int:
    check_money(balance=args.balance, max_loss=args.max_loss, bankroll=bankroll(args))
    _seed(args)
    chips = table_chips(args)
    limit = table_limit(args)
    units = args.units if args.units is not None else chip_values(args)
    reasons = {u: why_unit_not_tried(u, balance=args.balance, goal=args.goal, max_loss=args.max_loss,
                                     chips=chips, table_limit=limit)
               for u in units}
    tried = sum(reason is None for reason in reasons.values())
    bar = ProgressBar(tried, "estimating") if tried > 1 else None
    try:
        with strategy_prints_to_stderr():
            ranked, best = analysis.rank_units(
                units, why_not=reasons.__getitem__, initial_balance=args.balance, goal=args.goal,
                max_loss=args.max_loss, table_limit=limit, sampled=args.sampled,
                progress=bar.update if bar else None, jobs=args.jobs)
    finally:
        if bar:
            bar.close()
    width = max(len("base unit"), *(len(str(r.unit)) for r in ranked))
    out.line(f"  {'base unit':>{width}}  win probability  expected profit")
    for r in ranked:  # best first
        mark = "*" if r is best else " "
        if r.odds is None:
            shown = f"  not tried ({r.reason})"
        else:
            profit = r.odds.expected_profit
            profit_text = _money(profit) if profit is not None else "not sampled"
            digits = 2 if r.odds.method == "exact" else 1  # an estimate counts runs in tenths
            shown = f"{percent(r.odds.win_probability, digits):>15}  {profit_text:>15}"
            if r.odds.fallback:
                shown += "  (sampled: too many states for the exact odds)"
        out.line(f"{mark} {str(r.unit):>{width}}  {shown}")
    document = {"settings": _settings_dict(args), "units": [_unit_dict(r) for r in ranked],
                "best": None if best is None else _unit_dict(best)}
    document["settings"].pop("base_unit")
    if best is not None:
        document.update({k: v for k, v in best.odds.as_dict().items()})
        document["base_unit"] = best.unit
    out.set_document(document)
    if best is None:
        out.note("No base unit could be tried with these settings (each is listed with the reason).")
        return 2
    method = "exact" if best.odds.method == "exact" else "sampled"
    digits = 2 if method == "exact" else 1
    out.line(f"Best base unit: {best.unit} ({percent(best.odds.win_probability, digits)}, {method}) for"
             f" balance {args.balance}, goal {args.goal}, max loss {args.max_loss} in {args.currency}")
    return 0


def _unit_dict(r: analysis.RankedUnit) -> dict:
    if r.odds is None:
        return {"base_unit": r.unit, "tried": False, "reason": r.reason}
    return {"base_unit": r.unit, "tried": True, **r.odds.as_dict()}


# -- map ------------------------------------------------------------------------------------

GRID_STEPS = 10


def _grid(top, steps: int = GRID_STEPS) -> tuple:
    """`steps` values from top/steps up to top, to the cent, without repeats."""
    values = []
    for k in range(1, steps + 1):
        v = round(top * k / steps, 2)
        if v > 0 and v not in values:
            values.append(int(v) if float(v).is_integer() else v)
    return tuple(values)


def cmd_map(args, out: Output) -> int:
    money = bankroll(args)
    check_setting(args)
    goals = args.goals or _grid(2 * args.goal)
    losses = args.max_losses or _grid(money)
    cells = len(goals) * len(losses)
    win = [[math.nan] * len(goals) for _ in losses]
    profit = [[math.nan] * len(goals) for _ in losses]
    skipped = []
    bar = ProgressBar(cells, "solving")
    from . import exact
    budget = exact.DEFAULT_MAX_STATES if args.max_states is None else args.max_states
    # Grid points the table cannot play count as done at once.
    playable = [(i, j) for i, loss in enumerate(losses) for j in range(len(goals)) if loss <= money]
    unplayable = cells - len(playable)
    solved = 0

    def done(_index, _found) -> None:
        nonlocal solved
        solved += 1
        bar.update(unplayable + solved)

    try:
        bar.update(unplayable)
        found = sweep.run_cells(
            sweep.solve_exact,
            [((args.base_unit, args.balance, goals[j], losses[i], table_limit(args)),
              {"max_states": budget, "spins": False}) for i, j in playable],
            jobs=args.jobs, on_done=done)
    finally:
        bar.close()
    for (i, j), e in zip(playable, found):
        if isinstance(e, sweep.OverBudget):
            skipped.append((goals[j], losses[i]))
        else:
            win[i][j], profit[i][j] = e.win_probability, e.expected_profit
    from .plots import draw_heat_map
    folder = data_dir(args).create_plots()
    tag = f"{args.base_unit}-{args.balance}-{table_limit(args)}"
    point = (args.goal, args.max_loss)
    title = (f"base unit {args.base_unit}, balance {args.balance}, table limit {table_limit(args)}"
             f" ({args.currency}); marked: goal {args.goal}, max loss {args.max_loss}")
    win_path = draw_heat_map(folder / f"map-win-{tag}.png", goals, losses,
                             [[100 * v for v in row] for row in win], point,
                             title=f"Win probability (%): {title}", label="win probability (%)",
                             value_format="{:.0f}")
    profit_path = draw_heat_map(folder / f"map-profit-{tag}.png", goals, losses, profit, point,
                                title=f"Expected profit per session: {title}",
                                label="expected profit per session", value_format="{:+.1f}",
                                centred=True)
    out.note(f"Win probability map drawn to {win_path}")
    out.note(f"Expected profit map drawn to {profit_path}")
    if skipped:
        out.note(f"{len(skipped)} grid point(s) needed more than {budget:,} states and are left blank.")
    if any(loss > money for loss in losses):
        out.note(f"Max losses above the money at the table ({money}) are left blank.")
    mine = setting_odds(args.base_unit, args.balance, args.goal, args.max_loss, table_limit(args),
                        max_states=args.max_states, spins=False)
    document = {"settings": _settings_dict(args), **mine.as_dict(), "goals": list(goals),
                "max_losses": list(losses), "win_probability_grid": win, "expected_profit_grid": profit,
                "win_map": str(win_path), "profit_map": str(profit_path)}
    out.set_document(document)
    return 0

"""`zorvik odds`, `zorvik best-unit` and `zorvik map`: what a setting is worth, before playing it."""

from __future__ import annotations

import dataclasses
import hashlib
import math
import random

from . import analysis, sweep, table_spins
from .admission import SettingRefused, above_goal_note, check_money, why_unit_not_tried
from .analysis import SECONDS_PER_SPIN, SettingOdds, setting_odds, wilson_interval
from .chips import to_cents
from .cli_common import Setting, check_setting, chip_values, data_dir, table_chips
from .output import Output, percent, percent_range, strategy_prints_to_stderr
from .progress import ProgressBar
from .host import format_time as _format_time
from .rehearsal import PlaySettings


def _money(x: float) -> str:
    return f"{x:+.2f}"


def _sampled_lines(found: SettingOdds, runs: int) -> list[str]:
    sampled = found.sampled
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
        " (add --bets for their distribution: slow on a chain this large)"
    rows.append(("bets", f"{found.expected_bets:.1f} settled on average{within}"))
    spins = found.table_spins
    if spins is not None:
        rows.append(("spins", f"{spins.expected_spins:.1f} at the table on average: {spins.expected_bets:.1f}"
                              f" bets, and {spins.scan_waits:.1f} the scan watched waiting for an option"))
        rows.append(("", f"(±{spins.standard_error:.1f}: measured on {spins.sessions} sessions played"
                         " as `zorvik play` plays them)"))
        rows.append(("session time", f"{_format_time(round(found.expected_seconds))} on average"
                                     f" ({SECONDS_PER_SPIN:g} s per spin of the virtual table)"))
    width = max(len(label) for label, _ in rows)
    return ([f"Exact odds ({e.states} states):"]
            + [f"  {label:<{width}}  {value}" for label, value in rows])


def _seed(args) -> None:
    if args.seed is not None:
        random.seed(args.seed)


def _sampling_note(out: Output, setting: Setting):
    """What is said before the sampling starts: that the limit is ignored, and why it samples."""
    def before_sampling(pending: SettingOdds) -> None:
        for line in limit_warning(pending, setting):
            out.note(line)
        if pending.fallback:
            out.note(f"The exact odds are out of reach here ({pending.fallback});"
                     " these figures are sampled instead.")
    return before_sampling


# Work shorter than this goes without a word.
SAY_SECONDS = 5.0


def _distribution_note(out: Output):
    def before_distribution(found) -> None:
        seconds = analysis.distribution_seconds(found)
        if seconds >= SAY_SECONDS:
            out.note(f"Working out the distribution of the bets over {found.states:,} states:"
                     f" about {analysis.about(seconds)}.")
    return before_distribution


def with_table_spins(found: SettingOdds, setting: Setting, seed=None) -> SettingOdds:
    """`found` with the spins at the table that `zorvik play` will show, measured on played sessions."""
    count = table_spins.sessions_for(found.expected_bets)
    bar = ProgressBar(count, "playing sessions to count the spins", unit="session")
    play_settings = PlaySettings(currency=setting.currency, base_unit=setting.base_unit,
                                 initial_balance=setting.balance, goal=setting.goal,
                                 max_loss=setting.max_loss)
    try:
        spins = table_spins.estimate(play_settings, found.expected_bets,
                                     table_options=setting.table_options(), bankroll=setting.bankroll,
                                     seed=seed, sessions=count, progress=bar.update)
    finally:
        bar.close()
    return dataclasses.replace(found, table_spins=spins)


def cmd_odds(args, out: Output) -> int:
    setting = check_setting(args)
    sampled = args.sampled or args.runs > 1  # repeating the estimate is sampling
    if sampled and args.plot:
        raise SettingRefused("--plot draws the exact distributions; sampled runs give the win"
                             " probability only")
    plots = data_dir(args).create_plots() if args.plot else None  # before any work
    _seed(args)
    note = above_goal_note(setting.base_unit, setting.goal)
    if note:
        out.note(note)
    bar = ProgressBar(args.runs, "estimating", unit="estimate") if args.runs > 1 else None
    try:
        with strategy_prints_to_stderr():
            found = setting_odds(setting.base_unit, setting.balance, setting.goal, setting.max_loss,
                                 setting.table_limit, sampled=sampled, estimates=args.runs,
                                 max_states=args.max_states,
                                 spins=True if args.bets or args.plot else None,
                                 progress=bar.update if bar else None,
                                 before_sampling=_sampling_note(out, setting),
                                 before_distribution=_distribution_note(out))
    finally:
        if bar:
            bar.close()
    if found.method == "exact":
        found = with_table_spins(found, setting, seed=args.seed)
    lines = _exact_lines(found) if found.method == "exact" else _sampled_lines(found, args.runs)
    for line in lines:
        out.line(line)
    out.line(f"  {setting.describe()}")
    if found.method == "sampled":
        out.line("  (the sampled runs give the win probability only)")
    document = {"settings": setting.as_dict(), **found.as_dict(), "plot": None}
    if plots is not None:
        document["plot"] = str(_plot_odds(setting, found, plots, out))
    out.set_document(document)
    return 0


def _plot_odds(setting: Setting, found: SettingOdds, folder, out: Output):
    if found.exact is None:
        raise SettingRefused("--plot draws the exact distributions, which this setting does not have"
                             " (sampled runs give the win probability only)")
    from .plots import draw_distributions
    tag = (f"{setting.base_unit}-{setting.balance}-{setting.goal}-{setting.max_loss}"
           f"-{setting.table_limit}")
    path = folder / f"odds-{tag}.png"
    draw_distributions(found.exact, path, title=f"Zorvik: {setting.describe()}",
                       spins_at_table=found.expected_spins)
    out.note(f"Distributions drawn to {path}")
    return path


# -- best-unit ----------------------------------------------------------------------------

CRITERION_NAMES = {"win": "win probability", "profit": "expected profit"}


def cmd_best_unit(args, out: Output) -> int:
    setting = Setting.of(args)
    check_money(balance=args.balance, max_loss=args.max_loss, bankroll=setting.bankroll)
    if args.by == "profit" and args.sampled:
        raise SettingRefused("--by profit ranks by the exact expected profit; sampled runs give the"
                             " win probability only")
    _seed(args)
    chips = table_chips(args)
    units = args.units if args.units is not None else chip_values(args)
    reasons = {u: why_unit_not_tried(u, balance=args.balance, goal=args.goal, max_loss=args.max_loss,
                                     chips=chips, table_limit=setting.table_limit)
               for u in units}
    tried = sum(reason is None for reason in reasons.values())
    bar = ProgressBar(tried, "working out", unit="unit") if tried > 1 else None
    try:
        with strategy_prints_to_stderr():
            ranked, best = analysis.rank_units(
                units, why_not=reasons.__getitem__, initial_balance=args.balance, goal=args.goal,
                max_loss=args.max_loss, table_limit=setting.table_limit, sampled=args.sampled,
                by=args.by, max_states=args.max_states, progress=bar.update if bar else None,
                jobs=args.jobs)
    finally:
        if bar:
            bar.close()
    if any(r.odds is not None and r.odds.ignores_table_limit for r in ranked):
        out.line(f"Sampled figures marked ! ignore the table limit ({setting.table_limit}): the"
                 " strategy's own estimate plays on where the table stops a session.")
    width = max(len("base unit"), *(len(str(r.unit)) for r in ranked))
    out.line(f"  {'base unit':>{width}}  win probability  expected profit")
    for r in ranked:  # best first
        mark = "*" if r is best else " "
        out.line(f"{mark} {str(r.unit):>{width}}  {_unit_row(r)}")
    # The best unit's figures stand at the top too, as in the other commands' answers.
    document = {"settings": setting.as_dict(), "by": args.by, "base_unit": None,
                **({} if best is None else best.odds.as_dict()),
                "units": [_unit_dict(r) for r in ranked],
                "best": None if best is None else _unit_dict(best)}
    if best is not None:
        document["base_unit"] = best.unit
    out.set_document(document)
    if best is None:
        if any(r.odds is not None for r in ranked):  # tried, but sampled: no profit to rank by
            out.note("No unit has an exact expected profit to rank by (each needs more states than"
                     " the budget); rank them --by win, or give a larger --max-states.")
        else:
            out.note("No base unit could be tried with these settings (each is listed with the reason).")
        return 2
    out.line(_best_summary(best, ranked, args.by, setting))
    return 0


def _unit_row(r: analysis.RankedUnit) -> str:
    if r.odds is None:
        return f"  not tried ({r.reason})"
    profit = r.odds.expected_profit
    profit_text = _money(profit) if profit is not None else "not sampled"
    digits = 2 if r.odds.method == "exact" else 1  # an estimate counts runs in tenths
    shown = f"{percent(r.odds.win_probability, digits):>15}  {profit_text:>15}"
    if r.odds.ignores_table_limit:
        shown += " !"
        if r.odds.exact is not None:
            shown += f" (exact, with the limit: {percent(r.odds.exact.win_probability)})"
    if r.odds.fallback:
        shown += "  (sampled: too many states for the exact odds)"
    return shown


def _best_summary(best: analysis.RankedUnit, ranked, by: str, setting: Setting) -> str:
    o = best.odds
    digits = 2 if o.method == "exact" else 1
    profit = "" if o.expected_profit is None else f", expected profit {_money(o.expected_profit)} per session"
    lines = [f"Best base unit: {best.unit} by {CRITERION_NAMES[by]} ({percent(o.win_probability, digits)}"
             f" win{profit}, {o.method}) for balance {setting.balance}, goal {setting.goal},"
             f" max loss {setting.max_loss}, table limit {setting.table_limit} in {setting.currency}"]
    other = "profit" if by == "win" else "win"
    rival = max((r for r in ranked if r.odds is not None and analysis.CRITERIA[other](r.odds) is not None),
                key=lambda r: analysis.CRITERIA[other](r.odds), default=None)
    if rival is not None and rival is not best:
        ro = rival.odds
        lines.append(f"By {CRITERION_NAMES[other]} it would be {rival.unit}"
                     f" ({percent(ro.win_probability, digits)} win"
                     + ("" if ro.expected_profit is None else
                        f", expected profit {_money(ro.expected_profit)} per session")
                     + f"): --by {other} ranks by it.")
    return "\n".join(lines)


def _unit_dict(r: analysis.RankedUnit) -> dict:
    if r.odds is None:
        return {"base_unit": r.unit, "tried": False, "reason": r.reason}
    return {"base_unit": r.unit, "tried": True, "reason": None, **r.odds.as_dict()}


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


def grid_tag(goals, losses) -> str:
    """A file name part that tells the grid, and tells grids apart."""
    def axis(values) -> str:
        return f"{min(values):g}-{max(values):g}x{len(values)}"
    digest = hashlib.sha256(repr(([to_cents(g) for g in goals], [to_cents(m) for m in losses]))
                            .encode()).hexdigest()[:6]
    return f"goals{axis(goals)}-losses{axis(losses)}-{digest}"


def _on_grid(value, axis) -> bool:
    return to_cents(value) in {to_cents(v) for v in axis}


def cmd_map(args, out: Output) -> int:
    setting = check_setting(args)
    money = setting.bankroll
    goals = args.goals or _grid(2 * args.goal)
    losses = args.max_losses or _grid(money)
    if all(loss > money for loss in losses):
        raise SettingRefused(f"every max loss of the grid is above the money at the table ({money}):"
                             " the map would be blank; give --max-losses within it, or --bankroll")
    folder = data_dir(args).create_plots()  # before any work
    # The setting's own odds first: where they would have to be sampled for too long, the
    # command stops before it has computed anything.
    mine = setting_odds(args.base_unit, args.balance, args.goal, args.max_loss, setting.table_limit,
                        max_states=args.max_states, spins=False,
                        before_sampling=_sampling_note(out, setting))
    from . import exact
    budget = exact.DEFAULT_MAX_STATES if args.max_states is None else args.max_states
    win = [[math.nan] * len(goals) for _ in losses]
    profit = [[math.nan] * len(goals) for _ in losses]
    # Cells go smallest first. A larger goal or max loss only loosens the stop tests, so its
    # chain holds every state of the smaller one: one by one, past a cell over the budget the
    # cells above it on both axes are over it too, and are not built only to find that out.
    # Spread over the cores (--jobs), every cell the table can play is solved at once.
    cells = sorted(((i, j) for i in range(len(losses)) for j in range(len(goals))),
                   key=lambda c: (losses[c[0]], goals[c[1]]))
    playable = [(i, j) for i, j in cells if losses[i] <= money]
    jobs = sweep.default_jobs() if args.jobs is None else args.jobs
    bar = ProgressBar(len(cells), "solving", unit="cell")
    done = len(cells) - len(playable)  # grid points the table cannot play are done at once

    def one_done(_index=None, _found=None) -> None:
        nonlocal done
        done += 1
        bar.update(done)

    def cell_of(i: int, j: int):
        return ((args.base_unit, args.balance, goals[j], losses[i], setting.table_limit),
                {"max_states": budget, "spins": False})

    try:
        bar.update(done)
        if jobs == 1:
            over_budget: list[tuple] = []
            found = []
            for i, j in playable:
                if any(g <= goals[j] and m <= losses[i] for g, m in over_budget):
                    found.append(sweep.OverBudget("a smaller cell is over the budget"))
                else:
                    found.append(sweep.solve_exact(cell_of(i, j)))
                    if isinstance(found[-1], sweep.OverBudget):
                        over_budget.append((goals[j], losses[i]))
                one_done()
        else:
            found = sweep.run_cells(sweep.solve_exact, [cell_of(i, j) for i, j in playable],
                                    jobs=jobs, on_done=one_done)
    finally:
        bar.close()
    for (i, j), e in zip(playable, found):
        if not isinstance(e, sweep.OverBudget):
            win[i][j], profit[i][j] = e.win_probability, e.expected_profit
    skipped = sum(1 for i, loss in enumerate(losses) for j in range(len(goals))
                  if loss <= money and math.isnan(win[i][j]))
    if all(math.isnan(v) for row in win for v in row):
        raise SettingRefused(f"every point of the grid needs more than {budget:,} states: the map would"
                             " be blank; give smaller --goals and --max-losses, or a larger base unit")
    from .plots import draw_heat_map
    on_grid = _on_grid(args.goal, goals) and _on_grid(args.max_loss, losses)
    point = (args.goal, args.max_loss) if on_grid else None
    tag = f"{args.base_unit}-{args.balance}-{setting.table_limit}-{grid_tag(goals, losses)}"
    marked = (f"marked: goal {args.goal}, max loss {args.max_loss}" if on_grid else
              f"goal {args.goal}, max loss {args.max_loss} is not on this grid")
    title = (f"base unit {args.base_unit}, balance {args.balance}, table limit {setting.table_limit}"
             f" ({args.currency}); {marked}")
    win_path = draw_heat_map(folder / f"map-win-{tag}.png", goals, losses,
                             [[100 * v for v in row] for row in win], point,
                             title=f"Win probability (%): {title}", label="win probability (%)",
                             value_format="{:.0f}", kind="probability")
    profit_path = draw_heat_map(folder / f"map-profit-{tag}.png", goals, losses, profit, point,
                                title=f"Expected profit per session: {title}",
                                label="expected profit per session", value_format="{:+.1f}",
                                kind="money")
    out.note(f"Win probability map drawn to {win_path}")
    out.note(f"Expected profit map drawn to {profit_path}")
    if not on_grid:
        out.note(f"Your setting (goal {args.goal}, max loss {args.max_loss}) is not on this grid,"
                 " so neither map marks it.")
    if skipped:
        out.note(f"{skipped} grid point(s) needed more than {budget:,} states and are left blank.")
    if any(loss > money for loss in losses):
        out.note(f"Max losses above the money at the table ({money}) are left blank.")
    document = {"settings": setting.as_dict(), **mine.as_dict(), "goals": list(goals),
                "max_losses": list(losses), "setting_on_grid": on_grid,
                "win_probability_grid": win, "expected_profit_grid": profit,
                "win_map": str(win_path), "profit_map": str(profit_path)}
    out.set_document(document)
    return 0

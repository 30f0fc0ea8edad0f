"""`zorvik best-unit`: the base units ranked by their odds."""

from __future__ import annotations

import argparse
from typing import Any, Sequence

from .. import analysis, exact_sweep
from ..admission import SettingRefused, why_unit_not_tried
from ..analysis import SettingOdds
from ..chips import format_amount, format_money
from ..output import Output, percent, strategy_prints_to_stderr
from ..progress import ProgressBar
from .odds import money, seed
from .options import (CommandParser, Commands, add_exact_options, add_jobs, add_json, add_money_options,
                      add_table_limit, add_table_options, amounts, whole)
from .setting import Setting, takes_setting


def add_parser(commands: Commands) -> CommandParser:
    p = commands.add_parser(
        "best-unit",
        description="Rank the base units by their exact win probability (the strategy's own "
                    "criterion), or by their expected profit (--by profit), with both figures of "
                    "each unit shown. Only units the table's chips can lay, and that the balance, "
                    "the goal, the max loss and the table limit leave room for, are tried; the "
                    "others are listed with the reason (the strategy's search skips units above "
                    "the goal).")
    add_table_options(p)
    add_money_options(p)
    p.add_argument("--units", type=amounts, default=None, metavar="LIST",
                   help="base units to compare, e.g. 0.5,1,2,5 (default: the table's chips)")
    add_table_limit(p)
    p.add_argument("--by", choices=("win", "profit"), default="win",
                   help="rank by the win probability (the strategy's criterion) or by the expected"
                        " profit per session (default: %(default)s)")
    p.add_argument("--sampled", action="store_true",
                   help="rank by the strategy's 1000-run estimates instead of the exact figures")
    p.add_argument("--seed", type=whole(0), default=None, help="seed the draws, to repeat a search")
    add_exact_options(p)
    add_jobs(p)
    add_json(p)
    p.set_defaults(run=run, parser=p)
    return p


CRITERION_NAMES = {"win": "win probability", "profit": "expected profit"}


@takes_setting
def run(setting: Setting, args: argparse.Namespace, out: Output) -> int:
    setting.check_money()
    if args.by == "profit" and args.sampled:
        raise SettingRefused("--by profit ranks by the exact expected profit; sampled runs give the"
                             " win probability only")
    if args.sampled and args.jobs is not None:
        raise SettingRefused("--jobs shares the exact solves among the cores; with --sampled there"
                             " are none (the sampled runs draw one by one)")
    seed(args)
    chips = setting.table_chips()
    units = setting.units if setting.units is not None else setting.chip_values
    reasons = {u: why_unit_not_tried(u, balance=setting.balance, goal=setting.goal, max_loss=setting.max_loss,
                                     chips=chips, table_limit=setting.table_limit)
               for u in units}
    tried = sum(reason is None for reason in reasons.values())
    if not tried:
        raise SettingRefused("no base unit can be tried with these settings: "
                             + "; ".join(f"{format_amount(u, setting.currency)} ({reason})"
                                         for u, reason in reasons.items()))
    if tried > 1 and not args.sampled:
        exact_sweep.start_early(args.jobs, args.scheduler)
    bar = ProgressBar(tried, "working out", unit="unit") if tried > 1 else None
    try:
        with strategy_prints_to_stderr():
            ranked, best = analysis.rank_units(
                [setting.run_settings(u) for u in units], why_not=reasons.__getitem__, sampled=args.sampled,
                by=args.by, max_states=args.max_states, progress=bar.update if bar else None,
                jobs=args.jobs, scheduler=args.scheduler)
    finally:
        if bar:
            bar.close()
    if any(r.odds is not None and r.odds.ignores_table_limit for r in ranked):
        out.line(f"Sampled figures marked ! ignore the table limit"
                 f" ({format_money(setting.table_limit_cents, setting.currency)}): the"
                 " strategy's own estimate plays on where the table stops a session. Those units"
                 " are ranked by their exact figure with the limit, where it could be worked out.")
    def unit_text(r: analysis.RankedUnit) -> str:
        return format_amount(r.unit, setting.currency)
    width = max(len("base unit"), *(len(unit_text(r)) for r in ranked))
    out.line(f"  {'base unit':>{width}}  {'win probability':>{FIGURE_WIDTH}}  {'expected profit':>{FIGURE_WIDTH}}")
    for r in ranked:  # best first
        mark = "*" if r is best else " "
        out.line(f"{mark} {unit_text(r):>{width}}  {_unit_row(r)}")
    # The best unit's figures stand at the top too, as in the other commands' answers.
    best_odds = None if best is None else best.odds
    document = {"settings": setting.as_dict(), "by": args.by, "base_unit": None,
                **({} if best_odds is None else best_odds.as_dict()),
                "units": [_unit_dict(r) for r in ranked],
                "best": None if best is None else _unit_dict(best)}
    if best is not None:
        document["base_unit"] = best.unit
    if best is None or best_odds is None:
        raise SettingRefused(_why_no_best(ranked, args.by, setting))
    out.set_document(document)
    out.line(_best_summary(best, ranked, args.by, setting))
    return 0


FIGURE_WIDTH = 15


def _why_no_best(ranked: Sequence[analysis.RankedUnit], by: str, setting: Setting) -> str:
    if not any(r.odds is not None for r in ranked):
        return "No base unit could be tried with these settings (each is listed with the reason)."
    if by == "profit":  # tried, but sampled: no profit to rank by
        return ("No unit has an exact expected profit to rank by (each needs more states than"
                " the budget); rank them --by win, or give a larger --max-states.")
    return (f"No unit is starred: each sampled figure ignores the table limit"
            f" ({format_money(setting.table_limit_cents, setting.currency)}),"
            " and the exact odds with the limit need more states than the budget; give a larger"
            " --max-states.")


def _shown_win(o: SettingOdds) -> tuple[str, str]:
    """The win probability shown first, and how it was obtained: the one that holds at the
    table, else the sampled one (which then ignores the limit)."""
    p = o.table_win_probability
    p, method = (o.win_probability, "sampled") if p is None else (p, o.table_win_method)
    return percent(p, 2 if method == "exact" else 1), method  # an estimate counts runs in tenths


def _unit_row(r: analysis.RankedUnit) -> str:
    if r.odds is None:
        return f"  not tried ({r.reason})"
    o = r.odds
    profit = o.expected_profit
    # Sampled runs give the win probability only: such a unit has no expected profit.
    profit_text = f"{money(profit)} exact" if profit is not None else "none (sampled)"
    win_text = " ".join(_shown_win(o))
    shown = f"{win_text:>{FIGURE_WIDTH}}  {profit_text:>{FIGURE_WIDTH}}"
    if o.ignores_table_limit:
        shown += (" ! (no exact figure with the limit: not ranked)" if o.table_win_probability is None
                  else f" ! (sampled, without the limit: {percent(o.win_probability, 1)})")
    if o.fallback:
        shown += "  (sampled: too many states for the exact odds)"
    return shown


def _figures(o: SettingOdds) -> str:
    """The unit's figures in a sentence, each with how it was obtained."""
    shown, method = _shown_win(o)
    text = f"{shown} win, {method}"
    if o.ignores_table_limit and o.table_win_probability is not None:
        text += " with the table limit"
    if o.expected_profit is not None:
        text += f"; expected profit {money(o.expected_profit)} per session, exact"
    return text


def _best_summary(best: analysis.RankedUnit, ranked: Sequence[analysis.RankedUnit], by: str,
                  setting: Setting) -> str:
    assert best.odds is not None
    def money(cents: int) -> str:
        return format_money(cents, setting.currency)
    lines = [f"Best base unit: {format_amount(best.unit, setting.currency)} by {CRITERION_NAMES[by]}"
             f" ({_figures(best.odds)}) for balance {money(setting.balance_cents)}, goal"
             f" {money(setting.goal_cents)}, max loss {money(setting.max_loss_cents)}, table limit"
             f" {money(setting.table_limit_cents)} in {setting.currency}"]
    other = "profit" if by == "win" else "win"
    scored = [(score, r, r.odds) for r in ranked if r.odds is not None
              for score in [analysis.CRITERIA[other](r.odds)] if score is not None]
    found = max(scored, key=lambda s: s[0], default=None)
    if found is not None and found[1] is not best:
        _, rival, ro = found
        lines.append(f"By {CRITERION_NAMES[other]} it would be {format_amount(rival.unit, setting.currency)}"
                     f" ({_figures(ro)}):"
                     f" --by {other} ranks by it.")
    return "\n".join(lines)


def _unit_dict(r: analysis.RankedUnit) -> dict[str, Any]:
    if r.odds is None:
        return {"base_unit": r.unit, "tried": False, "reason": r.reason}
    return {"base_unit": r.unit, "tried": True, "reason": None, **r.odds.as_dict()}



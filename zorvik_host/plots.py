"""Pictures of the exact odds: heat maps over a grid of settings, and the distributions of one.

Drawn with matplotlib's non-interactive Agg canvas, so no display is needed.
"""

from __future__ import annotations

import importlib.util
import math
import threading
from pathlib import Path
from collections.abc import Mapping
from typing import TYPE_CHECKING, Sequence

from .live_graph import MISSING_MATPLOTLIB, DrawingUnavailable, new_figure, save_png

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.colors import Normalize

    from .exact import ExactOdds


_importing: list[threading.Thread] = []


def prepare_drawing() -> None:
    """Refuses (DrawingUnavailable) to start work whose answer is a picture when matplotlib is
    missing, and imports it in the background (about a third of a second) while the command
    works out what to draw; the drawing waits for it."""
    if importlib.util.find_spec("matplotlib") is None:
        raise DrawingUnavailable(MISSING_MATPLOTLIB)
    importing = threading.Thread(target=_import_drawing, name="importing matplotlib", daemon=True)
    importing.start()
    _importing.append(importing)


def _import_drawing() -> None:
    try:
        new_figure(1, 1)
        import matplotlib.patches  # noqa: F401  (what the pictures draw with)
        import matplotlib.ticker  # noqa: F401
    except ImportError:  # told by the drawing itself
        pass


def drawing_imported() -> None:
    """Waits for the import that prepare_drawing started, if any."""
    while _importing:
        _importing.pop().join()


# Hatches for the blank cells, one for each reason a cell is blank.
HATCHES = ("///", "xx", "..", "\\\\")


def draw_heat_map(path: Path, goals: Sequence[float], losses: Sequence[float],
                  values: Sequence[Sequence[float]], point: tuple[float, float] | None,
                  blanks: Mapping[tuple[int, int], str], *,
                  title: str, label: str, value_format: str, kind: str) -> Path:
    """`values[i][j]` for max loss `losses[i]` and goal `goals[j]`; nan cells stay blank.

    `point` (goal, max loss) is circled; None when the setting is not on the grid.
    `blanks` says, in the legend's words, why the cell (i, j) is blank; blank cells
    are hatched, one hatch for each reason, so that none reads as nought.
    `kind` "probability" draws 0 to 100 in one hue; "money" keeps losses red
    and gains blue, with white at nought.
    """
    drawing_imported()
    from matplotlib.patches import Patch, Rectangle
    from matplotlib.ticker import FuncFormatter
    from matplotlib.transforms import ScaledTranslation

    fig = new_figure(9, 7)
    ax = fig.add_subplot()
    finite = [v for row in values for v in row if not math.isnan(v)]
    cmap, norm = _scale(kind, finite)
    image = ax.imshow(values, origin="lower", aspect="auto", cmap=cmap, norm=norm)
    bar = fig.colorbar(image, ax=ax, label=label)
    # Plain numbers on the bar: an offset or a power of ten above it would sit in the title.
    bar.formatter = FuncFormatter(lambda x, _: _plain(x))
    bar.update_ticks()
    ax.set_xticks(range(len(goals)), [_amount(g) for g in goals],
                  rotation=0 if max(len(_amount(g)) for g in goals) <= 6 else 30)
    ax.set_yticks(range(len(losses)), [_amount(m) for m in losses])
    ax.set_xlabel("goal (profit at which the session stops)")
    ax.set_ylabel("max loss")
    ax.set_title(title, fontsize=9)
    handles: list[Patch] = []
    hatch_of: dict[str, str] = {}
    for (i, j), why in sorted(blanks.items()):
        if why not in hatch_of:
            hatch_of[why] = HATCHES[len(hatch_of) % len(HATCHES)]
            handles.append(Patch(facecolor="white", edgecolor="#999999", hatch=hatch_of[why], label=why))
        ax.add_patch(Rectangle((j - 0.5, i - 0.5), 1, 1, facecolor="white", edgecolor="#999999",
                               hatch=hatch_of[why], linewidth=0))
    fig.tight_layout()  # the cells' size, for their labels
    labels = {(i, j): _cell_label(v, value_format) for i, row in enumerate(values)
              for j, v in enumerate(row) if not math.isnan(v)}
    width, height = _cell_points(ax, len(goals), len(losses))
    characters = max((len(t) for t in labels.values()), default=1)
    # Labels fill most of a cell's width and under half its height: large on a small grid.
    size = max(5.0, min(18.0, 0.8 * width / (CHARACTER_WIDTH * characters), 0.45 * height))
    for (i, j), text in labels.items():
        red, green, blue, _ = image.cmap(image.norm(values[i][j]))
        dark = 0.299 * red + 0.587 * green + 0.114 * blue < 0.5
        ax.text(j, i, text, ha="center", va="center", fontsize=size, color="white" if dark else "black")
    ring = min(0.85 * min(width, height), 1.3 * CHARACTER_WIDTH * characters * size + 8)  # round a label
    if point is not None:
        goal, loss = point
        x, y = _index(goals, goal), _index(losses, loss)
        # A white ring under the black one: seen on dark cells and on light ones.
        ax.plot([x], [y], linestyle="none", marker="o", markersize=ring, markerfacecolor="none",
                markeredgecolor="white", markeredgewidth=5)
        ax.plot([x], [y], linestyle="none", marker="o", markersize=ring, markerfacecolor="none",
                markeredgecolor="black", markeredgewidth=2.5,
                label=f"your setting (goal {_amount(goal)}, max loss {_amount(loss)})")
    lines = [line for line in ax.get_lines() if not line.get_label().startswith("_")]
    if lines or handles:
        # Below the goals and their label, however tall those are.
        renderer = fig.canvas.get_renderer()
        below = (ax.get_window_extent(renderer).y0 - ax.xaxis.get_tightbbox(renderer).y0) / fig.dpi
        under_axis = ax.transAxes + ScaledTranslation(0, -(below + 0.1), fig.dpi_scale_trans)
        ax.legend(handles=[*lines, *handles], loc="upper left", bbox_to_anchor=(0, 0),
                  bbox_transform=under_axis, fontsize=8,
                  frameon=False, ncols=min(3, len(lines) + len(handles)),
                  markerscale=LEGEND_RING / ring if lines else 1.0)
    return save_png(fig, path)


def _plain(x: float) -> str:
    """A number on a scale: grouped thousands, no trailing noughts, no powers of ten."""
    return f"{x + 0.0:,.2f}".rstrip("0").rstrip(".")


def _cell_label(v: float, value_format: str) -> str:
    """A cell's value in `value_format`, in thousands or millions where it is that large."""
    for scale, suffix, least in ((1e6, "M", 1e6), (1e3, "k", 1e4)):
        if abs(v) >= least:
            return f"{value_format.format(v / scale)}{suffix}"
    return value_format.format(v)


def _amount(value: float) -> str:
    """An amount as a label: whole numbers without decimals, never in powers of ten."""
    cents = round(float(value) * 100)
    return f"{cents // 100:,}" if cents % 100 == 0 else f"{cents / 100:,.2f}"


# A label's characters are about this share of its size wide.
CHARACTER_WIDTH = 0.62
LEGEND_RING = 16  # points across the ring in the legend


def _cell_points(ax: Axes, columns: int, rows: int) -> tuple[float, float]:
    """The width and height of one cell of the laid-out axes, in points."""
    box = ax.get_window_extent()
    points = 72 / ax.figure.dpi
    return box.width * points / columns, box.height * points / rows


def _scale(kind: str, finite: Sequence[float]) -> tuple[str, Normalize]:
    """A colour map and its norm that never paint a loss in the colour of a gain."""
    from matplotlib.colors import Normalize, TwoSlopeNorm

    if kind == "probability":
        return "Blues", Normalize(vmin=0, vmax=100)
    low, high = (min(finite), max(finite)) if finite else (-1.0, 1.0)
    if low < 0 < high:
        return "RdBu", TwoSlopeNorm(vcenter=0.0, vmin=low, vmax=high)
    if high <= 0:  # losses only: the deeper the red, the larger the loss; white at nought
        return "Reds_r", Normalize(vmin=min(low, -1e-9), vmax=0)
    return "Blues", Normalize(vmin=0, vmax=max(high, 1e-9))


def _index(axis_values: Sequence[float], value: float) -> int:
    """The cell of `value` on an axis that holds it (to the cent)."""
    cents = [round(float(v) * 100) for v in axis_values]
    return cents.index(round(float(value) * 100))


AXIS_END_PERCENTILE = 0.999


def _percentile(distribution: Sequence[tuple[int, float]], share: float) -> int:
    """The smallest value of `distribution` ((value, probability), in order) at or below
    which `share` of the mass lies; the last value when rounding leaves it short."""
    total = 0.0
    for value, p in distribution:
        total += p
        if total >= share:
            return value
    return distribution[-1][0] if distribution else 0


def draw_distributions(odds: ExactOdds, path: Path, *, title: str,
                       spins_at_table: float | None = None) -> Path:
    """The final balance and the number of bets of a session, as exact distributions;
    `spins_at_table`, the mean spins of the wheel with the scan's waits, is told beside the
    bets (it counts spins, not bets, so it stands on no axis of bets). The bets' axis ends
    at their 99.9th percentile: the tail beyond is too thin to see."""
    fig = new_figure(11, 4.8)
    left, right = fig.add_subplot(1, 2, 1), fig.add_subplot(1, 2, 2)
    balances = [b for b, _ in odds.final_balances]
    masses = [100 * p for _, p in odds.final_balances]
    left.vlines(balances, 0, masses, color="#1f6f43", linewidth=2)
    left.plot(balances, masses, "o", color="#1f6f43", markersize=3)
    start = float(round(odds.balance, 2))
    left.axvline(start, color="#888888", linestyle="--", linewidth=1, label=f"start ({start:g})")
    left.axvline(start + odds.goal, color="#2b7bba", linestyle="-.", linewidth=1,
                 label=f"goal ({start + odds.goal:g})")
    left.axvline(start - odds.max_loss, color="#c0392b", linestyle="-.", linewidth=1,
                 label=f"loss limit ({start - odds.max_loss:g})")
    left.set_xlabel("final balance")
    left.set_ylabel("probability (%)")
    left.set_title(f"Final balance: expected profit {odds.expected_profit:+.2f}", fontsize=10)
    left.legend(fontsize=8)
    bets = [n for n, _ in odds.bets_distribution]
    masses = [100 * p for _, p in odds.bets_distribution]
    right.bar(bets, masses, width=1.0, color="#7f8c8d")
    right.axvline(odds.expected_bets, color="#2b7bba", linewidth=1.5,
                  label=f"mean bets {odds.expected_bets:.1f}")
    if 90 in odds.bets_percentiles:
        right.axvline(odds.bets_percentiles[90], color="#c0392b", linestyle="--", linewidth=1.5,
                      label=f"90th percentile {odds.bets_percentiles[90]}")
    else:
        right.text(0.5, 0.5, "distribution left out", transform=right.transAxes, ha="center",
                   color="#888888")
    if bets:
        end = _percentile(odds.bets_distribution, AXIS_END_PERCENTILE)
        right.set_xlim(min(bets) - 0.5, end + 0.5)
        right.set_xlabel(f"bets settled in the session (the axis ends at the 99.9th percentile, {end})")
    else:
        right.set_xlabel("bets settled in the session")
    right.set_ylabel("probability (%)")
    at_table = ("" if spins_at_table is None else
                f"\nat the table {spins_at_table:.1f} spins on average: the bets and the scan's waits")
    right.set_title(f"Session length in bets{at_table}", fontsize=10)
    right.legend(fontsize=8)
    fig.suptitle(title, fontsize=10)
    return save_png(fig, path)

"""Pictures of the exact odds: heat maps over a grid of settings, and the distributions of one.

Drawn with matplotlib's non-interactive Agg canvas, so no display is needed.
"""

from __future__ import annotations

import math
from pathlib import Path
from typing import TYPE_CHECKING, Sequence

from .live_graph import new_figure, save_png

if TYPE_CHECKING:
    from matplotlib.colors import Normalize

    from .exact import ExactOdds


def draw_heat_map(path: Path, goals: Sequence[float], losses: Sequence[float],
                  values: Sequence[Sequence[float]], point: tuple[float, float] | None, *,
                  title: str, label: str, value_format: str, kind: str) -> Path:
    """`values[i][j]` for max loss `losses[i]` and goal `goals[j]`; nan cells stay blank.

    `point` (goal, max loss) is circled; None when the setting is not on the grid.
    `kind` "probability" draws 0 to 100 in one hue; "money" keeps losses red
    and gains blue, with white at nought.
    """
    fig = new_figure(9, 7)
    ax = fig.add_subplot()
    finite = [v for row in values for v in row if not math.isnan(v)]
    cmap, norm = _scale(kind, finite)
    image = ax.imshow(values, origin="lower", aspect="auto", cmap=cmap, norm=norm)
    fig.colorbar(image, ax=ax, label=label)
    for i, row in enumerate(values):
        for j, v in enumerate(row):
            if not math.isnan(v):
                red, green, blue, _ = image.cmap(image.norm(v))
                dark = 0.299 * red + 0.587 * green + 0.114 * blue < 0.5
                ax.text(j, i, value_format.format(v), ha="center", va="center", fontsize=7,
                        color="white" if dark else "black")
    ax.set_xticks(range(len(goals)), [f"{g:g}" for g in goals])
    ax.set_yticks(range(len(losses)), [f"{m:g}" for m in losses])
    ax.set_xlabel("goal (profit at which the session stops)")
    ax.set_ylabel("max loss")
    if point is not None:
        goal, loss = point
        x, y = _index(goals, goal), _index(losses, loss)
        # A white ring under the black one: seen on dark cells and on light ones.
        ax.plot([x], [y], linestyle="none", marker="o", markersize=22, markerfacecolor="none",
                markeredgecolor="white", markeredgewidth=5)
        ax.plot([x], [y], linestyle="none", marker="o", markersize=22, markerfacecolor="none",
                markeredgecolor="black", markeredgewidth=2.5,
                label=f"your setting (goal {goal:g}, max loss {loss:g})")
        ax.legend(loc="upper left", bbox_to_anchor=(0, -0.1), fontsize=8, frameon=False)
    ax.set_title(title, fontsize=9)
    return save_png(fig, path)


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


def draw_distributions(odds: ExactOdds, path: Path, *, title: str,
                       spins_at_table: float | None = None) -> Path:
    """The final balance and the number of bets of a session, as exact distributions;
    `spins_at_table`, the mean spins of the wheel with the scan's waits, is marked beside."""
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
    spins = [n for n, _ in odds.spins_distribution]
    masses = [100 * p for _, p in odds.spins_distribution]
    right.bar(spins, masses, width=1.0, color="#7f8c8d")
    right.axvline(odds.expected_spins, color="#2b7bba", linewidth=1.5,
                  label=f"mean bets {odds.expected_spins:.1f}")
    if 90 in odds.spins_percentiles:
        right.axvline(odds.spins_percentiles[90], color="#c0392b", linestyle="--", linewidth=1.5,
                      label=f"90th percentile {odds.spins_percentiles[90]}")
    else:
        right.text(0.5, 0.5, "distribution left out", transform=right.transAxes, ha="center",
                   color="#888888")
    if spins_at_table is not None:
        right.axvline(spins_at_table, color="#8e44ad", linestyle=":", linewidth=1.5,
                      label=f"mean spins at the table {spins_at_table:.1f} (bets and scan waits)")
    right.set_xlabel("bets settled in the session")
    right.set_ylabel("probability (%)")
    right.set_title("Session length in bets (the scan's waits at the table come on top)", fontsize=10)
    right.legend(fontsize=8)
    fig.suptitle(title, fontsize=10)
    return save_png(fig, path)

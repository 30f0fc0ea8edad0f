"""The picture of a plan: every solved setting as a point, win probability against
expected profit, coloured by base unit, with the frontier drawn through its points
and the player's own setting marked."""

from __future__ import annotations

from pathlib import Path
from typing import Sequence

from .live_graph import new_figure, save_png
from .plan import SOLVED, PlanCell
from .plots import drawing_imported


def draw_plan(path: Path, cells: Sequence[PlanCell], frontier: Sequence[PlanCell], given: PlanCell, *,
              title: str) -> Path:
    drawing_imported()
    fig = new_figure(10, 6.5)
    ax = fig.add_subplot()
    solved = [c for c in cells if c.status == SOLVED]
    units = sorted({c.base_unit for c in solved})
    palette = _palette(len(units))
    for unit, colour in zip(units, palette):
        mine = [c.figures for c in solved if c.base_unit == unit]
        ax.scatter([100 * w for w, _ in mine], [p for _, p in mine], s=18, color=colour, alpha=0.75,
                   label=f"base unit {unit:g}", zorder=2)
    line = sorted(c.figures for c in frontier)
    ax.plot([100 * w for w, _ in line], [p for _, p in line], color="black", linewidth=1.5,
            marker="o", markersize=7, markerfacecolor="none", label=f"frontier ({len(frontier)} settings)",
            zorder=3)
    if given.status == SOLVED:
        w, p = given.figures
        ax.plot([100 * w], [p], linestyle="none", marker="*", markersize=18, color="gold",
                markeredgecolor="black", zorder=4,
                label=f"your setting (base unit {given.base_unit:g}, goal {given.goal:g},"
                      f" max loss {given.max_loss:g})")
    ax.axhline(0, color="#888888", linewidth=0.8, linestyle="--", zorder=1)
    ax.set_xlabel("win probability (%)")
    ax.set_ylabel("expected profit per session")
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=8, loc="best")
    ax.set_title(f"{title}: {len(solved)} settings solved", fontsize=10)
    return save_png(fig, path)


def _palette(count: int) -> list[tuple[float, float, float, float]]:
    """One distinct colour per base unit, in the order of the units."""
    from matplotlib import colormaps
    cmap = colormaps["tab10" if count <= 10 else "viridis"]
    if count <= 10:
        return [cmap(k) for k in range(count)]
    return [cmap(k / max(1, count - 1)) for k in range(count)]

"""The live statistics window, standing in for the host's `Live_Graph`.

A window collects the balance curve as the session feeds it; `run()`, the
session's last call, draws the curve to a PNG file and says where it went.
Drawing uses matplotlib's non-interactive Agg canvas, so no display is
needed; without matplotlib the points are written as CSV instead.
"""

from __future__ import annotations

import itertools
import types
from dataclasses import dataclass
from pathlib import Path
from typing import IO, TYPE_CHECKING, Any, Callable

from . import safe_files
from .errors import UserError

if TYPE_CHECKING:
    from matplotlib.figure import Figure
    from matplotlib.font_manager import FontProperties
    from matplotlib.ft2font import FT2Font


@dataclass(frozen=True)
class Caption:
    """What the session's host knows about the curve when it is drawn."""

    title: str
    goal_line: float | None = None  # the balance at which the session stops as won
    loss_line: float | None = None  # the balance below which it stops as lost
    no_bets: bool = False
    end_note: str | None = None  # why the session stopped at its last point, told there


class LiveGraph:
    def __init__(self, title: Any, strategy: Any, icon: Any, initial_balance: Any, *,
                 output_dir: Path, name: str, announce: Callable[[str], None] = print,
                 caption: Callable[[], Caption] | None = None) -> None:
        self.title = title
        self.strategy = strategy
        self.icon = icon  # the host's window icon; a PNG has no use for it
        self.initial_balance = initial_balance
        self.bet_numbers: list[Any] = [0]
        self.balances: list[Any] = [initial_balance]
        self.stake: Any = 0
        self.updates = 0
        self._given: tuple[list[Any] | None, list[Any] | None] = (None, None)  # the lists last handed over
        self.image_path: Path | None = None
        self._output_dir = Path(output_dir)
        self._name = name
        self._announce = announce
        self._caption = caption

    def update_graph(self, strategy: Any, bet_numbers: Any, balances: Any, stake: Any) -> None:
        """The curve as it stands now, kept in lists of the window's own. The session
        hands over the same two lists each time, grown by a point: from those only
        the new points are taken, so an update costs the points it adds."""
        bet_numbers, balances = _points(bet_numbers), _points(balances)
        if len(bet_numbers) != len(balances):
            raise ValueError(f"update_graph needs one balance per bet number"
                             f" ({len(bet_numbers)} bet numbers, {len(balances)} balances)")
        self.strategy = strategy
        self.bet_numbers = _grown(self.bet_numbers, bet_numbers, self._given[0])
        self.balances = _grown(self.balances, balances, self._given[1])
        self._given = (bet_numbers, balances)
        self.stake = stake
        self.updates += 1

    def keep_alive(self) -> None:
        """A drawn window has no events to serve between updates."""

    def run(self) -> None:
        # Owner-only, and never reached through a link planted in its place.
        safe_files.private_dir(self._output_dir, "curve directory")
        try:
            path = self._draw(self._output_dir / f"{self._name}.png")
        except ImportError:
            path = self._write_points(self._output_dir / f"{self._name}.csv")
            self._announce(f"{MISSING_MATPLOTLIB}; the curve's points were written to {path}")
        else:
            self._announce(f"Balance curve drawn to {path}")
        self.image_path = path

    def _draw(self, path: Path) -> Path:
        return save_png(self.figure(), path)

    def figure(self) -> Figure:
        """The curve as a matplotlib figure (ImportError without matplotlib)."""
        fig: Figure = new_figure(9, 4.8)
        from matplotlib.ticker import MaxNLocator

        ax = fig.add_subplot()
        xs = [float(x) for x in self.bet_numbers]
        ys = [float(y) for y in self.balances]
        ax.plot(xs, ys, marker="o", markersize=3, linewidth=1.5, color="#1f6f43",
                label=f"{self.strategy} balance")
        ax.axhline(float(self.initial_balance), color="#888888", linestyle="--", linewidth=1,
                   label="initial balance")
        caption = self._caption() if self._caption else Caption(f"{self.title}: {self.strategy}")
        if caption.goal_line is not None:
            ax.axhline(caption.goal_line, color="#2b7bba", linestyle="-.", linewidth=1,
                       label=f"goal ({caption.goal_line:g})")
        if caption.loss_line is not None:
            ax.axhline(caption.loss_line, color="#c0392b", linestyle="-.", linewidth=1,
                       label=f"loss limit ({caption.loss_line:g})")
        if caption.no_bets:
            ax.text(0.5, 0.5, "no bets were placed", transform=ax.transAxes, ha="center",
                    va="center", fontsize=16, color="#555555")
        if caption.end_note:
            on_left = 2 * (xs[-1] - min(xs)) < max(xs) - min(xs)  # the text goes where there is room
            ax.annotate(caption.end_note, xy=(xs[-1], ys[-1]), xytext=(8 if on_left else -8, 8),
                        textcoords="offset points", ha="left" if on_left else "right", va="bottom", fontsize=9, color="#c0392b",
                        bbox={"boxstyle": "round", "facecolor": "white", "edgecolor": "#c0392b", "alpha": 0.9})
        ax.set_title(caption.title, fontsize=10)
        # The strategy records a point before each bet it lays, at the number of
        # bets settled so far; the spins it only watched are not counted.
        ax.set_xlabel("Bets settled")
        ax.xaxis.set_major_locator(MaxNLocator(integer=True))
        ax.set_xlim(min(xs) - 0.5, max(max(xs), min(xs) + 1) + 0.5)
        ax.set_ylabel("Balance")
        ax.grid(True, alpha=0.3)
        ax.legend(loc="best")
        return fig

    def _write_points(self, path: Path) -> Path:
        def write(f: IO[bytes]) -> None:
            text = [("bet", "balance"), *zip(self.bet_numbers, self.balances)]
            lines = "".join(f"{a},{b}\n" for a, b in text)
            f.write(lines.encode())
        return safe_files.replace_atomically(path, write)


def _points(given: Any) -> list[Any]:
    """`given` as a list: an exact list as it is (it is only read), anything else copied."""
    return given if type(given) is list else list(given)


def _grown(kept: list[Any], given: list[Any], given_before: list[Any] | None) -> list[Any]:
    """The points of `given` in a list of the window's own: `kept` with the new points
    added where `given` is the list handed over before and has grown from it (it
    still holds kept's last point, the same object, at the same place), else a copy."""
    known = len(kept)
    if given is given_before and 0 < known <= len(given) and given[known - 1] is kept[-1]:
        kept.extend(given[known:])
        return kept
    return list(given)


MISSING_MATPLOTLIB = ("matplotlib cannot be imported, though zorvik depends on it:"
                      " reinstall zorvik (pip install --force-reinstall zorvik)")


class DrawingUnavailable(UserError, ImportError):
    """matplotlib is missing: a command that draws says so before its work."""

    exit_status = 2


def check_drawing() -> None:
    """Refuses (DrawingUnavailable) to start work whose answer is a picture that cannot be drawn."""
    new_figure(1, 1)


def new_figure(width: float, height: float) -> Any:
    """A matplotlib figure on the non-interactive Agg canvas, so that no display is needed
    (DrawingUnavailable, an ImportError, without matplotlib)."""
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError:
        raise DrawingUnavailable(MISSING_MATPLOTLIB) from None
    fig = Figure(figsize=(width, height), dpi=100)
    FigureCanvasAgg(fig)
    return fig


def save_png(fig: Figure, path: Path) -> Path:
    """The figure, laid out, as a PNG at `path`, which it replaces in one step."""
    drawable_texts(fig)
    fig.tight_layout()
    return safe_files.replace_atomically(Path(path), lambda f: fig.savefig(f, format="png"))


REPLACEMENT_CHARACTER = "\N{REPLACEMENT CHARACTER}"


def drawable_texts(fig: Figure) -> None:
    """Every text of the figure as its fonts can draw it, in the picture only: each run
    of characters that no font of the text has a glyph for becomes one replacement
    character (a mark or a joiner without a glyph is dropped), and a dollar sign is
    a dollar sign, not the start of a formula. So "Tisch \N{SLOT MACHINE}" is drawn
    without a warning, and "$5 to $500" is drawn as written."""
    from matplotlib.text import Text

    for text in fig.findobj(Text):
        shown = text.get_text()
        if "$" in shown:
            text.set_parse_math(False)
        if not shown.isascii():
            text.set_text(_with_glyphs(shown, _fonts(text.get_fontproperties())))


def _fonts(properties: FontProperties) -> list[FT2Font]:
    """The fonts matplotlib draws text of these properties with, the first one first."""
    from matplotlib.font_manager import findfont, get_font

    paths = []
    for family in properties.get_family():
        one = properties.copy()
        one.set_family(family)
        paths.append(findfont(one))
    return [get_font(path) for path in dict.fromkeys(paths)]


def _with_glyphs(text: str, fonts: list[FT2Font]) -> str:
    import unicodedata

    def drawn(c: str) -> bool:
        return c in "\n\t" or any(font.get_char_index(ord(c)) for font in fonts)

    stand_in = REPLACEMENT_CHARACTER if drawn(REPLACEMENT_CHARACTER) else "?"
    shown: list[str] = []
    for c in text:
        replaced = shown[-1:] == [stand_in]
        if unicodedata.category(c) in ("Mn", "Me", "Cf") and (replaced or not drawn(c)):
            continue  # a mark or a joiner goes with the character it belongs to
        if drawn(c):
            shown.append(c)
        elif not replaced:
            shown.append(stand_in)  # one for a run: an emoji of several characters is one mark
    return "".join(shown)


def live_graph_module(make_window: Callable[..., Any], doc: str = "Live statistics windows.", *,
                      keep_windows: bool = True) -> types.ModuleType:
    """A module object named `Live_Graph` whose `LiveGraph(*args)` is `make_window(*args)`.

    `module.windows` lists the windows made (with `keep_windows`), so the
    caller can find them afterwards.
    """
    module = types.ModuleType("Live_Graph", doc)
    windows: list[Any] = []

    def LiveGraph(*args: Any) -> Any:  # noqa: N802  (the host's class name)
        window = make_window(*args)
        if keep_windows:
            windows.append(window)
        return window

    setattr(module, "LiveGraph", LiveGraph)
    setattr(module, "windows", windows)
    return module


def drawing_module(output_dir: Path, name: str, announce: Callable[[str], None] = print,
                   caption: Callable[[], Caption] | None = None, *,
                   window: type[LiveGraph] = LiveGraph, **window_options: Any) -> types.ModuleType:
    """A `Live_Graph` module whose windows (of class `window`) draw into `output_dir`:
    the first to `name`.png, any later one to `name`-2.png and so on."""
    made = itertools.count(1)

    def make_window(title: Any, strategy: Any, icon: Any, initial_balance: Any) -> LiveGraph:
        number = next(made)
        return window(title, strategy, icon, initial_balance, output_dir=output_dir,
                      name=name if number == 1 else f"{name}-{number}", announce=announce,
                      caption=caption, **window_options)

    return live_graph_module(make_window, "Live statistics windows that draw to PNG files.")

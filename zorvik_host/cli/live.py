"""`zorvik play --live`: the options of the live page, and what they make."""

from __future__ import annotations

import argparse
import math
import sys
from typing import Callable, TextIO

from ..live_view import LiveOptions

MAX_LINGER = 7 * 24 * 3600.0  # a week: longer is no rehearsal


def linger_seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds") from None
    if not (math.isfinite(value) and 0 <= value <= MAX_LINGER):
        raise argparse.ArgumentTypeError(f"{text} must be from 0 to {MAX_LINGER:g} seconds")
    return value


def port_number(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a port number") from None
    if not 1 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"{value} is not a port (1 to 65535)")
    return value


def add_live_options(p: argparse.ArgumentParser) -> None:
    group = p.add_argument_group("live view", "the live window as a page in the browser,"
                                              " served on 127.0.0.1 alone")
    group.add_argument("--live", action="store_true",
                       help="serve the live window as a page while the session plays; its address"
                            " (with a one-time token) is printed on standard error")
    group.add_argument("--open", dest="open_browser", action="store_true",
                       help="with --live: open the page in the default browser (it is handed an"
                            " owner-only file that leads to the page, so that the token is not on"
                            " its command line)")
    group.add_argument("--live-port", type=port_number, default=None, metavar="PORT",
                       help="with --live: the port to serve on (default: a free one)")
    group.add_argument("--live-linger", type=linger_seconds, default=None, metavar="SECONDS",
                       help="with --live: how long the page stays served after the session"
                            " (default: until the page is closed or Ctrl-C on a terminal;"
                            " 0 when standard output is not a terminal)")


def live_options(args: argparse.Namespace, tell: Callable[[str], None]) -> LiveOptions | None:
    """The live page's options from the command line; None without --live.

    Usage errors (an option of the page without --live, or --live without the
    window it serves) end the command as argparse's own do."""
    if not args.live:
        given = [name for name, value in (("--open", args.open_browser), ("--live-port", args.live_port),
                                          ("--live-linger", args.live_linger)) if value not in (None, False)]
        if given:
            args.parser.error(f"{' and '.join(given)} {'needs' if len(given) == 1 else 'need'} --live")
        return None
    if not args.window:
        args.parser.error("--live serves the live window: it cannot go with --no-window")
    linger = args.live_linger
    if linger is None and not _is_terminal(sys.__stdout__):  # the process's, not a redirect
        linger = 0.0
    return LiveOptions(port=args.live_port or 0, open_browser=args.open_browser, linger=linger,
                       tell=tell)


def _is_terminal(stream: TextIO | None) -> bool:
    try:
        return stream is not None and stream.isatty()
    except (AttributeError, ValueError):
        return False

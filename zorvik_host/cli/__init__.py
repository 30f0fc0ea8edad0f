"""The `zorvik` command: rehearse a session, know the odds, install.

    zorvik play         a live session on the virtual table
    zorvik odds         the exact odds of a setting
    zorvik best-unit    the base unit with the best odds
    zorvik map          heat maps of the odds over goals and max losses
    zorvik plan         the settings worth playing for a balance
    zorvik history      past sessions
    zorvik install PAGE list the strategy in a host page
    zorvik deploy DIR   copy the modules into a host's folder and list the strategy

Each command is a module of this package: its parser (`add_parser`) and its
`run(args, out)`.
"""

from __future__ import annotations

import argparse
import os
import signal
import sqlite3
import sys
from types import FrameType
from typing import Any, Callable, NoReturn, Sequence

from .. import __version__
from ..errors import UserError
from ..output import Output, dump_json, strategy_prints_to_stderr
from . import best_unit, deploy, history, install, odds, plan, play
from . import map as map_command
from .options import PROG, CommandParser, join_negative_values
from .setting import Run

COMMANDS = (play, odds, best_unit, map_command, plan, history, install, deploy)


def build_parser() -> CommandParser:
    parser = CommandParser(
        prog=PROG, description="Rehearse the Zorvik roulette strategy on a virtual table, "
                               "know its exact odds, and list it in the host's page.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    for command in COMMANDS:
        parser.value_options |= command.add_parser(commands).value_options
    return parser


def parse_args(argv: Sequence[str] | None = None) -> argparse.Namespace:
    parser = build_parser()
    argv = join_negative_values(parser.value_options, list(sys.argv[1:] if argv is None else argv))
    args, unknown = parser.parse_known_args(argv)
    if unknown:
        # The command's own usage, not the top-level one: that is what the user is typing.
        getattr(args, "parser", parser).error(f"unrecognized arguments: {' '.join(unknown)}")
    return args


def _quiet_broken_pipe() -> int:
    """The reader went away (`zorvik history | head`): stop quietly, as Unix tools do."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())  # so the interpreter's last flush has nowhere to fail
    except (OSError, ValueError):
        pass
    return 128 + 13  # the status of a tool ended by SIGPIPE


class Terminated(KeyboardInterrupt):
    """SIGTERM (`kill PID`), taken as Ctrl-C is: the command stops where it is, and
    what it started (a sweep's workers) ends before it exits."""


def _terminated(signum: int, frame: FrameType | None) -> NoReturn:
    raise Terminated


Handler = Callable[[int, FrameType | None], Any] | int


def _on_sigterm(handler: Handler) -> Handler:
    """Sets SIGTERM's handler, and gives the one before; in a thread other than the main
    one, where no handler can be set, leaves it."""
    try:
        return signal.signal(signal.SIGTERM, handler) or signal.SIG_DFL
    except ValueError:
        return handler


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    if args.command is None:  # plain `zorvik`: what it can do
        build_parser().print_help()
        return 0
    previous = _on_sigterm(_terminated)
    try:
        return _run(args)
    finally:
        _on_sigterm(previous)


def _run(args: argparse.Namespace) -> int:
    run: Run = args.run
    out = Output(json_mode=getattr(args, "json", False))
    stdout = sys.stdout
    try:
        if out.json_mode:
            with strategy_prints_to_stderr():
                status = run(args, out)
            if out.document is not None:
                dump_json(out.document, stdout)
        else:
            status = run(args, out)
        sys.stdout.flush()
        return status
    except BrokenPipeError:  # also what an OSError with errno EPIPE is made as
        return _quiet_broken_pipe()
    except OSError as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return 1
    except Terminated:
        print(f"{PROG}: terminated", file=sys.stderr)
        return 128 + signal.SIGTERM
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except (UserError, sqlite3.Error) as exc:
        status = exc.exit_status if isinstance(exc, UserError) else 1
        # A refusal of what the command line asked for reads as argparse's usage errors do.
        where = f"{PROG} {args.command}" if status == 2 else PROG
        print(f"{where}: error: {exc}", file=sys.stderr)
        return status


if __name__ == "__main__":
    sys.exit(main())

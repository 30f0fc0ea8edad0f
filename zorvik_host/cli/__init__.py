"""The `zorvik` command: rehearse a session, know the odds, install.

Each command is a module of this package, named after it (`best-unit` is
`best_unit`): its parser (`add_parser`) and its `run(args, out)`. A command's
module is imported only when the command line names it, so that every command
starts with what it uses and nothing more.
"""

from __future__ import annotations

import argparse
import importlib
import os
import signal
import sys
from types import FrameType
from typing import TYPE_CHECKING, Any, Callable, NoReturn, Sequence

from .. import __version__
from ..errors import UserError
from .options import PROG, CommandParser, join_negative_values

if TYPE_CHECKING:
    from .options import Commands
    from .setting import Run

# The commands, in the order the help lists them, and what each does.
COMMANDS = {
    "play": "play a live session on the virtual table",
    "odds": "the exact odds of a setting",
    "best-unit": "find the base unit with the best odds",
    "map": "heat maps of the odds over goals and max losses",
    "plan": "the settings worth playing for a balance",
    "history": "list past sessions, or show one",
    "install": "list the strategy in a host page",
    "deploy": "copy the modules into a host's folder and list the strategy there",
}


class _Listed:
    """The parsers of the commands, as a command's `add_parser` is handed them: the help
    of the command's line in `zorvik --help` is the one given in COMMANDS."""

    def __init__(self, commands: Commands, help: str) -> None:
        self._commands, self._help = commands, help

    def add_parser(self, name: str, **kwargs: Any) -> CommandParser:
        return self._commands.add_parser(name, help=self._help, **kwargs)


def command_named(argv: Sequence[str]) -> str | None:
    """The command a command line names: its first word that is not an option (the
    options before it, `--help` and `--version`, take no value)."""
    for token in argv:
        if token == "-" or not token.startswith("-"):
            return token
    return None


def build_parser(command: str | None = None) -> CommandParser:
    """The parser of the `zorvik` command, every command listed, with the options of
    `command` (a name of COMMANDS) read from its module."""
    parser = CommandParser(
        prog=PROG, description="Rehearse the Zorvik roulette strategy on a virtual table, "
                               "know its exact odds, and list it in the host's page.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    for name, help in COMMANDS.items():
        if name == command:
            module = importlib.import_module(f"{__name__}.{name.replace('-', '_')}")
            parser.value_options |= module.add_parser(_Listed(commands, help)).value_options
        else:
            commands.add_parser(name, help=help)
    return parser


def parse_args(argv: Sequence[str] | None = None) -> argparse.Namespace:
    argv = list(sys.argv[1:] if argv is None else argv)
    parser = build_parser(command_named(argv))
    argv = join_negative_values(parser.value_options, argv)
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
    from ..output import Output, dump_json, strategy_prints_to_stderr
    run: Run = args.run
    out = Output(json_mode=getattr(args, "json", False))
    stdout = sys.stdout
    try:
        if getattr(args, "scheduler", None) is not None:  # refused before any work
            from ..cluster import check_address
            check_address(args.scheduler)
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
        _stopped("terminated")
        return 128 + signal.SIGTERM
    except KeyboardInterrupt:
        _stopped("interrupted")
        return 130
    except _refusals() as exc:
        status = exc.exit_status if isinstance(exc, UserError) else 1
        # A refusal of what the command line asked for reads as argparse's usage errors do.
        where = f"{PROG} {args.command}" if status == 2 else PROG
        print(f"{where}: error: {exc}", file=sys.stderr)
        return status


def _refusals() -> tuple[type[Exception], ...]:
    """What a command refuses in one line: a UserError, and an error of a store it opened
    (none can come from sqlite3 where nothing imported it)."""
    sqlite3 = sys.modules.get("sqlite3")
    return (UserError,) if sqlite3 is None else (UserError, sqlite3.Error)


def _stopped(how: str) -> None:
    """Says the command was stopped, on a line of its own even where a status line stood."""
    from ..progress import clear_status_line
    clear_status_line(sys.stderr)
    print(f"{PROG}: {how}", file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())

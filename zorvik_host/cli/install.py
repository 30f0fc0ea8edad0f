"""`zorvik install PAGE`: the strategy listed in a host page."""

from __future__ import annotations

import argparse
from pathlib import Path

from .. import page_install
from ..output import Output
from .options import CommandParser, Commands


def add_parser(commands: Commands) -> CommandParser:
    p = commands.add_parser("install",
                            description="Add Zorvik to the strategy list of a host page (index.html, "
                                        "or a directory holding it), below the Quessel entry. "
                                        "A page that already lists Zorvik is left as it is.")
    p.add_argument("page", type=Path, metavar="PAGE", help="the host's index.html, or its directory")
    p.set_defaults(run=run, parser=p)
    return p


def run(args: argparse.Namespace, out: Output) -> int:
    outcome = page_install.install(args.page)
    if outcome.changed:
        out.line(f"Listed Zorvik in {outcome.page}")
    else:
        out.line(f"{outcome.page} already lists Zorvik; nothing changed")
    return 0

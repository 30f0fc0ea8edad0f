"""`zorvik deploy HOST_DIR`: the modules copied into a host's folder, the strategy listed there."""

from __future__ import annotations

import argparse
from pathlib import Path

from .. import deploy
from ..output import Output
from .options import CommandParser, Commands


def add_parser(commands: Commands) -> CommandParser:
    p = commands.add_parser(
        "deploy",
        description=f"Copy this installation's Zorvik and Add_strategy_Zorvik modules into a host's "
                    f"folder (the one holding its {deploy.PAGE}), then list the strategy in that page. A "
                    f"copy of the modules that differs from this build is replaced only with --force.")
    p.add_argument("host", type=Path, metavar="HOST_DIR",
                   help=f"the host's folder, holding its {deploy.PAGE}")
    p.add_argument("--dry-run", action="store_true", help="show what would be done, change nothing")
    p.add_argument("--force", action="store_true", help="replace other copies of the modules")
    p.set_defaults(run=run, parser=p)
    return p


def run(args: argparse.Namespace, out: Output) -> int:
    plan = deploy.plan(args.host)
    if not args.dry_run:
        deploy.deploy(plan, force=args.force)
    out.line("\n".join(deploy.describe(plan, dry_run=args.dry_run, force=args.force)))
    if args.dry_run and plan.others and not args.force:
        raise deploy.DeployError(deploy.refusal(plan))
    return 0

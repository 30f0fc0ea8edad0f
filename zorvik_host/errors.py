"""The one base of the errors a user can put right.

Each module raises its own subclass; the `zorvik` command prints the message
of any of them, without a traceback, and exits with its status.
"""

from __future__ import annotations

from typing import ClassVar


class UserError(Exception):
    """Something the user can put right; the message says what."""

    # 1: the command failed; 2: the command line asked for something it refuses,
    # reported as argparse reports a usage error (naming the command).
    exit_status: ClassVar[int] = 1

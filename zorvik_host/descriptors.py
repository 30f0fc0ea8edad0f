"""Descriptors held in reserve for the writes that must not fail for want of one.

A process can run out of descriptors while a session plays (a page's server
under many connections, or anything else the process holds open). What the
session's end writes (its record, or the file that keeps it when the store
refuses) must still get the few it needs: `DescriptorReserve` holds them open
on the null device from the start and hands them back to the system just
before such a write, taking them again after it.
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import Iterator

RESERVED = 3  # the store's database and its journal, open at once, and one to spare


class DescriptorReserve:
    """`count` descriptors on the null device, held from its making until `close()`."""

    def __init__(self, count: int = RESERVED) -> None:
        self._count = count
        self._held: list[int] = []
        self._take()

    @contextlib.contextmanager
    def spent(self) -> Iterator[None]:
        """The block runs with the reserve's descriptors free for it; after it they are
        taken again (as many as can be: the rest at the next block's end)."""
        self._give_back()
        try:
            yield
        finally:
            self._take()

    def close(self) -> None:
        self._give_back()

    def _take(self) -> None:
        while len(self._held) < self._count:
            try:
                self._held.append(os.open(os.devnull, os.O_RDONLY))
            except OSError:
                return

    def _give_back(self) -> None:
        while self._held:
            os.close(self._held.pop())

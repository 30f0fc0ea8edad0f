"""Files written safely: whole or not at all, never through a link planted in
the data directory, and one writer of a host page at a time.

`write_beside` and `replace_atomically` are the one "write a temporary file
beside it, then rename" of the package. `private_dir` and `create_new_file` refuse a symbolic
link (or anything else in the way) where the program makes or tightens an
entry of its own. `locked` is the advisory lock that serialises the writers
of a host page, shared in meaning with the installer module (installer/
file_lock.hpp): the page lock is the page file itself, the entry lock a lock
file `.NAME.lock` beside it, and the entry lock is always taken first.
"""

from __future__ import annotations

import contextlib
import errno
import os
import stat
import sys
import tempfile
from pathlib import Path
from typing import IO, Callable, Iterator

PRIVATE_DIR = 0o700
PRIVATE_FILE = 0o600

_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)


class UnsafePathError(OSError):
    """An entry the program makes or changes is a symbolic link or not what it must be."""


# -- whole files ---------------------------------------------------------------

def write_beside(path: Path, write: Callable[[IO[bytes]], object], *,
                 mode: int | None = None, prefix: str = ".tmp-", suffix: str | None = None) -> Path:
    """`write(file)` into a new temporary file beside `path` (made exclusively,
    owner-only), flushed and synced to disk, with `mode`'s permission bits if
    given. Returns its name; on failure nothing is left."""
    path = Path(path)
    fd, name = tempfile.mkstemp(dir=path.parent, prefix=prefix,
                                suffix=path.suffix if suffix is None else suffix)
    temporary = Path(name)
    try:
        with os.fdopen(fd, "wb") as file:
            write(file)
            file.flush()
            os.fsync(file.fileno())
        if mode is not None:
            os.chmod(temporary, mode)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise
    return temporary


def replace_atomically(path: Path, write: Callable[[IO[bytes]], object], *,
                       mode: int | None = None) -> Path:
    """`write(file)` into a temporary file beside `path` (write_beside), which
    then replaces `path` in one step: a reader finds the old file or the new
    one, never half of it. A link at `path` is replaced, never followed."""
    path = Path(path)
    temporary = write_beside(path, write, mode=mode)
    try:
        os.replace(temporary, path)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise
    return path


def read_bounded(path: Path, limit: int) -> bytes:
    """The whole of the regular file `path`, at most `limit` bytes. Anything
    else (a FIFO, a device, a directory, a larger file) is refused with
    UnsafePathError without being read or waited for: the file is opened
    without waiting for a writer, and never more than `limit` + 1 bytes are read."""
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0))
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise UnsafePathError("not a regular file")
        chunks: list[bytes] = []
        left = limit + 1
        while left > 0:
            chunk = os.read(fd, min(left, 1 << 20))
            if not chunk:
                break
            chunks.append(chunk)
            left -= len(chunk)
    finally:
        os.close(fd)
    if left <= 0:
        raise UnsafePathError(f"larger than {limit} bytes")
    return b"".join(chunks)


# -- entries of the data directory ---------------------------------------------

def refuse_link(path: Path, what: str) -> None:
    """Refuses `path` when it is a symbolic link (dangling or not)."""
    if os.path.islink(path):
        raise UnsafePathError(
            f"the {what} {path} is a symbolic link; zorvik does not follow links inside its data "
            f"directory: remove the link (or move what it points to into its place)")


def private_dir(path: Path, what: str) -> Path:
    """The directory `path`, made owner-only if missing and tightened to
    owner-only if not; a link in its place is refused, never followed."""
    path = Path(path)
    refuse_link(path, what)
    try:
        path.mkdir(mode=PRIVATE_DIR, parents=True)
    except FileExistsError:
        pass
    refuse_link(path, what)  # a link put there since the look above
    status = os.lstat(path)
    if not stat.S_ISDIR(status.st_mode):
        raise UnsafePathError(f"the {what} {path} is not a directory")
    if stat.S_IMODE(status.st_mode) != PRIVATE_DIR:
        if os.chmod not in os.supports_fd:  # Windows: no descriptor of a directory to change
            os.chmod(path, PRIVATE_DIR)
            return path
        # Through a descriptor opened without following a link: what is
        # changed is the directory looked at above.
        fd = os.open(path, os.O_RDONLY | _NOFOLLOW | getattr(os, "O_DIRECTORY", 0))
        try:
            os.chmod(fd, PRIVATE_DIR)
        finally:
            os.close(fd)
    return path


def create_new_file(path: Path, what: str, mode: int = PRIVATE_FILE) -> None:
    """Makes the empty file `path` exclusively (a link or anything else in its
    place is refused, never followed); an existing regular file is kept."""
    path = Path(path)
    try:
        os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY | _NOFOLLOW, mode))
    except FileExistsError:
        refuse_link(path, what)
        if not stat.S_ISREG(os.lstat(path).st_mode):
            raise UnsafePathError("not a regular file") from None


# -- one writer of a page at a time --------------------------------------------

def entry_lock_path(page: Path) -> Path:
    """The lock file held while a page is checked for the entry and given it."""
    real = Path(os.path.realpath(page))
    return real.with_name(f".{real.name}.lock")


if sys.platform == "win32":  # pragma: no cover - run on Windows only
    import msvcrt

    _FAR = 0x7FFFFFFF00000000  # one byte far beyond any page: Windows locks are mandatory

    def _lock(fd: int) -> None:
        os.lseek(fd, _FAR, os.SEEK_SET)
        while True:
            try:
                msvcrt.locking(fd, msvcrt.LK_LOCK, 1)  # gives up after ten seconds
                return
            except OSError as exc:
                if exc.errno not in (errno.EDEADLOCK, errno.EACCES):
                    raise

    def _remove_lock_file(path: Path) -> None:
        pass  # an open file is removed only once closed; a waiter could then lock a file on its way out

else:
    import fcntl

    def _lock(fd: int) -> None:
        fcntl.flock(fd, fcntl.LOCK_EX)

    def _remove_lock_file(path: Path) -> None:
        # Removed while still locked: a waiter that then gets the lock finds
        # the name gone and starts over with a new lock file.
        path.unlink(missing_ok=True)


def _same_file(fd: int, path: str | os.PathLike[str]) -> bool:
    try:
        named = os.stat(path)
    except OSError:
        return False
    locked = os.fstat(fd)
    return (locked.st_dev, locked.st_ino) == (named.st_dev, named.st_ino)


@contextlib.contextmanager
def locked(path: str | os.PathLike[str], *, lock_file: bool = False) -> Iterator[bool]:
    """An exclusive advisory lock on the file at `path` for the block (True),
    or none (False) when the file cannot be opened or locked, which its reader
    then reports. `lock_file`: the file is made for the lock and removed after."""
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0)
    if lock_file:
        flags |= os.O_CREAT | _NOFOLLOW
    fd = -1
    while True:
        try:
            fd = os.open(path, flags, PRIVATE_FILE)
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise OSError("not a regular file")
            _lock(fd)
        except BaseException as exc:
            if fd >= 0:
                os.close(fd)
            fd = -1
            if not isinstance(exc, OSError):
                raise  # Ctrl-C while waiting
            break
        if _same_file(fd, path):
            break
        os.close(fd)  # replaced or removed while waiting: lock what the name holds now
    try:
        yield fd >= 0
    finally:
        if fd >= 0:
            if lock_file:
                _remove_lock_file(Path(path))
            os.close(fd)

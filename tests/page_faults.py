"""Faults set up in a child interpreter before it imports the installer
(see test_reliability_installer.py)."""

import builtins
import io
import os
import resource
import signal

_real_open = io.open
_writes = 0


def limit_file_size(limit: int) -> None:
    """Writes beyond `limit` bytes of any file fail with EFBIG."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))


def lift_file_size_limit() -> None:
    hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
    resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))


class _WrappedFile:
    """A file opened through open(), standing in for it: what is not overridden is the file's."""

    def __init__(self, file):
        self._file = file

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._file.close()

    def __getattr__(self, name):
        return getattr(self._file, name)


class _FailingFile(_WrappedFile):
    """A file opened for writing that fails once `left` characters are written."""

    def __init__(self, file, error, left):
        super().__init__(file)
        self._error, self._left = error, left

    def write(self, text):
        if len(text) > self._left:
            self._file.write(text[:self._left])
            self._left = 0
            raise OSError(self._error, os.strerror(self._error))
        self._left -= len(text)
        return self._file.write(text)

    def writelines(self, lines):
        for line in lines:
            self.write(line)


def fail_file_writes(error: int, after: int | None) -> None:
    """Files opened through open() for writing fail with `error` once `after`
    characters are written, or at the opening when `after` is None."""

    def opener(file, mode="r", *args, **kwargs):
        global _writes
        writing = any(c in mode for c in "wax+")
        if writing:
            _writes += 1
            if after is None:
                raise OSError(error, os.strerror(error))
        f = _real_open(file, mode, *args, **kwargs)
        return _FailingFile(f, error, after) if writing else f

    builtins.open = io.open = opener


def report_unused_injection() -> None:
    """Says so when the installer wrote without open(), past the injection."""
    if _writes == 0:
        print("no write through open()", end="")


# -- the page swapped between the installer's read and its write ---------------

def _for_a_link(page: str, other: str) -> None:
    os.rename(page, page + ".read")
    os.symlink(other, page)


def _for_another_file(page: str, other: str) -> None:
    os.rename(page, page + ".read")
    with _real_open(other, "rb") as source, _real_open(page, "xb") as copy:
        copy.write(source.read())


def _link_repointed(page: str, other: str) -> None:
    os.remove(page)
    os.symlink(other, page)


# How the page at `page` is swapped: moved aside (to `page`.read) for a link
# to `other` or for a copy of it, or (a page that is a link) the link made to
# point to `other`.
SWAPS = {"for a link": _for_a_link, "for another file": _for_another_file,
         "link repointed": _link_repointed}


class _SwappingFile(_WrappedFile):
    """The page opened for reading: once its lines are read, `lines_read` runs."""

    def __init__(self, file, lines_read):
        super().__init__(file)
        self._lines_read = lines_read

    def readlines(self, *args):
        lines = self._file.readlines(*args)
        self._lines_read()
        return lines


MOMENTS = ("after the read", "while the new text is written")


def opening_with_swap(page: str, other: str, how: str, moment: str = MOMENTS[0]):
    """An open() under which the page is swapped as SWAPS[how] does, once: right
    after the installer reads the page's lines (the checks of the command line
    read the text whole), or when it then opens a new file's descriptor for
    writing (the new page, or the copy of the old one)."""
    state = {"armed": False, "done": False}

    def swap():
        if state["armed"] and not state["done"]:
            state["done"] = True
            SWAPS[how](page, other)

    def lines_read():
        state["armed"] = True
        if moment == MOMENTS[0]:
            swap()

    def opener(file, mode="r", *args, **kwargs):
        if isinstance(file, int):
            if "w" in mode and moment == MOMENTS[1]:
                swap()
            return _real_open(file, mode, *args, **kwargs)
        f = _real_open(file, mode, *args, **kwargs)
        return _SwappingFile(f, lines_read) if mode == "r" and os.fspath(file) == page else f

    return opener


def swap_after_reading(page: str, other: str, how: str, moment: str = MOMENTS[0]) -> None:
    builtins.open = io.open = opening_with_swap(page, other, how, moment)

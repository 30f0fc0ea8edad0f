"""Sweeps over many cells of pure work (exact solves), spread over the machine's cores.

`run_cells(func, cells, jobs=...)` gives `[func(c) for c in cells]`, the same
values in the same order whatever `jobs` is: with one job the cells run here,
one after another; with more, in that many worker processes. Only work that
depends on nothing but its cell belongs here (the exact engine does; the
sampled estimates draw from the shared `random` generator in order, and stay
serial).

Ctrl-C (or any exception) during a sweep ends it at once: the workers ignore
SIGINT themselves, so that a terminal's Ctrl-C reaches the sweep only once, and
the sweep terminates and joins them before the exception goes on. A worker that
ends without its answer (killed, say) ends the sweep the same way, with
WorkerLost. Workers also end with the process that started them, however it
ends (even killed outright): each watches a pipe only that process holds open,
and leaves as soon as the pipe is closed. A sweep never runs more processes than
there are cores.
"""

from __future__ import annotations

import os
import signal
import sys
import threading
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, Iterator, Sequence, TypeVar

from .errors import UserError

if TYPE_CHECKING:
    import multiprocessing.connection
    import multiprocessing.context

    from .exact import ExactOdds

Cell = TypeVar("Cell")
Result = TypeVar("Result")


def default_jobs() -> int:
    """The cores this process may run on."""
    if sys.platform != "win32" and sys.platform != "darwin":
        try:
            return len(os.sched_getaffinity(0))
        except AttributeError:  # another system without the call
            pass
    return os.cpu_count() or 1


def usable_jobs(jobs: int | None = None) -> int:
    """How many cores a sweep asked for `jobs` runs on: every core for None, and
    never more than every core (more processes than cores only take turns, each
    with memory of its own)."""
    cores = default_jobs()
    if jobs is None:
        return cores
    if jobs < 1:
        raise ValueError(f"jobs must be at least 1, not {jobs}")
    return min(jobs, cores)


def _context() -> multiprocessing.context.BaseContext:
    # A fork server starts workers from a clean process of its own (never from
    # a copy of this one with its threads), with the engine already imported
    # and nothing of the command's main script run; elsewhere a fresh
    # interpreter for each worker.
    import multiprocessing

    if sys.platform.startswith("linux"):
        context = multiprocessing.get_context("forkserver")
        context.set_forkserver_preload(["zorvik_host.sweep", "zorvik_host.exact"])
        return context
    return multiprocessing.get_context("spawn")


class WorkerLost(UserError):
    """A worker process of a sweep ended without the answer of its cell."""


# A task: (index, func, cell); an answer: (index, whether func returned, what
# it returned or raised).
Task = tuple[int, Callable[[Any], Any], Any]
Answer = tuple[int, bool, Any]


def _serve(conn: multiprocessing.connection.Connection, lifeline: multiprocessing.connection.Connection) -> None:
    """A worker: answers the tasks sent to it, one at a time, until it is sent None,
    or until the sweep is gone."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    threading.Thread(target=_end_with_sweep, args=(lifeline,), daemon=True).start()
    try:
        while (task := conn.recv()) is not None:
            index, func, cell = task
            try:
                answer: Answer = (index, True, func(cell))
            except Exception as exc:
                answer = (index, False, exc)
            conn.send_bytes(_packed(answer))
    except (EOFError, OSError):  # the sweep went away (a broken pipe): nobody to answer
        pass


def _end_with_sweep(lifeline: multiprocessing.connection.Connection) -> None:
    """Ends this worker, in the middle of a cell too, once the sweep's end of the
    lifeline is closed: nothing is ever sent on it, so recv returns only then."""
    try:
        lifeline.recv_bytes()
    except (EOFError, OSError):
        pass
    os._exit(1)


def _packed(answer: Answer) -> memoryview:
    """The answer as sent (as Connection.send pickles it): a RuntimeError in its place
    when it does not pickle."""
    from multiprocessing.reduction import ForkingPickler

    try:
        return ForkingPickler.dumps(answer)
    except Exception as exc:
        index = answer[0]
        failed = RuntimeError(f"the answer of cell {index} cannot be sent back: {exc}")
        return ForkingPickler.dumps((index, False, failed))


class _Worker:
    """One worker process and the cell it is working on."""

    def __init__(self, context: multiprocessing.context.BaseContext) -> None:
        self.conn, theirs = context.Pipe()
        # Only this process holds the lifeline's writing end: the worker ends when it closes.
        their_lifeline, self._lifeline = context.Pipe(duplex=False)
        self.process = context.Process(target=_serve, args=(theirs, their_lifeline),  # type: ignore[attr-defined]
                                       daemon=True)
        try:
            self.process.start()
        finally:
            theirs.close()
            their_lifeline.close()
        self.cell: int | None = None

    def give(self, tasks: Iterator[Task]) -> None:
        """The next task, if any is left; else the word to end."""
        task = next(tasks, None)
        self.cell = None if task is None else task[0]
        self.conn.send(task)

    def answer(self) -> Answer:
        """The answer of its cell, sent or not (WorkerLost when the process ended without it)."""
        try:
            if self.conn.poll():
                answer: Answer = self.conn.recv()
                return answer
        except (EOFError, OSError):
            pass
        self.process.join(1)
        raise WorkerLost(f"a worker process of the sweep ended ({_how_it_ended(self.process.exitcode)})"
                         f" before it answered cell {self.cell}; the sweep is stopped and none of its"
                         " workers is left running. Run it again, or with --jobs 1 to solve the cells"
                         " one by one in this process.")

    def stop(self, at_once: bool) -> None:
        """Ends the process: at once, or once it has read the word to end (in a few seconds
        at most)."""
        if not at_once:
            self.process.join(5)
        if self.process.is_alive():
            self.process.terminate()
        self.process.join()
        self.conn.close()
        self._lifeline.close()


def _how_it_ended(exitcode: int | None) -> str:
    if exitcode is None:
        return "it no longer answers"
    if exitcode < 0:
        try:
            return f"killed by {signal.Signals(-exitcode).name}"
        except ValueError:
            return f"killed by signal {-exitcode}"
    return f"exit status {exitcode}"


def run_cells(func: Callable[[Cell], Result], cells: Sequence[Cell], *, jobs: int | None = None,
              on_done: Callable[[int, Result], None] | None = None) -> list[Result]:
    """func(cell) for every cell, in the cells' order, on up to `jobs` processes
    (None: every core; never more than the cores). `on_done(index, result)` is called here, in the order the
    cells finish. `func` and the cells must pickle when more than one job runs."""
    cells = list(cells)
    jobs = usable_jobs(jobs)
    results: list[Any] = [None] * len(cells)
    if jobs == 1 or len(cells) <= 1:
        for index, cell in enumerate(cells):
            results[index] = func(cell)
            if on_done is not None:
                on_done(index, results[index])
        return results
    import multiprocessing.connection

    context = _context()
    tasks: Iterator[Task] = ((index, func, cell) for index, cell in enumerate(cells))
    workers: list[_Worker] = []
    finished = False
    try:
        for _ in range(min(jobs, len(cells))):
            workers.append(_Worker(context))
            workers[-1].give(tasks)
        left = len(cells)
        while left:
            busy = {w.process.sentinel: w for w in workers if w.cell is not None}
            busy.update({w.conn: w for w in busy.values()})
            ready = multiprocessing.connection.wait(list(busy))
            for worker in {id(busy[r]): busy[r] for r in ready}.values():
                index, returned, value = worker.answer()
                if not returned:
                    raise value
                results[index] = value
                left -= 1
                if on_done is not None:
                    on_done(index, value)
                worker.give(tasks)
        finished = True
    finally:
        for worker in workers:
            worker.stop(at_once=not finished)
    return results


def exact_cells(settings: Sequence[tuple[Any, ...]], options: dict[str, Any],
                jobs: int) -> list[tuple[tuple[Any, ...], dict[str, Any]]]:
    """The cells of exact solves of `settings` for a sweep on `jobs` cores:
    `jobs` counts cores, not processes, so each solve gets its share of them as
    threads (one by one on one core for `jobs` 1; a core each when the cells
    outnumber the cores). The processes that run_cells starts for them solve at
    once, so each solve gets its part of the memory too."""
    from .exact import MAX_THREADS
    threads = max(1, min(MAX_THREADS, jobs // max(1, len(settings))))
    processes = 1 if jobs == 1 else max(1, min(jobs, len(settings)))
    return [(args, {**options, "threads": threads, "memory_part": 1 / processes}) for args in settings]


@dataclass(frozen=True)
class OverBudget:
    """An exact solve that needed more states than its budget."""

    reason: str


def solve_exact(cell: tuple[tuple[Any, ...], dict[str, Any]]) -> ExactOdds | OverBudget:
    """exact.solve(*args, **options) for a cell (args, options): its ExactOdds, or
    OverBudget when the chain is larger than the budget."""
    from . import exact

    args, options = cell
    try:
        return exact.solve(*args, **options)
    except exact.StateBudgetExceeded as exc:
        return OverBudget(str(exc))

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
WorkerLost. A schedule's cells may also be solved on a thread of the sweep's
own process beside the workers (run_schedule's `here`), which gives up its
solve when the sweep ends early. Workers also end with the process that
started them, however it ends (even killed outright): each watches a pipe only
that process holds open, and leaves as soon as the pipe is closed. A sweep
never runs more processes than there are cores.
"""

from __future__ import annotations

import os
import signal
import sys
import threading
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, Protocol, Sequence, TypeVar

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


def start_early(jobs: int | None = None) -> None:
    """Starts, for a sweep on `jobs` cores that is to come, what its workers are started
    from (on Linux the fork server, which imports the engine by itself: about 50 ms), so
    that it gets ready while the command does its first work."""
    if usable_jobs(jobs) > 1 and sys.platform.startswith("linux"):
        from multiprocessing import forkserver

        _context()
        forkserver.ensure_running()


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

    def waitables(self) -> list[Any]:
        """What becomes ready for multiprocessing.connection.wait once it answers, or ends."""
        return [self.process.sentinel, self.conn]

    def give(self, task: Task | None) -> None:
        """A task to work on (its cores held until it is answered), or None: the word to end."""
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


class Schedule(Protocol):
    """Which cell goes out next, on how many cores, as the answers come in.

    `next_task(free)` gives (index, cell, cores) with 1 <= cores <= free, or None
    when nothing may go out now; `record(index, answer)` takes a cell's answer;
    `finished` tells when every cell is answered (or settled without a solve)."""

    def next_task(self, free: int) -> tuple[int, Any, int] | None: ...

    def record(self, index: int, answer: Any) -> None: ...

    @property
    def finished(self) -> bool: ...


class Answers:
    """What a schedule keeps of its answers: one a cell, in the cells' order, how many
    are still to come, and `on_done(index, answer)` told of each as it is settled."""

    def __init__(self, count: int, on_done: Callable[[int, Any], None] | None) -> None:
        self.results: list[Any] = [None] * count
        self.left = count
        self.on_done = on_done

    def settle(self, index: int, answer: Any) -> None:
        self.results[index] = answer
        self.left -= 1
        if self.on_done is not None:
            self.on_done(index, answer)

    @property
    def finished(self) -> bool:
        return self.left == 0


class _InOrder(Answers):
    """The cells in their order, a core each."""

    def __init__(self, cells: Sequence[Any], on_done: Callable[[int, Any], None] | None) -> None:
        super().__init__(len(cells), on_done)
        self.cells = cells
        self._next = 0

    def next_task(self, free: int) -> tuple[int, Any, int] | None:
        if self._next == len(self.cells):
            return None
        self._next += 1
        return self._next - 1, self.cells[self._next - 1], 1

    def record(self, index: int, answer: Any) -> None:
        self.settle(index, answer)


def run_cells(func: Callable[[Cell], Result], cells: Sequence[Cell], *, jobs: int | None = None,
              on_done: Callable[[int, Result], None] | None = None) -> list[Result]:
    """func(cell) for every cell, in the cells' order, on up to `jobs` processes
    (None: every core; never more than the cores). `on_done(index, result)` is called here, in the order the
    cells finish. `func` and the cells must pickle when more than one job runs."""
    schedule = _InOrder(list(cells), on_done)
    run_schedule(func, schedule, jobs=jobs, processes=len(schedule.cells))
    return schedule.results


def run_schedule(func: Callable[[Any], Any], schedule: Schedule, *, jobs: int | None = None,
                 processes: int | None = None,
                 here: Callable[[Any, threading.Event], Any] | None = None) -> None:
    """func(cell) for the cells `schedule` hands out, on up to `jobs` cores: a cell
    holds the cores it was given until it is answered, and runs in a worker process
    of its own (at most `processes` of them, never more than the cores). On one core,
    or where at most one process is wanted, the cells run here, one by one.

    `here(cell, stopped)`, where given, is func for a cell solved on a thread of this
    process while the workers solve others (the first cell out goes there, before any
    worker is up); it gives up soon after `stopped` is set, as it is when the sweep ends
    early (Ctrl-C, a failed cell)."""
    jobs = usable_jobs(jobs)
    processes = jobs if processes is None else min(jobs, processes)
    if jobs == 1 or processes <= 1:
        while not schedule.finished:
            task = schedule.next_task(jobs)
            if task is None:
                raise RuntimeError("the sweep's schedule holds back a cell with nothing running")
            index, cell, _ = task
            schedule.record(index, func(cell))
        return
    import multiprocessing.connection

    context = _context()
    workers: list[_Worker] = []
    own = None if here is None else _Here(here)
    slots: list[_Worker | _Here] = [] if own is None else [own]
    cores: dict[int, int] = {}  # of each busy slot, by id
    finished = False
    try:
        while not schedule.finished:
            free = jobs - sum(cores.values())
            while free > 0 and (task := schedule.next_task(free)) is not None:
                index, cell, given = task
                idle = [w for w in slots if w.cell is None]
                if not idle:
                    workers.append(_Worker(context))
                    slots.append(workers[-1])
                    idle = slots[-1:]
                idle[0].give((index, func, cell))
                cores[id(idle[0])] = given
                free -= given
            busy = {waitable: w for w in slots if w.cell is not None for waitable in w.waitables()}
            if not busy:
                if schedule.finished:
                    break
                raise RuntimeError("the sweep's schedule holds back a cell with nothing running")
            ready = multiprocessing.connection.wait(list(busy))
            for worker in {id(busy[r]): busy[r] for r in ready}.values():
                index, returned, value = worker.answer()
                if not returned:
                    raise value
                worker.cell = None
                del cores[id(worker)]
                schedule.record(index, value)
        for worker in workers:
            worker.give(None)
        finished = True
    finally:
        if own is not None:
            own.stop()
        for worker in workers:
            worker.stop(at_once=not finished)


class _Here:
    """A thread of this process that solves one cell at a time beside the workers."""

    def __init__(self, solve: Callable[[Any, threading.Event], Any]) -> None:
        import multiprocessing

        self.solve = solve
        self.stopped = threading.Event()
        self._told, self._tell = multiprocessing.Pipe(duplex=False)  # a byte for each answer
        self._answer: Answer | None = None
        self._thread: threading.Thread | None = None
        self.cell: int | None = None

    def waitables(self) -> list[Any]:
        return [self._told]

    def give(self, task: Task | None) -> None:
        assert task is not None
        index, _, cell = task
        self.cell = index
        self._thread = threading.Thread(target=self._run, args=(index, cell), daemon=True,
                                        name=f"zorvik sweep cell {index}")
        self._thread.start()

    def _run(self, index: int, cell: Any) -> None:
        try:
            self._answer = (index, True, self.solve(cell, self.stopped))
        except BaseException as exc:  # the sweep's own thread reports it
            self._answer = (index, False, exc)
        self._tell.send_bytes(b"")

    def answer(self) -> Answer:
        self._told.recv_bytes()
        assert self._thread is not None and self._answer is not None
        self._thread.join()
        answer, self._answer = self._answer, None
        return answer

    def stop(self) -> None:
        """Ends its solve, if any, and waits for it (a few milliseconds)."""
        self.stopped.set()
        if self._thread is not None:
            self._thread.join()
        self._told.close()
        self._tell.close()


@dataclass(frozen=True)
class OverBudget:
    """An exact solve that needed more states than its budget."""

    reason: str


def solve_exact(cell: tuple[tuple[Any, ...], dict[str, Any]]) -> ExactOdds | OverBudget:
    """exact.solve(*args, **options) for a cell (args, options): its ExactOdds, or
    OverBudget when the chain is larger than the budget."""
    from . import exact

    args, options = cell
    # A RunSettings (a tuple) goes to the engine whole, as it was checked when made.
    given = (args,) if isinstance(args, exact.RunSettings) else args
    try:
        return exact.solve(*given, **options)
    except exact.StateBudgetExceeded as exc:
        return OverBudget(str(exc))

"""Sweeps on a Dask distributed cluster: the cells of a schedule (sweep.Schedule)
solved as tasks on the cluster's workers instead of in processes here.

The scheduler's address is the user's own and goes to `distributed.Client` as
given: a tls:// address, and the TLS and authentication settings of Dask's own
configuration (`distributed.comm.tls.*`, `DASK_DISTRIBUTED__...`), apply as Dask
applies them. Every worker needs this package installed, at the same version.

The schedule decides, as on one machine, which cell goes out next and on how many
threads: the free threads it is offered are those of the cluster's workers that no
cell holds, at most the threads of its smallest worker for one cell, and each cell
takes the share of one worker's memory that its threads are of that worker's.
The answers are the cells' own, so they are the same as a run here. Ctrl-C (or any
exception) cancels every cell still pending on the cluster before it goes on. A cell
whose workers die (Dask gives a task up once it has killed `allowed-failures`
workers) stops the sweep with sweep.WorkerLost, naming the cell.
"""

from __future__ import annotations

import importlib
import importlib.util
from types import TracebackType
from typing import Any, Callable

from .errors import UserError
from .sweep import Schedule, WorkerLost

# The schemes by which processes on other machines reach a scheduler.
SCHEMES = ("tcp", "tls", "ws", "wss")
# How long connecting to the scheduler may take before the command gives up.
CONNECT_TIMEOUT = "20s"


def _distributed() -> Any:
    """Dask's distributed package, which its own types do not cover."""
    return importlib.import_module("distributed")


class ClusterRefused(UserError):
    """--scheduler without Dask's distributed package installed here, or with an address
    that is not one."""

    exit_status = 2


class ClusterUnreachable(UserError):
    """The scheduler could not be reached, or has no workers."""


def check_address(address: str) -> None:
    """Refuses (ClusterRefused) where the cluster extra is not installed, or `address` is not
    a scheduler's address; ClusterUnreachable for a host name that does not resolve."""
    if importlib.util.find_spec("distributed") is None:
        raise ClusterRefused("--scheduler sends the solves to a Dask cluster, which needs the"
                             " cluster extra: pip install 'zorvik[cluster]'")
    distributed = _distributed()
    scheme = distributed.comm.parse_address(address)[0]  # tcp where none is given
    if scheme not in SCHEMES:
        raise ClusterRefused(f"--scheduler {address!r}: Dask reaches the scheduler of a cluster by"
                             f" {', '.join(s + '://' for s in SCHEMES)}, not {scheme}://")
    tls = distributed.security.Security().get_connection_args("client").get("ssl_context")
    if scheme == "tls" and tls is None:
        raise ClusterRefused(f"--scheduler {address!r} is a TLS address, and Dask's configuration here has no"
                             " TLS settings (distributed.comm.tls.ca-file, .client.cert, .client.key)")
    try:
        distributed.comm.resolve_address(address)
    except ValueError as exc:
        raise ClusterRefused(f"--scheduler {address!r} is not a Dask scheduler's address: {exc}") from None
    except OSError as exc:
        raise ClusterUnreachable(f"cannot reach the Dask scheduler at {address}: {exc}") from None


class Cluster:
    """A connection to the scheduler at `address`, for the length of a `with` block."""

    def __init__(self, address: str) -> None:
        # A malformed address is refused before a client is made of it: a client that
        # fails to start takes seconds to close, and says so on stderr.
        check_address(address)
        distributed = _distributed()

        self.address = address
        try:
            self.client = distributed.Client(address, timeout=CONNECT_TIMEOUT, set_as_default=False)
        except (OSError, TimeoutError, ValueError) as exc:
            raise ClusterUnreachable(f"cannot reach the Dask scheduler at {address}: {exc}") from None
        threads = list(self.client.nthreads().values())
        if not threads:
            self.client.close()
            raise ClusterUnreachable(f"the Dask scheduler at {address} has no workers")
        # Threads one cell may take (one worker's), and of all the workers together.
        self.worker_threads = min(threads)
        self.threads = sum(threads)

    def __enter__(self) -> Cluster:
        return self

    def __exit__(self, kind: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.client.close()

    def run_schedule(self, func: Callable[[Any], Any], schedule: Schedule) -> None:
        """func(cell) on the cluster for the cells `schedule` hands out, until it is finished;
        its record() is called here as the cells finish."""
        distributed = _distributed()

        running: dict[Any, tuple[int, int]] = {}  # index and threads of each cell out
        finishing = distributed.as_completed(loop=self.client.loop)
        free = self.threads
        try:
            while not schedule.finished:
                while free > 0 and (task := schedule.next_task(min(free, self.worker_threads))) is not None:
                    index, cell, threads = task
                    future = self.client.submit(func, cell, pure=False)
                    running[future] = (index, threads)
                    finishing.add(future)
                    free -= threads
                if not running:
                    raise RuntimeError("the sweep's schedule holds back a cell with nothing running")
                future = next(finishing)
                index, threads = running.pop(future)
                free += threads
                schedule.record(index, self._answer(future, index))
        finally:
            if running:
                self.client.cancel(list(running), force=True)

    def _answer(self, future: Any, index: int) -> Any:
        distributed = _distributed()

        try:
            return future.result()
        except distributed.KilledWorker as exc:
            raise WorkerLost(f"the Dask workers died while solving cell {index} ({exc}); the sweep is"
                             " stopped and its pending cells cancelled. Run it again, or without"
                             " --scheduler to solve the cells on this machine.") from None
        except distributed.client.FutureCancelledError:  # the scheduler went away, or cancelled it
            raise ClusterUnreachable(f"the Dask scheduler at {self.address} dropped cell {index} (the"
                                     " connection to it was lost, or the cell was cancelled there); run the"
                                     " sweep again, or without --scheduler to solve the cells on this"
                                     " machine") from None
        except ImportError as exc:  # unpickling the cell's work on a worker without this package
            raise ClusterUnreachable(f"a worker of the Dask scheduler at {self.address} cannot run cell"
                                     f" {index}: {exc}; install zorvik, at the version here, on every"
                                     " worker") from None

"""--scheduler: the exact solves of plan, map and best-unit on a Dask cluster, against
the same commands solved here; a cluster started on 127.0.0.1 for the module."""

import json
import logging
import os
import sys
import time

import pytest

from conftest import run_cli
from test_sweep import BEST_UNIT, MAP, PLAN
from zorvik_host import cluster, exact_sweep, sweep

distributed = pytest.importorskip("distributed")
# Everything on 127.0.0.1, its status pages on a free port.
LOCAL = {"processes": True, "host": "127.0.0.1", "dashboard_address": "127.0.0.1:0",
         "silence_logs": logging.ERROR}


@pytest.fixture(scope="module")
def scheduler():
    """The address of a scheduler with two worker processes of two threads each. A task
    whose worker dies is given up at once (Dask's default tries it on three workers)."""
    import dask
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}):
        with distributed.LocalCluster(n_workers=2, threads_per_worker=2, **LOCAL) as local:
            yield local.scheduler_address


def _document(capsys, argv, tmp_path, *where):
    extra = ["--data-dir", str(tmp_path)] if argv[0] == "map" else []
    status, out, err = run_cli(capsys, *argv, *extra, *where, "--json")
    assert status == 0, err
    document = json.loads(out)
    for key in ("win_map", "profit_map"):
        document.pop(key, None)
    return document


@pytest.mark.parametrize("argv", [MAP, BEST_UNIT, PLAN], ids=["map", "best-unit", "plan"])
def test_a_sweep_on_the_cluster_answers_as_one_here(capsys, tmp_path, scheduler, argv):
    here = _document(capsys, argv, tmp_path / "here", "--jobs", "1")
    there = _document(capsys, argv, tmp_path / "there", "--scheduler", scheduler)
    assert there == here
    if argv[0] == "plan":  # the frontier of solved cells, refused ones and some over the budget
        assert there["frontier"] and all(there[key] > 0 for key in ("solved", "refused", "over_budget"))


def test_the_environment_names_the_scheduler(capsys, tmp_path, scheduler, monkeypatch):
    argv = ["best-unit", "--balance", "100", "--goal", "10", "--max-loss", "50", "--units", "0.5,1,2"]
    here = _document(capsys, argv, tmp_path, "--jobs", "1")
    seen = []
    real = cluster.Cluster.run_schedule
    monkeypatch.setattr(cluster.Cluster, "run_schedule",
                        lambda self, *a: seen.append(self.address) or real(self, *a))
    monkeypatch.setenv("ZORVIK_SCHEDULER", scheduler)
    assert _document(capsys, argv, tmp_path) == here and seen == [scheduler]


def test_each_cell_is_reported_once_as_it_finishes(scheduler):
    settings = [(u, 100, g, m, None) for u in (0.5, 1) for g in (5, 10, 20) for m in (20, 50, 150)]
    done = []
    found = exact_sweep.solve_all(settings, max_states=20000, scheduler=scheduler,
                                  on_done=lambda index, answer: done.append((index, answer)))
    assert found == exact_sweep.solve_all(settings, max_states=20000, jobs=1)
    assert sorted(i for i, _ in done) == list(range(len(settings)))
    assert any(isinstance(a, sweep.OverBudget) for a in found)  # and some ruled out unsolved


def _slow(cell):
    time.sleep(0.3)
    return cell


def _dies_on_three(cell):
    if cell == 3:
        os._exit(1)
    return cell


def _pending_tasks(scheduler):
    with distributed.Client(scheduler, set_as_default=False) as client:
        return client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks))


def test_an_interrupt_cancels_the_cells_pending_on_the_cluster(scheduler):
    def interrupt(index, answer):
        raise KeyboardInterrupt
    cells = list(range(80))  # 6 s of work on the four threads
    with cluster.Cluster(scheduler) as workers:  # still connected: its cells are cancelled
        with pytest.raises(KeyboardInterrupt):
            workers.run_schedule(_slow, sweep._InOrder(cells, interrupt))
        deadline = time.monotonic() + 2
        while _pending_tasks(scheduler) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert _pending_tasks(scheduler) == 0


def test_a_worker_that_dies_stops_the_sweep_naming_the_cell(scheduler):
    with cluster.Cluster(scheduler) as workers:
        # Alone, the cell that kills its worker is the one named.
        with pytest.raises(sweep.WorkerLost, match=r"solving cell 0 \(") as caught:
            workers.run_schedule(_dies_on_three, sweep._InOrder([3], None))
        assert caught.value.exit_status == 1
        workers.client.wait_for_workers(2, timeout=30)  # the nannies start a new worker
        # Among others, a cell that was still on that worker (its answer not yet sent) may be
        # the one whose loss arrives first: it is named as lost with the worker.
        with pytest.raises(sweep.WorkerLost, match=r"solving cell [0-5] \(") as caught:
            workers.run_schedule(_dies_on_three, sweep._InOrder(list(range(6)), None))
        assert caught.value.exit_status == 1
        workers.client.wait_for_workers(2, timeout=30)


def test_a_cell_the_scheduler_drops_stops_the_sweep_naming_it(scheduler):
    """As when the connection to the scheduler is lost: the cells out are cancelled there."""
    with cluster.Cluster(scheduler) as workers:
        def cancel_the_rest(index, answer):
            client = workers.client
            client.cancel([distributed.Future(key, client) for key in list(client.futures)])
        with pytest.raises(cluster.ClusterUnreachable, match=r"dropped cell \d+ \(the connection"):
            workers.run_schedule(_slow, sweep._InOrder(list(range(8)), cancel_the_rest))


def test_a_failing_cell_fails_the_sweep_with_its_own_error(scheduler):
    with cluster.Cluster(scheduler) as workers:
        with pytest.raises(ValueError, match="threads must be from 1"):
            workers.run_schedule(sweep.solve_exact, sweep._InOrder([((1, 100, 10, 50, None), {"threads": 0})],
                                                                   None))


@pytest.mark.parametrize("address, status, says", [
    ("nonsense://host:1", 2, "not nonsense://"),
    ("127.0.0.1:port", 2, "is not a Dask scheduler's address"),
    ("inproc://x", 2, "by tcp://, tls://, ws://, wss://, not inproc://"),
    ("tls://127.0.0.1:1", 2, "is a TLS address, and Dask's configuration here has no TLS settings"),
    ("tcp://127.0.0.1:1", 1, "cannot reach the Dask scheduler at tcp://127.0.0.1:1"),
    ("tcp://no-such-host.invalid:8786", 1, "cannot reach the Dask scheduler"),
])
def test_a_scheduler_that_is_not_there_is_said_in_one_line(capsys, monkeypatch, address, status, says):
    monkeypatch.setattr(cluster, "CONNECT_TIMEOUT", "1s")
    code, out, err = run_cli(capsys, *BEST_UNIT, "--scheduler", address)
    assert code == status and out == ""
    assert len(err.strip().splitlines()) == 1 and says in err


def test_a_scheduler_without_workers_is_said_in_one_line(capsys):
    with distributed.LocalCluster(n_workers=0, **LOCAL) as empty:
        code, out, err = run_cli(capsys, *BEST_UNIT, "--scheduler", empty.scheduler_address)
    assert (code, out) == (1, "")
    assert err.strip().splitlines() == [f"zorvik: error: the Dask scheduler at {empty.scheduler_address}"
                                        " has no workers"]


@pytest.mark.parametrize("how", ["option", "environment"])
def test_without_the_extra_the_scheduler_is_refused_in_one_line(capsys, monkeypatch, tmp_path, how):
    monkeypatch.setitem(sys.modules, "distributed", None)  # as where it is not installed
    where = ["--scheduler", "tcp://127.0.0.1:8786"]
    if how == "environment":
        monkeypatch.setenv("ZORVIK_SCHEDULER", where.pop())
        where.clear()
    code, out, err = run_cli(capsys, *MAP, "--data-dir", str(tmp_path), *where)
    assert code == 2 and out == "" and not (tmp_path / "plots").exists()
    assert err.strip().splitlines() == ["zorvik map: error: --scheduler sends the solves to a Dask cluster,"
                                        " which needs the cluster extra: pip install 'zorvik[cluster]'"]


def test_a_tls_scheduler_is_reached_with_the_tls_settings_of_dask(capsys, tmp_path):
    import shutil
    import subprocess

    import dask
    from distributed.security import Security
    if shutil.which("openssl") is None:
        pytest.skip("no openssl to make a certificate with")
    cert, key = str(tmp_path / "cert.pem"), str(tmp_path / "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    ends = {f"tls_{end}_{part}": path for end in ("scheduler", "worker", "client")
            for part, path in (("cert", cert), ("key", key))}
    security = Security(tls_ca_file=cert, require_encryption=True, **ends)
    argv = ["best-unit", "--balance", "100", "--goal", "10", "--max-loss", "50", "--units", "0.5,1,2"]
    here = _document(capsys, argv, tmp_path, "--jobs", "1")
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, protocol="tls://", security=security,
                                  **LOCAL) as local:
        assert local.scheduler_address.startswith("tls://")
        tls = {"ca-file": cert, "client.cert": cert, "client.key": key}
        with dask.config.set({f"distributed.comm.tls.{name}": path for name, path in tls.items()}):
            assert _document(capsys, argv, tmp_path, "--scheduler", local.scheduler_address) == here

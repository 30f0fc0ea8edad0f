"""Sweeps on every core: the same answers as one by one, a true progress line, and
Ctrl-C ending the whole sweep at once with nothing left running."""

import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import INTERRUPTIBLE
from zorvik_host import sweep
from zorvik_host.errors import UserError
from zorvik_host.cli import main


def run_cli(capsys, *argv):
    status = main(list(argv))
    out, err = capsys.readouterr()
    return status, out, err


def _square(x):
    return x * x


def _fails_on_three(x):
    if x == 3:
        raise ValueError("three")
    return x


@pytest.mark.parametrize("jobs", [1, 3])
def test_cells_come_back_in_their_order_and_each_is_reported_once(jobs):
    finished = []
    results = sweep.run_cells(_square, range(10), jobs=jobs, on_done=lambda i, r: finished.append((i, r)))
    assert results == [x * x for x in range(10)]
    assert sorted(finished) == list(enumerate(results))


def test_a_failing_cell_fails_the_sweep():
    with pytest.raises(ValueError, match="three"):
        sweep.run_cells(_fails_on_three, range(8), jobs=2)


def _answers_a_lock(x):
    return threading.Lock() if x == 2 else x


def test_an_answer_that_cannot_be_sent_back_fails_the_sweep():
    with pytest.raises(RuntimeError, match="the answer of cell 2 cannot be sent back"):
        sweep.run_cells(_answers_a_lock, range(6), jobs=2)


two_cores = pytest.mark.skipif(sweep.default_jobs() < 2, reason="one core: the cells run one by one")


@two_cores
def test_a_sweep_solves_a_cell_on_a_thread_of_its_own_process_beside_the_workers():
    here = []

    def solve_here(cell, stopped):
        here.append((cell, os.getpid(), threading.current_thread() is not threading.main_thread()))
        return _square(cell)
    schedule = sweep._InOrder(list(range(6)), None)
    sweep.run_schedule(_square, schedule, jobs=2, here=solve_here)
    assert schedule.results == [x * x for x in range(6)]
    assert here[0] == (0, os.getpid(), True)  # the first cell, before any worker is up


@two_cores
def test_a_sweep_that_fails_stops_the_solve_of_its_own_process():
    stopped = []

    def solve_here(cell, stop):
        stopped.append(stop.wait(30))
        return cell
    schedule = sweep._InOrder([0, 3], None)  # 0 here, 3 fails in a worker
    failed = _in_time(lambda: sweep.run_schedule(_fails_on_three, schedule, jobs=2, here=solve_here), 20)
    assert isinstance(failed, ValueError) and stopped == [True]


def _killed_on_three(cell):
    """Cell 3 kills its own worker; cell 0 works on for a minute; the rest briefly."""
    x, folder = cell
    (Path(folder) / str(os.getpid())).touch()
    if x == 3:
        os.kill(os.getpid(), signal.SIGKILL)
    time.sleep(60 if x == 0 else 0.05)
    return x


def _in_time(func, seconds=30):
    """func()'s exception, or its value; fails where it takes longer than `seconds`."""
    outcome = []

    def call():
        try:
            outcome.append(func())
        except BaseException as exc:
            outcome.append(exc)
    thread = threading.Thread(target=call, daemon=True)
    thread.start()
    thread.join(seconds)
    assert outcome, f"still waiting after {seconds} s"
    return outcome[0]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_a_killed_worker_ends_the_sweep_with_nothing_left_running(tmp_path):
    cells = [(x, str(tmp_path)) for x in range(8)]
    lost = _in_time(lambda: sweep.run_cells(_killed_on_three, cells, jobs=3))
    assert isinstance(lost, sweep.WorkerLost) and isinstance(lost, UserError)
    assert "killed by SIGKILL" in str(lost) and "cell 3" in str(lost)
    workers = [int(p.name) for p in tmp_path.iterdir()]
    assert len(workers) >= 2 and not any(_alive(pid) for pid in workers)


def test_jobs_below_one_are_refused():
    with pytest.raises(ValueError):
        sweep.run_cells(_square, [1], jobs=0)


@pytest.mark.parametrize("asked, cores", [(None, 2), (400, 2), (2, 2), (3, 2), (1, 2), (1, 1)])
def test_a_sweep_runs_on_no_more_processes_than_cores(monkeypatch, asked, cores):
    monkeypatch.setattr(sweep, "default_jobs", lambda: cores)
    started = []
    real = sweep._Worker.__init__

    def counted(self, context):
        started.append(self)
        real(self, context)
    monkeypatch.setattr(sweep._Worker, "__init__", counted)
    assert sweep.run_cells(_square, range(6), jobs=asked) == [x * x for x in range(6)]
    assert len(started) == (0 if cores == 1 or asked == 1 else min(asked or cores, cores))


@pytest.mark.parametrize("command", ["map", "best-unit"])
def test_more_jobs_than_cores_are_every_core_and_the_command_says_so(capsys, monkeypatch, command):
    monkeypatch.setattr(sweep, "default_jobs", lambda: 3)
    with pytest.raises(SystemExit):
        main([command, "--jobs", "400", "--help"])
    out, err = capsys.readouterr()
    assert err == "zorvik: --jobs 400 is more than the 3 cores here: using 3\n"
    assert "default: every core, also the most it takes" in " ".join(out.split())


def test_a_budget_exceeded_is_a_value():
    found = sweep.solve_exact(((0.1, 100, 10, 50, None), {"max_states": 1000, "distribution": False}))
    assert isinstance(found, sweep.OverBudget) and "1,000 states" in found.reason


MAP = ["map", "--base-unit", "1", "--balance", "100", "--goal", "20", "--max-loss", "50",
       "--goals", "5,10,20,40", "--max-losses", "20,50,80,150", "--max-states", "20000"]
BEST_UNIT = ["best-unit", "--balance", "100", "--goal", "10", "--max-loss", "50",
             "--units", "0.5,1,2,5,200"]
PLAN = ["plan", "--units", "0.5,1,2", "--goals", "5,10,20,40", "--max-losses", "20,50,80,150",
        "--max-states", "60000"]


@pytest.mark.parametrize("argv", [MAP, BEST_UNIT, PLAN], ids=["map", "best-unit", "plan"])
def test_a_parallel_sweep_answers_as_the_serial_one(capsys, tmp_path, argv):
    documents = []
    for jobs in ("1", "4"):
        extra = ["--data-dir", str(tmp_path / jobs)] if argv[0] == "map" else []
        status, out, err = run_cli(capsys, *argv, *extra, "--jobs", jobs, "--json")
        assert status == 0, err
        document = json.loads(out)
        for key in ("win_map", "profit_map"):
            document.pop(key, None)
        documents.append(document)
    serial, parallel = documents
    assert parallel == serial
    if argv[0] == "plan":  # solved cells, refused ones and some over the budget
        assert all(serial[key] > 0 for key in ("solved", "refused", "over_budget"))
    if argv[0] == "map":  # the grid holds solved points, unplayable ones and one over the budget
        values = [v for row in serial["win_probability_grid"] for v in row]
        assert None in values and any(v is not None for v in values)
        assert "over the budget" not in err and err.count("left blank") == 2


def test_the_progress_line_counts_the_cells_done(monkeypatch, tmp_path, capsys):
    seen = []

    class Recording:
        def __init__(self, total, label, **_):
            self.total = total

        def update(self, done):
            seen.append(done)

        def close(self):
            pass

    monkeypatch.setattr("zorvik_host.cli.map.ProgressBar", Recording)
    status, _, err = run_cli(capsys, *MAP, "--data-dir", str(tmp_path), "--jobs", "3")
    assert status == 0, err
    # Four max losses above the money at the table are done at once; then one per solve.
    assert seen == sorted(seen) and seen[-1] == 16 and len(seen) == 1 + 12


@pytest.mark.parametrize("jobs", ["1", "3"])
def test_best_unit_counts_each_unit_as_it_is_solved(monkeypatch, capsys, jobs):
    """On several cores too: one step per unit as its solve comes back, none twice."""
    seen = []

    class Recording:
        def __init__(self, total, label, **_):
            seen.append(("total", total))

        def update(self, done):
            seen.append(done)

        def close(self):
            pass

    monkeypatch.setattr("zorvik_host.cli.best_unit.ProgressBar", Recording)
    status, _, err = run_cli(capsys, "best-unit", "--units", "0.5,1,5,25", "--jobs", jobs)
    assert status == 0, err
    (_, tried), *counts = seen
    assert tried == 3 and counts == [1, 2, 3]  # 25, above the goal, is not tried


def _descendants(pid):
    """The processes below `pid`, read from /proc."""
    children = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            ppid = int(stat.rsplit(")", 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(entry.name))
    found, todo = set(), [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.add(child)
            todo.append(child)
    return found


def _children(pid):
    return {int(entry.name) for entry in Path("/proc").iterdir() if entry.name.isdigit()
            and _parent(entry) == pid}


def _parent(entry):
    try:
        return int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
    except OSError:
        return None


def _alive(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state != "Z"


def _ctrl_c(child, workers):
    time.sleep(0.5)
    os.killpg(child.pid, signal.SIGINT)


def _sigterm(child, workers):  # `kill PID`: the command alone
    time.sleep(0.5)
    child.send_signal(signal.SIGTERM)


def _kill_a_worker(child, workers):
    os.kill(min(workers), signal.SIGKILL)


def _kill_the_command(child, workers):
    time.sleep(0.5)
    child.kill()


# How a sweep is stopped: the exit status, and what it says.
ENDINGS = {
    "ctrl-c": (_ctrl_c, 130, "interrupted"),
    "sigterm": (_sigterm, 143, "zorvik: terminated"),
    "the command killed": (_kill_the_command, -signal.SIGKILL, ""),
    "a worker killed": (_kill_a_worker, 1, "a worker process of the sweep ended (killed by SIGKILL)"),
}
WORKERS = min(3, sweep.default_jobs())  # a sweep runs on no more processes than cores
on_linux_cores = pytest.mark.skipif(not sys.platform.startswith("linux") or WORKERS < 2,
                                    reason="reads /proc; needs two cores")


def _start(argv, processes=WORKERS):
    """The child, started in a group of its own (so that SIGINT reaches every process
    of it as a terminal's Ctrl-C does), once its sweep's `processes` workers run; and
    every process below it."""
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True, preexec_fn=INTERRUPTIBLE)
    deadline = time.monotonic() + 60
    everything, workers = set(), set()
    while len(workers) < processes and time.monotonic() < deadline and child.poll() is None:
        time.sleep(0.1)
        everything = _descendants(child.pid)
        # The workers are the children of the fork server, itself a child of the command.
        workers = everything - _children(child.pid)
    if len(workers) < processes:
        child.kill()
        child.communicate()
        pytest.fail("the sweep never started its workers")
    return child, everything, workers


def _end(child, stop, workers):
    """Stops the child with stop(child, workers): its standard error, once it ended (in
    a few seconds at most)."""
    try:
        stop(child, workers)
        started = time.monotonic()
        _, err = child.communicate(timeout=20)
        assert time.monotonic() - started < 5
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    return err


def _none_left(processes):
    deadline = time.monotonic() + 5
    while any(_alive(p) for p in processes) and time.monotonic() < deadline:
        time.sleep(0.05)
    return not any(_alive(p) for p in processes)


@on_linux_cores
@pytest.mark.parametrize("ending", ENDINGS.values(), ids=ENDINGS.keys())
def test_the_whole_sweep_ends_at_once_with_nothing_left_running(tmp_path, ending):
    stop, status, said = ending
    # Large chains: each cell takes a good part of a second; one solves in the command's own
    # process, beside the workers.
    child, everything, workers = _start(
        [sys.executable, "-m", "zorvik_host", "map", "--base-unit", "0.1", "--balance", "100", "--goal", "10",
         "--max-loss", "50", "--data-dir", str(tmp_path), "--jobs", str(WORKERS)], processes=WORKERS - 1)
    err = _end(child, stop, workers)
    assert child.returncode == status
    assert said in err and "Traceback" not in err
    assert _none_left(everything)


@on_linux_cores
def test_workers_end_with_the_process_that_started_them_even_in_the_middle_of_a_cell():
    """Killed outright, the sweep has no chance to stop its workers: they leave by
    themselves, though their cells would take a minute."""
    code = ("import time; from zorvik_host import sweep;"
            f" sweep.run_cells(time.sleep, [60] * {WORKERS}, jobs={WORKERS})")
    child, everything, workers = _start([sys.executable, "-c", code])
    err = _end(child, lambda child, workers: child.kill(), workers)
    assert child.returncode == -signal.SIGKILL and err == ""
    assert _none_left(everything)


@pytest.mark.skipif(os.name != "posix", reason="a pipe's reader going away is POSIX's SIGPIPE")
@pytest.mark.parametrize("output", [[], ["--json"]], ids=["text", "json"])
def test_a_reader_that_goes_away_ends_a_sweep_quietly(tmp_path, output):
    """`zorvik map | head -c1`: the answer has nowhere to go; no worker says anything."""
    child = subprocess.Popen([sys.executable, "-m", "zorvik_host", *MAP, "--data-dir", str(tmp_path),
                              "--jobs", "4", *output], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    child.stdout.close()
    _, err = child.communicate(timeout=60)
    assert child.returncode == 141
    assert b"Traceback" not in err and b"Error" not in err and b"Exception" not in err
    if not output:  # the notes of a JSON answer go to standard error; of a text answer, to the pipe
        assert err == b""

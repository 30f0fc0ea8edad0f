"""The live page's server under a local client that has no token: many connections,
each sending a byte now and then, must never cost the session its record."""

import json
import os
import selectors
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import urllib.error

import pytest

from live_support import ADDRESS, at, get

pytestmark = pytest.mark.skipif(os.name != "posix", reason="descriptor limits are set with setrlimit")

DESCRIPTORS = 64  # the child's limit: a few dozen slow connections would take them all
CONNECTIONS = 150

# The child: a low descriptor limit, short deadlines, and a session held at the start
# of its close (its first save_balance) until the parent says "go", or "fill": then
# the child itself first opens the null device until no descriptor is left.
CHILD = r"""
import os, resource, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (%(limit)d, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
from zorvik_host import live_gate, table
live_gate.REQUEST_DEADLINE = 0.5
saving = table.VirtualTable.save_balance
held, filler = [], []
def save_balance(self, values):
    if not held:
        held.append(True)
        print("closing", file=sys.stderr, flush=True)
        if sys.stdin.readline() == "fill\n":
            try:
                while True:
                    filler.append(os.open(os.devnull, os.O_RDONLY))
            except OSError:
                print(f"filled with {len(filler)}", file=sys.stderr, flush=True)
    return saving(self, values)
table.VirtualTable.save_balance = save_balance
from zorvik_host.cli import main
sys.exit(main(sys.argv[1:]))
"""


class Trickle:
    """Slow tokenless clients: connections kept at `count`, each sending one more byte of a
    request line that never ends every few hundredths of a second; one the server drops
    is made again."""

    def __init__(self, port: int, count: int):
        self.port, self.count = port, count
        self.connected = 0  # connections the server's side took in, ever
        self.enough = threading.Event()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _connect(self, selector: selectors.BaseSelector) -> None:
        sock = socket.socket()
        sock.setblocking(False)
        try:
            sock.connect(("127.0.0.1", self.port))
        except BlockingIOError:
            pass
        except OSError:
            sock.close()
            return
        selector.register(sock, selectors.EVENT_WRITE)

    def _run(self) -> None:
        with selectors.DefaultSelector() as selector:
            while not self.stop.is_set():
                while len(selector.get_map()) < self.count:
                    self._connect(selector)
                for key, events in selector.select(0.05):
                    sock = key.fileobj
                    if events & selectors.EVENT_WRITE and not sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                        self.connected += 1
                        if self.connected >= 2 * self.count:
                            self.enough.set()
                        selector.modify(sock, selectors.EVENT_READ)
                    else:  # refused, answered or dropped: made again
                        selector.unregister(sock)
                        sock.close()
                for key in list(selector.get_map().values()):
                    if key.events == selectors.EVENT_READ:
                        try:
                            key.fileobj.send(b"G")
                        except OSError:
                            pass
            for key in list(selector.get_map().values()):
                key.fileobj.close()

    def close(self) -> None:
        self.stop.set()
        self.thread.join(30)


def get_through(url, tries=20):
    """`get`, tried again when the connection is closed before the answer."""
    for _ in range(tries - 1):
        try:
            return get(url, timeout=30)
        except ConnectionError:
            pass
        except urllib.error.URLError as error:
            if not isinstance(error.reason, ConnectionError):
                raise
    return get(url, timeout=30)


def held_session(data, *options):
    """The child playing a seeded session with the live page, held at its close; and
    what it said until then, the page's address among it."""
    command = [sys.executable, "-c", CHILD % {"limit": DESCRIPTORS}, "play", "--seed", "7", "--json",
               "--quiet", "--data-dir", str(data), *options]
    child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    said = []
    for line in child.stderr:
        said.append(line)
        if line.startswith("closing"):
            return child, said
    child.kill()
    raise AssertionError(f"the session did not come to its close: {said}")


def stored_records(data) -> int:
    with sqlite3.connect(data / "zorvik.sqlite3") as store:
        return store.execute("SELECT count(*) FROM records").fetchone()[0]


def test_slow_tokenless_connections_never_cost_the_session_its_record(tmp_path):
    data = tmp_path / "data"
    child, said = held_session(data, "--live", "--live-linger", "0")
    trickle = None
    try:
        url, port = next((m.group(1), int(m.group(2))) for m in map(ADDRESS.search, said) if m)
        trickle = Trickle(port, CONNECTIONS)
        # Until the server has taken in far more connections than the child has descriptors
        # (a server that holds each one gets no further, and is then full).
        trickle.enough.wait(20)
        # The page is still served while they press on it (though a request of its own may be
        # pushed out before it is in, as the page's reconnecting stream would find).
        for _ in range(3):
            status, _, body = get_through(at(url, "/state"))
            assert status == 200 and json.loads(body)["bet_numbers"]
        child.stdin.write("go\n")
        child.stdin.flush()
        out, err = child.communicate(timeout=60)
    finally:
        if trickle is not None:
            trickle.close()
        child.kill()
        child.wait()
    assert child.returncode == 0, "".join(said) + err
    document = json.loads(out)
    assert document["unsaved"] is None and document["record_id"] is not None
    assert stored_records(data) == 1 and not list(data.glob("unsaved-*.json"))


@pytest.mark.parametrize("options", [[], ["--live", "--live-linger", "0"]])
def test_a_process_out_of_descriptors_still_stores_the_record(tmp_path, options):
    """Whatever took the process's descriptors, those kept in reserve store the record
    (the curve and the mail may then fail, and are said to)."""
    data = tmp_path / "data"
    child, said = held_session(data, *options)
    try:
        out, err = child.communicate("fill\n", timeout=60)
    finally:
        child.kill()
        child.wait()
    assert "filled with" in err and "Traceback" not in err
    document = json.loads(out)
    assert document["record_id"] is not None and document["unsaved"] is None, err
    assert stored_records(data) == 1

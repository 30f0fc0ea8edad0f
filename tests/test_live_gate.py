"""How the live page's server holds its connections: what is refused at the request
line, the deadline on a request's head, the few that may wait and the few answered
at once, an answer read too slowly, and a process with no descriptor to spare."""

import errno
import socket
import threading
import time

import pytest

from live_support import at, follow, get
from zorvik_host import live_gate, live_server
from zorvik_host.live_gate import HEAD_LIMIT, Gate, Limits
from zorvik_host.live_server import BUSY, REFUSED, LiveServer
from zorvik_host.live_state import LiveState

PATIENT = Limits(deadline=60, waiting=4, answering=2)  # nothing here waits for a deadline
HASTY = Limits(deadline=0.3, waiting=4, answering=2)
ROOMY = Limits(deadline=60, waiting=16, answering=2)  # nobody pushed out


@pytest.fixture
def serve():
    servers = []

    def start(limits):
        servers.append(LiveServer(LiveState({"title": "test"}), limits=limits))
        return servers[-1]
    yield start
    for server in servers:
        server.close()


def page_threads() -> list[str]:
    return [t.name for t in threading.enumerate() if t.name == "zorvik-live-page"]


def answer_to(sock: socket.socket, timeout: float = 10) -> bytes:
    """All the server sends before it closes the connection."""
    sock.settimeout(timeout)
    got = b""
    try:
        while chunk := sock.recv(65536):
            got += chunk
    except ConnectionResetError:
        pass
    return got


def connect(server: LiveServer) -> socket.socket:
    return socket.create_connection(("127.0.0.1", server.port))


@pytest.mark.parametrize("sent, status", [
    (b"GET /state HTTP/1.1\r\n", b"403"),
    (b"GET /state?token=wrong HTTP/1.1\r\n", b"403"),
    (b"POST /events?token= HTTP/1.1\r\n", b"403"),
    (b"GET\r\n", b"403"),
    (b"\r\n", b"403"),
    (b"GET http://[::1/?token=x HTTP/1.1\r\n", b"403"),  # no URL at all
    (b"G" * (HEAD_LIMIT + 1), b"403"),  # a request line that never ends
    (b"GET /state?token={token} HTTP/1.1\r\nX: " + b"y" * HEAD_LIMIT, b"431"),  # nor its headers
])
def test_a_request_is_refused_as_soon_as_its_line_shows_it(serve, sent, status):
    """Without the token the request line is enough: the answer comes before any
    header is sent, from the thread that takes connections in."""
    server = serve(ROOMY)
    socks = [connect(server) for _ in range(10)]
    for sock in socks:
        sock.sendall(sent.replace(b"{token}", server.token.encode())[:HEAD_LIMIT + 1])
    for sock in socks:
        with sock:
            answer = answer_to(sock)
            assert answer.startswith(b"HTTP/1.0 " + status)
            assert server.token.encode() not in answer
            if status == b"403":
                assert answer.endswith(REFUSED)
    assert page_threads() == []


@pytest.mark.parametrize("sent, trickled", [
    (b"", b""),  # a connection that says nothing
    (b"", b"G"),  # a request line a byte at a time
    (b"GET /state?token={token} HTTP/1.1\r\n", b"X"),  # the token, then headers that never end
])
def test_a_request_has_a_deadline_for_its_whole_head_however_it_trickles(serve, sent, trickled):
    server = serve(HASTY)
    with connect(server) as sock:
        sock.sendall(sent.replace(b"{token}", server.token.encode()))
        sock.settimeout(0.05)
        started = time.monotonic()
        closed = False
        while not closed and time.monotonic() - started < 20:
            try:
                closed = sock.recv(1024) == b""
            except TimeoutError:
                if trickled:
                    try:
                        sock.sendall(trickled)
                    except OSError:
                        closed = True
            except ConnectionResetError:
                closed = True
        assert closed, "the connection was held past its deadline"
    assert get(at(server.url, "/state"))[0] == 200  # the server serves on


def test_connections_that_wait_push_the_oldest_out(serve):
    """However many connections say nothing, a page's request comes through; the
    oldest of the silent ones are closed to make room."""
    server = serve(PATIENT)
    silent = [connect(server) for _ in range(10)]
    try:
        assert get(at(server.url, "/state"))[0] == 200
        for sock in silent[:6]:
            assert answer_to(sock) == b""
    finally:
        for sock in silent:
            sock.close()


def test_only_so_many_requests_are_answered_at_once(serve):
    """Past the open pages' limit a request with the token gets 503, one without it
    still its 403; once a page closes, another is served."""
    server = serve(PATIENT)
    pages = [follow(server.url) for _ in range(PATIENT.answering)]
    for page, _ in pages:
        assert page.opened.wait(10)
    status, _, body = get(at(server.url, "/state"))
    assert (status, body) == (503, BUSY)
    assert get(f"http://127.0.0.1:{server.port}/state")[0] == 403
    server.state.close("ended")  # the pages read their last event and go
    for _, reader in pages:
        reader.join(10)
    deadline = time.monotonic() + 10
    while (status := get(at(server.url, "/state"))[0]) == 503 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert status == 200


def test_an_answer_taken_too_slowly_is_given_up(serve, monkeypatch):
    """A page that takes its answer a few bytes at a time holds its thread no longer
    than one answer's time, however steadily it reads."""
    monkeypatch.setattr(live_server, "SOCKET_TIMEOUT", 0.3)
    server = serve(PATIENT)
    big = list(range(1_000_000))
    server.state.set_curve(big, big, 0)
    with socket.socket() as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect(("127.0.0.1", server.port))
        sock.sendall(f"GET /state?token={server.token} HTTP/1.1\r\n\r\n".encode())
        started, stop = threading.Event(), threading.Event()

        def read_slowly():
            while not stop.is_set():
                try:
                    if not sock.recv(16):
                        return
                except OSError:
                    return
                started.set()
                time.sleep(0.01)
        reader = threading.Thread(target=read_slowly, daemon=True)
        reader.start()
        assert started.wait(10), "no answer began"
        deadline = time.monotonic() + 10
        while page_threads() and time.monotonic() < deadline:
            time.sleep(0.05)
        still_reading = reader.is_alive()
        stop.set()
        reader.join(10)
    assert page_threads() == [] and still_reading


class Exhausted:
    """A listener whose accept finds no descriptor left while `out` is set."""

    def __init__(self, listener: socket.socket):
        self.listener = listener
        self.out = threading.Event()
        self.tries = 0

    def fileno(self) -> int:
        return self.listener.fileno()

    def setblocking(self, flag: bool) -> None:
        self.listener.setblocking(flag)

    def accept(self):
        self.tries += 1
        if self.out.is_set():
            raise OSError(errno.EMFILE, "Too many open files")
        return self.listener.accept()


def test_with_no_descriptor_left_the_gate_makes_room_or_pauses(monkeypatch):
    monkeypatch.setattr(live_gate, "ACCEPT_PAUSE", 0.05)
    answered = []
    with socket.create_server(("127.0.0.1", 0)) as real:
        listener = Exhausted(real)
        gate = Gate(listener, PATIENT, admits=lambda target: True, busy=lambda: False,
                    hand_over=lambda sock, head: (answered.append(head), sock.close()),
                    refused=b"no", too_busy=b"busy")
        thread = threading.Thread(target=gate.run, daemon=True)
        thread.start()
        port = real.getsockname()[1]
        try:
            with socket.create_connection(("127.0.0.1", port)) as waiting:
                time.sleep(0.2)  # taken in, waiting for its head
                listener.out.set()
                second = socket.create_connection(("127.0.0.1", port))
                assert answer_to(waiting) == b""  # pushed out to make room
            with second:
                time.sleep(0.5)  # nothing waits now: the listener rests between tries
                tries = listener.tries
                listener.out.clear()
            assert tries < 50, f"{tries} tries in half a second: the gate spins"
            with socket.create_connection(("127.0.0.1", port)) as late:
                late.sendall(b"GET / HTTP/1.1\r\n\r\n")
                assert answer_to(late) == b""
            assert answered == [b"GET / HTTP/1.1\r\n\r\n"]
        finally:
            gate.stop()
            thread.join(10)
            gate.close()


def test_a_server_that_gets_no_descriptor_of_its_own_is_a_clear_error(monkeypatch):
    def no_pair(*args):
        raise OSError(errno.EMFILE, "Too many open files")
    with socket.create_server(("127.0.0.1", 0)) as probe:
        port = probe.getsockname()[1]
    monkeypatch.setattr(socket, "socketpair", no_pair)
    with pytest.raises(live_server.LiveViewError, match="the live view cannot be served: Too many open files"):
        LiveServer(LiveState({}), port, limits=PATIENT)
    with socket.create_server(("127.0.0.1", port)):  # the port was given back
        pass

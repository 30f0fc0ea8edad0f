"""The live page's server: the loopback address only, one secret token, read-only.

Every request must carry the token the address was printed with (`?token=`);
any other gets 403 and learns nothing. Nothing served changes the session: the
server reads one `LiveState` and answers GET alone. The page, its script and
its style come from the package itself, so the page works with no network.

Connections wait at the gate (see `live_gate`) until their request head is in;
only a request with the token gets a thread of its own, and only so many at
once. An answer has `SOCKET_TIMEOUT` seconds to be taken, however slowly the
page reads.

Each page holds one event stream (server-sent events): the whole document when
it connects, then what changed, looked for every `EVENT_GAP` seconds however
fast the session plays, and an "alive" event after `HEARTBEAT` seconds of
quiet, so that each side notices when the other has gone. A stream runs on its
own thread and blocks only itself: the session never waits for a reader.
"""

from __future__ import annotations

import io
import json
import secrets
import socket
import threading
import time
from collections.abc import Buffer
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler
from importlib import resources
from typing import Any, Callable
from urllib.parse import parse_qs, urlsplit

from .live_gate import BACKLOG, COMMON_HEADERS, PLAIN_TEXT, Gate, Limits, plain_answer
from .live_state import Cursor, LiveState

LOOPBACK = "127.0.0.1"
EVENT_GAP = 0.1  # seconds between two looks of a stream: what comes meanwhile is coalesced
HEARTBEAT = 1.0  # seconds of quiet after which a stream says it is still there
SOCKET_TIMEOUT = 10.0  # seconds a page has to take an answer, or one event of its stream
CLOSE_GRACE = 1.5  # seconds without any open page after which the page counts as closed
ASSETS = "live_assets"
CONTENT_TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
                 ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml"}
PAGE_POLICY = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:;"
               " connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
REFUSED = (b"This live view needs the address zorvik play printed, with its token.\n")
BUSY = b"Too many pages of this live view are open; close one and reload.\n"


class LiveViewError(OSError):
    """The live page cannot be served (the port is taken, or not ours to use)."""


def _asset(name: str) -> bytes | None:
    """A file of the page as the package holds it; None for any other name."""
    folder = resources.files(__package__).joinpath(ASSETS)
    if "/" in name or name.startswith(".") or not any(name.endswith(s) for s in CONTENT_TYPES):
        return None
    item = folder.joinpath(name)
    return item.read_bytes() if item.is_file() else None


class LiveServer:
    """Serves one `LiveState` on 127.0.0.1 until `close()`; `limits` (by default the
    process's share, see `Limits.for_this_process`) bound the connections it holds."""

    def __init__(self, state: LiveState, port: int = 0, limits: Limits | None = None):
        self.state = state
        self.token = secrets.token_urlsafe(24)
        self.limits = Limits.for_this_process() if limits is None else limits
        try:
            self._listener = socket.create_server((LOOPBACK, port), backlog=BACKLOG)
        except OSError as exc:
            where = f"port {port}" if port else "a free port"
            raise LiveViewError(f"the live view cannot listen on {LOOPBACK} {where}:"
                                f" {exc.strerror or exc}") from None
        self.port: int = self._listener.getsockname()[1]
        self._lock = threading.Lock()
        self._connections: set[socket.socket] = set()  # every request being answered
        self._streams: set[socket.socket] = set()  # the pages' event streams among them
        self._handlers: set[threading.Thread] = set()  # the threads answering them
        # Every answering thread started, until it has ended: one leaves `_handlers` in its
        # last steps, before it has quite ended, and close() joins it all the same.
        self._started: list[threading.Thread] = []
        self.pages_seen = 0  # event streams ever opened
        self._last_page_left = time.monotonic()
        try:
            self._gate = Gate(self._listener, self.limits, admits=self.admits, busy=self._busy,
                              hand_over=self._answer, refused=plain_answer(HTTPStatus.FORBIDDEN, REFUSED),
                              too_busy=plain_answer(HTTPStatus.SERVICE_UNAVAILABLE, BUSY))
        except OSError as exc:  # no descriptor for its own sockets
            self._listener.close()
            raise LiveViewError(f"the live view cannot be served: {exc.strerror or exc}") from None
        self._thread = threading.Thread(target=self._serve, name="zorvik-live-view", daemon=True)
        self._thread.start()

    @property
    def url(self) -> str:
        return f"http://{LOOPBACK}:{self.port}/?token={self.token}"

    def page_closed(self) -> bool:
        """Whether a page was opened and none has been open for `CLOSE_GRACE` seconds
        (a reload reconnects well within it)."""
        with self._lock:
            return (self.pages_seen > 0 and not self._streams
                    and time.monotonic() - self._last_page_left >= CLOSE_GRACE)

    def close(self, reason: str = "ended", drain: float = 1.0) -> None:
        """Stop serving: each open page is told `reason`, given up to `drain` seconds to
        read it, then every connection still open is shut; the server's threads have
        ended on return."""
        self.state.close(reason)
        self._gate.stop()
        self._thread.join()
        deadline = time.monotonic() + drain
        for thread in self._live_handlers():
            thread.join(max(0.0, deadline - time.monotonic()))
        with self._lock:
            connections = list(self._connections)
        for sock in connections:  # a page that would not take its last event, or a slow answer
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        with self._lock:
            started = [t for t in self._started if t.ident is not None]  # start() may have failed
        for thread in started:
            thread.join(SOCKET_TIMEOUT)
        self._listener.close()
        self._gate.close()

    def allows(self, query: str) -> bool:
        given = parse_qs(query).get("token", [""])[0]
        return secrets.compare_digest(given.encode(), self.token.encode())

    def admits(self, target: str) -> bool:
        """Whether a request line's target (its path and query) carries the token."""
        try:
            query = urlsplit(target).query
        except ValueError:
            return False
        return self.allows(query)

    def _live_handlers(self) -> list[threading.Thread]:
        with self._lock:
            return list(self._handlers)

    def _serve(self) -> None:
        try:
            self._gate.run()
        except Exception:  # the page is a view: its failure is never the session's
            pass

    # -- a request with the token, handed over by the gate ---------------------

    def _busy(self) -> bool:
        with self._lock:
            return len(self._handlers) >= self.limits.answering

    def _answer(self, sock: socket.socket, head: bytes) -> None:
        thread = threading.Thread(target=self._answer_on_thread, args=(sock, head),
                                  name="zorvik-live-page", daemon=True)
        with self._lock:
            self._handlers.add(thread)
            self._connections.add(sock)
            self._started = [t for t in self._started if t.is_alive()] + [thread]
        try:
            thread.start()
        except RuntimeError:  # no thread to be had: the page tries again
            self._answered(sock, thread)

    def _answer_on_thread(self, sock: socket.socket, head: bytes) -> None:
        try:
            _Handler(sock, head, self)
        except Exception:
            pass  # a reader that went away mid-answer is no error of the session's
        finally:
            self._answered(sock, threading.current_thread())

    def _answered(self, sock: socket.socket, thread: threading.Thread) -> None:
        with self._lock:
            self._connections.discard(sock)
            self._handlers.discard(thread)
        try:
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        sock.close()

    # -- what the handlers call --------------------------------------------

    def _stream_opened(self, sock: socket.socket) -> None:
        with self._lock:
            self._streams.add(sock)
            self.pages_seen += 1

    def _stream_closed(self, sock: socket.socket) -> None:
        with self._lock:
            self._streams.discard(sock)
            self._last_page_left = time.monotonic()


class _Writer(io.BufferedIOBase):
    """A socket's sending side: what is written must have gone by `deadline`, which is
    `SOCKET_TIMEOUT` seconds after the first write unless set otherwise."""

    def __init__(self, sock: socket.socket) -> None:
        super().__init__()
        self._sock = sock
        self.deadline: float | None = None

    def writable(self) -> bool:
        return True

    def write(self, data: Buffer, /) -> int:
        if self.deadline is None:
            self.deadline = time.monotonic() + SOCKET_TIMEOUT
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("the page took too long to take its answer")
        self._sock.settimeout(left)
        self._sock.sendall(data)
        return memoryview(data).nbytes


class _Handler(BaseHTTPRequestHandler):
    """One request, whose head the gate has read: answered, then the connection closes."""

    server_version = "zorvik-live"

    def __init__(self, sock: socket.socket, head: bytes, live: LiveServer) -> None:
        # Not socketserver's set-up: nothing more is read from the socket.
        self.request = self.connection = sock
        self.client_address = (LOOPBACK, 0)
        self.live = live
        self.rfile = io.BytesIO(head)
        self._writer = _Writer(sock)
        self.wfile = self._writer
        self.handle()

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002  (the base class's name)
        pass  # the terminal is the session's

    def __getattr__(self, name: str) -> Callable[[], None]:
        # Any method at all: without the token it is refused like a GET; with it,
        # nothing but GET is served, since no request may change the session.
        if name.startswith("do_"):
            return self._not_get
        raise AttributeError(name)

    def _not_get(self) -> None:
        if not self.live.allows(urlsplit(self.path).query):
            self._send(403, PLAIN_TEXT, REFUSED)
        else:
            self._send(405, PLAIN_TEXT, b"The live view only reads.\n",
                       Allow="GET")

    def do_GET(self) -> None:
        live = self.live
        url = urlsplit(self.path)
        if not live.allows(url.query):
            self._send(403, PLAIN_TEXT, REFUSED)
        elif url.path == "/":
            page = _asset("index.html") or b""
            self._send(200, CONTENT_TYPES[".html"], page.replace(b"__TOKEN__", live.token.encode()),
                       **{"Content-Security-Policy": PAGE_POLICY})
        elif url.path == "/state":
            body = json.dumps(live.state.document(), allow_nan=False).encode()
            self._send(200, "application/json", body)
        elif url.path == "/events":
            self._stream(live)
        elif url.path.startswith("/assets/") and (asset := _asset(url.path[len("/assets/"):])):
            suffix = url.path[url.path.rindex("."):]
            self._send(200, CONTENT_TYPES[suffix], asset)
        else:
            self._send(404, PLAIN_TEXT, b"Not here.\n")

    def _send(self, status: int, content_type: str, body: bytes, **headers: str) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self._common_headers(headers)
        self.wfile.write(body)

    def _common_headers(self, headers: dict[str, str]) -> None:
        for key, value in {**COMMON_HEADERS, **headers}.items():
            self.send_header(key, value)
        self.end_headers()

    def _stream(self, live: LiveServer) -> None:
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self._common_headers({})
        self.close_connection = True
        state, cursor = live.state, Cursor()
        live._stream_opened(self.connection)
        try:
            spoke = time.monotonic()
            while True:
                closed = state.closed  # read first: what came before the close is sent with it
                event = state.since(cursor)
                if event is not None:
                    self._event(*event)
                    spoke = time.monotonic()
                if closed is not None:
                    self._event("bye", {"reason": closed})
                    return
                if time.monotonic() - spoke >= HEARTBEAT:
                    self._event("alive", {})
                    spoke = time.monotonic()
                state.wait_closed(EVENT_GAP)
        except OSError:
            pass  # the page went away; the session goes on without it
        finally:
            live._stream_closed(self.connection)

    def _event(self, name: str, payload: dict[str, Any]) -> None:
        data = json.dumps(payload, allow_nan=False, separators=(",", ":"))
        self._writer.deadline = time.monotonic() + SOCKET_TIMEOUT
        self.wfile.write(f"event: {name}\ndata: {data}\n\n".encode())
        self.wfile.flush()

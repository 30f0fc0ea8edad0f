"""The live page's server: the loopback address only, one secret token, read-only.

Every request must carry the token the address was printed with (`?token=`);
any other gets 403 and learns nothing. Nothing served changes the session: the
server reads one `LiveState` and answers GET alone. The page, its script and
its style come from the package itself, so the page works with no network.

Each page holds one event stream (server-sent events): the whole document when
it connects, then what changed, looked for every `EVENT_GAP` seconds however
fast the session plays, and an "alive" event after `HEARTBEAT` seconds of
quiet, so that each side notices when the other has gone. A stream runs on its
own thread and blocks only itself: the session never waits for a reader.
"""

from __future__ import annotations

import json
import secrets
import selectors
import socket
import socketserver
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from importlib import resources
from typing import Any, Callable
from urllib.parse import parse_qs, urlsplit

from .live_state import Cursor, LiveState

LOOPBACK = "127.0.0.1"
EVENT_GAP = 0.1  # seconds between two looks of a stream: what comes meanwhile is coalesced
HEARTBEAT = 1.0  # seconds of quiet after which a stream says it is still there
SOCKET_TIMEOUT = 10.0  # a reader that takes no bytes for this long is dropped
CLOSE_GRACE = 1.5  # seconds without any open page after which the page counts as closed
ASSETS = "live_assets"
CONTENT_TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
                 ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml"}
PAGE_POLICY = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:;"
               " connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
REFUSED = (b"This live view needs the address zorvik play printed, with its token.\n")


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
    """Serves one `LiveState` on 127.0.0.1 until `close()`."""

    def __init__(self, state: LiveState, port: int = 0):
        self.state = state
        self.token = secrets.token_urlsafe(24)
        try:
            self._httpd = _Server((LOOPBACK, port), _Handler)
        except OSError as exc:
            where = f"port {port}" if port else "a free port"
            raise LiveViewError(f"the live view cannot listen on {LOOPBACK} {where}:"
                                f" {exc.strerror or exc}") from None
        self._httpd.live = self
        self.port = self._httpd.server_address[1]
        self._stopping = False
        self._wake, self._waker = socket.socketpair()  # a byte on it ends the serving loop at once
        self._lock = threading.Lock()
        self._connections: set[socket.socket] = set()  # every request being answered
        self._streams: set[socket.socket] = set()  # the pages' event streams among them
        self._handlers: set[threading.Thread] = set()
        self.pages_seen = 0  # event streams ever opened
        self._last_page_left = time.monotonic()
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
        self._stopping = True
        try:
            self._waker.send(b"\0")
        except OSError:
            pass
        self._thread.join()
        deadline = time.monotonic() + drain
        for thread in self._live_handlers():
            thread.join(max(0.0, deadline - time.monotonic()))
        with self._lock:
            connections = list(self._connections)
        for sock in connections:  # a page that would not take its last event, or a slow request
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for thread in self._live_handlers():
            thread.join(SOCKET_TIMEOUT)
        self._httpd.server_close()
        self._wake.close()
        self._waker.close()

    def _live_handlers(self) -> list[threading.Thread]:
        with self._lock:
            return [t for t in self._handlers if t.is_alive()]

    def _serve(self) -> None:
        # A loop of its own rather than serve_forever's polling: it sleeps until a
        # page connects or close() wakes it, and so never competes with the session.
        try:
            with selectors.DefaultSelector() as selector:
                selector.register(self._httpd, selectors.EVENT_READ)
                selector.register(self._wake, selectors.EVENT_READ)
                while not self._stopping:
                    for key, _ in selector.select():
                        if key.fileobj is self._httpd and not self._stopping:
                            self._httpd.handle_request()
        except Exception:  # the page is a view: its failure is never the session's
            pass

    # -- what the handlers call --------------------------------------------

    def _started(self, thread: threading.Thread) -> None:
        with self._lock:
            self._handlers = {t for t in self._handlers if t.is_alive()} | {thread}

    def _connected(self, sock: socket.socket, open_: bool) -> None:
        with self._lock:
            if open_:
                self._connections.add(sock)
            else:
                self._connections.discard(sock)

    def _stream_opened(self, sock: socket.socket) -> None:
        with self._lock:
            self._streams.add(sock)
            self.pages_seen += 1

    def _stream_closed(self, sock: socket.socket) -> None:
        with self._lock:
            self._streams.discard(sock)
            self._last_page_left = time.monotonic()

    def allows(self, query: str) -> bool:
        given = parse_qs(query).get("token", [""])[0]
        return secrets.compare_digest(given.encode(), self.token.encode())


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    timeout = 0  # handle_request() takes a page that is waiting, or returns

    def server_bind(self) -> None:
        # As HTTPServer's, without its reverse lookup of the address's name: the
        # address is 127.0.0.1, and a slow resolver would hold the session's start.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = LOOPBACK, self.server_address[1]
    live: LiveServer

    def process_request(self, request: Any, client_address: Any) -> None:
        # As ThreadingMixIn does, but the thread is known so that close() can wait for it.
        thread = threading.Thread(target=self.process_request_thread, args=(request, client_address),
                                  name="zorvik-live-page", daemon=True)
        self.live._started(thread)
        thread.start()

    def handle_error(self, request: Any, client_address: Any) -> None:
        pass  # a reader that went away mid-answer is no error of the session's


class _Handler(BaseHTTPRequestHandler):
    server: _Server
    server_version = "zorvik-live"
    timeout = SOCKET_TIMEOUT

    def setup(self) -> None:
        super().setup()
        self.server.live._connected(self.connection, True)

    def finish(self) -> None:
        self.server.live._connected(self.connection, False)
        super().finish()

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002  (the base class's name)
        pass  # the terminal is the session's

    def __getattr__(self, name: str) -> Callable[[], None]:
        # Any method at all: without the token it is refused like a GET; with it,
        # nothing but GET is served, since no request may change the session.
        if name.startswith("do_"):
            return self._not_get
        raise AttributeError(name)

    def _not_get(self) -> None:
        if not self.server.live.allows(urlsplit(self.path).query):
            self._send(403, "text/plain; charset=utf-8", REFUSED)
        else:
            self._send(405, "text/plain; charset=utf-8", b"The live view only reads.\n",
                       Allow="GET")

    def do_GET(self) -> None:
        live = self.server.live
        url = urlsplit(self.path)
        if not live.allows(url.query):
            self._send(403, "text/plain; charset=utf-8", REFUSED)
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
            self._send(404, "text/plain; charset=utf-8", b"Not here.\n")

    def _send(self, status: int, content_type: str, body: bytes, **headers: str) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self._common_headers(headers)
        self.wfile.write(body)

    def _common_headers(self, headers: dict[str, str]) -> None:
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Referrer-Policy", "no-referrer")
        for key, value in headers.items():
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
        self.wfile.write(f"event: {name}\ndata: {data}\n\n".encode())
        self.wfile.flush()

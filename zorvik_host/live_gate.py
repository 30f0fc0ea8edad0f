"""Where every connection to the live page waits until its request is in.

One thread takes the connections in and reads their request heads, all of them
at once and without a thread or a blocking read of their own. The request line
decides: a request for anything without the page's token is answered 403 as
soon as that line is in, and dropped. A connection has `Limits.deadline`
seconds in all to send its head, however it trickles, and at most
`Limits.waiting` connections wait at a time (one more pushes the oldest out,
one that has not shown the token first), so that clients without the token
can never hold more than a few of the process's descriptors. Only a request
with the token and a whole head is handed over to be answered, and at most
`Limits.answering` at once.
"""

from __future__ import annotations

import errno
import itertools
import selectors
import socket
import sys
import time
from dataclasses import dataclass, field
from http import HTTPStatus
from typing import Callable

REQUEST_DEADLINE = 5.0  # seconds from a connection's arrival to the end of its request head
HEAD_LIMIT = 64 * 1024  # bytes of request line and headers, as http.server allows a line
BACKLOG = 512  # connections the system holds for the gate (they cost the process nothing)
ACCEPT_PAUSE = 0.1  # seconds no connection is taken in once the process has no descriptor left
# Whatever the process's own descriptor limit allows, no more than these.
MOST_WAITING = 64
MOST_ANSWERING = 16
# Headers of every answer: nothing is kept, sniffed or passed on as a referrer.
COMMON_HEADERS = {"Cache-Control": "no-store", "X-Content-Type-Options": "nosniff",
                  "Referrer-Policy": "no-referrer"}
PLAIN_TEXT = "text/plain; charset=utf-8"
_OUT_OF_DESCRIPTORS = {errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM}


def _descriptor_limit() -> int | None:
    if sys.platform == "win32":  # sockets are no C runtime descriptors there
        return None
    try:
        import resource
    except ImportError:  # the interpreter is shutting down
        return None
    soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    return None if soft == resource.RLIM_INFINITY else int(soft)


@dataclass(frozen=True)
class Limits:
    deadline: float  # seconds a connection has to send its request head
    waiting: int  # connections whose head is not all in yet, at most
    answering: int  # requests being answered at once (each open page's event stream is one)

    @classmethod
    def for_this_process(cls) -> Limits:
        """At most an eighth of the process's descriptors for connections that wait and a
        sixteenth for those being answered: the rest stay the session's."""
        soft = _descriptor_limit()
        if soft is None:
            return cls(REQUEST_DEADLINE, MOST_WAITING, MOST_ANSWERING)
        return cls(REQUEST_DEADLINE, max(2, min(MOST_WAITING, soft // 8)),
                   max(2, min(MOST_ANSWERING, soft // 16)))


def plain_answer(status: HTTPStatus, text: bytes) -> bytes:
    """A whole HTTP answer of `text`, after which the connection is closed."""
    lines = [f"HTTP/1.0 {status.value} {status.phrase}", f"Content-Type: {PLAIN_TEXT}",
             f"Content-Length: {len(text)}", *(f"{k}: {v}" for k, v in COMMON_HEADERS.items()),
             "Connection: close"]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("ascii") + text


@dataclass
class _Arrival:
    sock: socket.socket
    deadline: float
    head: bytearray = field(default_factory=bytearray)
    admitted: bool = False  # its request line carries the token


class Gate:
    """Takes connections in on `listener` until `stop()`; `admits(target)` says whether a
    request line's target carries the token, `busy()` whether no more can be answered
    now, and `hand_over(sock, head)` answers a request whose head is all in."""

    def __init__(self, listener: socket.socket, limits: Limits, *, admits: Callable[[str], bool],
                 busy: Callable[[], bool], hand_over: Callable[[socket.socket, bytes], None],
                 refused: bytes, too_busy: bytes) -> None:
        self._listener = listener
        self._limits = limits
        self._admits, self._busy, self._hand_over = admits, busy, hand_over
        self._refused, self._too_busy = refused, too_busy
        self._waiting: dict[socket.socket, _Arrival] = {}  # oldest first
        self._paused_until: float | None = None
        self._stopping = False
        self._selector = selectors.DefaultSelector()
        try:
            self._wake, self._waker = socket.socketpair()  # a byte on it ends run() at once
        except BaseException:
            self._selector.close()
            raise
        listener.setblocking(False)

    def stop(self) -> None:
        self._stopping = True
        try:
            self._waker.send(b"\0")
        except OSError:
            pass

    def close(self) -> None:
        """After run() has returned."""
        self._selector.close()
        self._wake.close()
        self._waker.close()

    def run(self) -> None:
        selector = self._selector
        selector.register(self._listener, selectors.EVENT_READ)
        selector.register(self._wake, selectors.EVENT_READ)
        try:
            while not self._stopping:
                for key, _ in selector.select(self._next_wait()):
                    if key.fileobj is self._listener:
                        self._accept()
                    elif isinstance(key.data, _Arrival) and key.data.sock in self._waiting:
                        self._read(key.data)  # not if pushed out by an arrival since the select
                self._keep_time()
        finally:
            for arrival in list(self._waiting.values()):
                self._drop(arrival)

    # -- inside --------------------------------------------------------------

    def _next_wait(self) -> float | None:
        """Seconds until the oldest connection's deadline, or the end of a pause."""
        times = [arrival.deadline for arrival in itertools.islice(self._waiting.values(), 1)]
        if self._paused_until is not None:
            times.append(self._paused_until)
        return max(0.0, min(times) - time.monotonic()) if times else None

    def _keep_time(self) -> None:
        now = time.monotonic()
        for arrival in list(self._waiting.values()):
            if arrival.deadline > now:
                break  # the rest came later
            self._drop(arrival)
        if self._paused_until is not None and now >= self._paused_until:
            self._paused_until = None
            self._selector.register(self._listener, selectors.EVENT_READ)

    def _accept(self) -> None:
        """Takes in what the listener holds, a few at a time; what a connection has sent
        already is read at once, so that a page's request is in before others push it out."""
        for _ in range(self._limits.waiting):
            try:
                sock, _ = self._listener.accept()
            except BlockingIOError:
                return
            except OSError as exc:
                if exc.errno in _OUT_OF_DESCRIPTORS:
                    self._out_of_descriptors()
                return
            if len(self._waiting) >= self._limits.waiting:
                self._drop(self._oldest())
            sock.setblocking(False)
            arrival = _Arrival(sock, time.monotonic() + self._limits.deadline)
            self._waiting[sock] = arrival
            self._selector.register(sock, selectors.EVENT_READ, arrival)
            self._read(arrival)
            if self._paused_until is not None:
                return

    def _out_of_descriptors(self) -> None:
        """No descriptor for one more connection: one that waits makes room, or else
        nothing is taken in for a moment (the listener would be ready all along)."""
        if self._waiting:
            self._drop(self._oldest())
        elif self._paused_until is None:
            self._selector.unregister(self._listener)
            self._paused_until = time.monotonic() + ACCEPT_PAUSE

    def _oldest(self) -> _Arrival:
        waiting = self._waiting.values()
        return next((a for a in waiting if not a.admitted), next(iter(waiting)))

    def _read(self, arrival: _Arrival) -> None:
        try:
            data = arrival.sock.recv(HEAD_LIMIT)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:  # the client went away
            self._drop(arrival)
            return
        arrival.head += data
        if not arrival.admitted:
            end = arrival.head.find(b"\n")
            if end < 0:
                if len(arrival.head) > HEAD_LIMIT:
                    self._drop(arrival, self._refused)
                return
            words = arrival.head[:end].decode("latin-1").split()
            if len(words) < 2 or not self._admits(words[1]):
                self._drop(arrival, self._refused)
                return
            arrival.admitted = True
        if b"\r\n\r\n" in arrival.head or b"\n\n" in arrival.head:
            self._forget(arrival)
            if self._busy():
                self._drop(arrival, self._too_busy, forgotten=True)
            else:
                self._hand_over(arrival.sock, bytes(arrival.head))
        elif len(arrival.head) > HEAD_LIMIT:
            self._drop(arrival, plain_answer(HTTPStatus.REQUEST_HEADER_FIELDS_TOO_LARGE,
                                             b"The request's headers are too large.\n"))

    def _forget(self, arrival: _Arrival) -> None:
        del self._waiting[arrival.sock]
        self._selector.unregister(arrival.sock)

    def _drop(self, arrival: _Arrival, answer: bytes = b"", forgotten: bool = False) -> None:
        """Closes a connection, after `answer` if the socket takes it at once."""
        if not forgotten:
            self._forget(arrival)
        sock = arrival.sock
        try:
            if answer:
                sock.send(answer)
                sock.recv(HEAD_LIMIT)  # what the client sent on: unread, the close would reset the answer
        except OSError:
            pass
        sock.close()

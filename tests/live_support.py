"""Reading the live page's server as a page would: its answers and its event stream."""

from __future__ import annotations

import json
import re
import threading
import urllib.error
import urllib.request
from urllib.parse import urlsplit

ADDRESS = re.compile(r"live view: (http://127\.0\.0\.1:(\d+)/\?token=([\w-]+))$")


def get(url: str, method: str = "GET", timeout: float = 10) -> tuple[int, dict, bytes]:
    """(status, headers, body) of one request; error statuses are answers too."""
    request = urllib.request.Request(url, method=method)
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return answer.status, dict(answer.headers), answer.read()
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), error.read()


def at(url: str, path: str) -> str:
    """The page's address `url` with its path replaced, token kept."""
    parts = urlsplit(url)
    return f"{parts.scheme}://{parts.netloc}{path}?{parts.query}"


def read_events(url: str, timeout: float = 20):
    """(name, data) of each event of the stream at `url`, as they come."""
    with urllib.request.urlopen(at(url, "/events"), timeout=timeout) as stream:
        name, data = None, []
        for raw in stream:
            line = raw.decode().rstrip("\r\n")
            if line.startswith("event: "):
                name = line[len("event: "):]
            elif line.startswith("data: "):
                data.append(line[len("data: "):])
            elif not line and name is not None:
                yield name, json.loads("\n".join(data))
                name, data = None, []


class Page:
    """The document a page holds, kept up to date from the stream as the page's script does."""

    def __init__(self):
        self.document: dict | None = None
        self.events: list[str] = []
        self.opened = threading.Event()  # the first event has come

    def apply(self, name: str, data: dict) -> None:
        self.events.append(name)
        self.opened.set()
        if name == "state":
            self.document = data
        elif name == "update":
            assert self.document is not None and data["from"] == len(self.document["bet_numbers"]), \
                "an update must start where the page's curve ends"
            self.document["bet_numbers"] += data.pop("bet_numbers")
            self.document["balances"] += data.pop("balances")
            del data["from"]
            self.document.update(data)


def follow(url: str, until=lambda name, data: name == "bye") -> tuple[Page, threading.Thread]:
    """A page reading the stream on a thread of its own until `until(name, data)` holds."""
    page = Page()

    def read():
        for name, data in read_events(url):
            page.apply(name, dict(data))
            if until(name, data):
                return
    thread = threading.Thread(target=read, daemon=True)
    thread.start()
    return page, thread

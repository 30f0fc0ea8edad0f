"""The live page's server and its view of a session: the token, the event stream,
pages that go away, and a session that plays on whatever the page does."""

import json
import random
import re
import socket
import threading
import time
import types

import pytest

from hypothesis import given, settings
from hypothesis import strategies as st
from live_support import ADDRESS, Page, at, follow, get, read_events
from zorvik_host import live_view
from zorvik_host.clock import VirtualClock
from zorvik_host.live_server import SOCKET_TIMEOUT, LiveServer, LiveViewError
from zorvik_host.live_state import Cursor, LiveState
from zorvik_host.live_view import LiveOptions, bet_type_on
from zorvik_host.rehearsal import PlaySettings, play
from zorvik_host.settings import DataDir

SEED = 7


def serve():
    state = LiveState({"title": "test", "initial_balance": 100})
    server = LiveServer(state)
    yield state, server
    server.close()


served = pytest.fixture(serve)  # a server of the test's own, which it may close
shared = pytest.fixture(serve, scope="module", name="shared")  # one server that tests only read


@pytest.fixture
def live_threads():
    """The live view's threads that were not running when the test began."""
    before = set(threading.enumerate())
    return lambda: [t.name for t in set(threading.enumerate()) - before if t.name.startswith("zorvik-live")]


# -- the token and what is served ---------------------------------------------------

@pytest.mark.parametrize("method", ["GET", "HEAD", "POST", "PUT", "DELETE", "PATCH"])
@pytest.mark.parametrize("path", ["/", "/state", "/events", "/assets/live.js", "/no-such-thing"])
@pytest.mark.parametrize("query", ["", "?token=", "?token=wrong", "?other=1"])
def test_every_request_without_the_token_is_refused(shared, method, path, query):
    state, server = shared
    state.set(stake=5)
    status, _, body = get(f"http://127.0.0.1:{server.port}{path}{query}", method)
    assert status == 403
    assert b"stake" not in body and server.token.encode() not in body


def test_a_token_that_differs_in_one_character_is_refused(shared):
    _, server = shared
    token = server.token
    wrong = token[:-1] + ("A" if token[-1] != "A" else "B")
    assert get(f"http://127.0.0.1:{server.port}/state?token={wrong}")[0] == 403
    assert get(at(server.url, "/state"))[0] == 200


def test_it_listens_on_the_loopback_address_alone(shared):
    _, server = shared
    assert server.url.startswith(f"http://127.0.0.1:{server.port}/?token=")
    assert server._listener.getsockname() == ("127.0.0.1", server.port)


@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE", "PATCH"])
def test_with_the_token_nothing_but_reading_is_served(served, method):
    state, server = served
    before = state.document()
    status, headers, _ = get(at(server.url, "/state"), method)
    assert (status, headers["Allow"]) == (405, "GET")
    assert state.document() == before


def test_the_page_and_everything_it_loads_come_from_the_package(shared):
    _, server = shared
    status, headers, page = get(server.url)
    assert status == 200 and headers["Content-Type"].startswith("text/html")
    assert "default-src 'none'" in headers["Content-Security-Policy"]
    html = page.decode()
    assert "__TOKEN__" not in html
    linked = re.findall(r'(?:src|href)="([^"]+)"', html)
    assert linked and all(link.startswith("/assets/") or link.startswith("data:") for link in linked)
    for link in (link for link in linked if link.startswith("/assets/")):
        path, _, query = link.partition("?")
        assert query == f"token={server.token}"
        status, headers, body = get(f"http://127.0.0.1:{server.port}{link}")
        assert status == 200 and body and headers["X-Content-Type-Options"] == "nosniff"
        # Nothing the page needs lies on another host (the one URL in the script is SVG's namespace).
        assert re.findall(rb"https?://[^\s\"')]+", body) in ([], [b"http://www.w3.org/2000/svg"])


def test_the_state_is_json_of_what_the_page_draws(served):
    state, server = served
    state.set_curve([0, 1], [100, 98.5], 3)
    state.set(outcome=None)
    document = json.loads(get(at(server.url, "/state"))[2])
    assert document["bet_numbers"] == [0, 1] and document["balances"] == [100, 98.5]
    assert document["stake"] == 3 and document["outcome"] is None and document["finished"] is False
    assert document["title"] == "test"


def test_a_taken_port_is_a_clear_error():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        with pytest.raises(LiveViewError, match=f"cannot listen on 127.0.0.1 port {taken.getsockname()[1]}"):
            LiveServer(LiveState({}), taken.getsockname()[1])


# -- the event stream -----------------------------------------------------------------

def test_the_stream_brings_a_page_up_to_date_whatever_changes(served):
    """The whole document first, then the points a page lacks, coalesced however the
    session's updates fall; a replaced curve comes whole again; the close says why."""
    state, server = served
    page, reader = follow(server.url)
    spins, balances = [], []
    for n in range(300):
        spins, balances = spins + [n], balances + [100 + n % 7]
        state.set_curve(spins, balances, n % 5)
        if n == 150:
            spins, balances = [0], [100.5]  # a new curve, not the old one grown
            state.set_curve(spins, balances, n % 5)
        if n % 50 == 0:
            time.sleep(0.25)  # let the page catch up, so that it sees several kinds of event
    state.set(outcome="Won", finished=True)
    time.sleep(0.25)
    server.close("ended")
    reader.join(10)
    assert page.events[0] == "state" and page.events[-1] == "bye"
    assert "update" in page.events
    assert page.events.count("state") >= 2  # the first, and the replaced curve
    document = state.document()
    assert page.document == document and document["outcome"] == "Won"
    assert len(page.events) < 300  # coalesced, not one event per update


@settings(max_examples=200, deadline=None)
@given(st.lists(st.one_of(
    st.tuples(st.just("grow"), st.lists(st.integers(-5, 5), max_size=4)),
    st.tuples(st.just("replace"), st.lists(st.integers(-5, 5), min_size=1, max_size=4)),
    st.tuples(st.just("restart"), st.none()),
    st.tuples(st.just("stake"), st.integers(0, 9)),
    st.tuples(st.just("look"), st.none()),
), max_size=40))
def test_whatever_a_page_misses_the_next_event_brings_it_up_to_date(steps):
    """Growing, replaced and unchanged curves, with the page looking at any moment:
    after its last look the page holds the document, and the document the curve."""
    state, page, cursor = LiveState({"title": "t"}), Page(), Cursor()
    spins, balances = [], []
    for kind, value in steps:
        if kind == "grow":
            spins = spins + list(range(len(spins), len(spins) + len(value)))
            balances = balances + value
            state.set_curve(spins, balances, 1)
        elif kind == "replace":  # never in a session, whose curve only grows: the full check finds it
            spins, balances = list(range(len(value))), [v + 0.5 for v in value]
            state.set_curve(spins, balances, 2, check_all=True)
        elif kind == "restart":  # a new window's first point: found at the last known point
            spins, balances = [0], [len(spins) + 0.25]
            state.set_curve(spins, balances, 0)
        elif kind == "stake":
            state.set_curve(spins, balances, value)
        elif (event := state.since(cursor)) is not None:
            page.apply(*event)
    if (event := state.since(cursor)) is not None:
        page.apply(*event)
    assert page.document == state.document() and state.since(cursor) is None
    assert (page.document["bet_numbers"], page.document["balances"]) == (spins, balances)


def test_a_quiet_stream_says_it_is_still_there(served):
    _, server = served
    names = []
    for name, _ in read_events(server.url):
        names.append(name)
        if len(names) == 2:
            break
    assert names == ["state", "alive"]


def test_a_reader_that_takes_nothing_never_holds_the_session(live_threads, served):
    """A page that stops reading with a large curve queued: the session's updates go on
    at once, and closing the server still ends its threads."""
    state, server = served
    big = list(range(200_000))
    state.set_curve(big, big, 0)
    stuck = socket.socket()
    stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stuck.connect(("127.0.0.1", server.port))
    stuck.sendall(f"GET /events?token={server.token} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    try:
        done = threading.Event()

        def session():
            for n in range(1, 200):
                state.set_curve(big + list(range(n)), big + list(range(n)), n)
            done.set()
        threading.Thread(target=session, daemon=True).start()
        assert done.wait(60), "the session waited for a page that reads nothing"
        closer = threading.Thread(target=server.close, daemon=True)
        closer.start()
        closer.join(30)
        assert not closer.is_alive() and not live_threads()
    finally:
        stuck.close()


def test_a_request_left_half_sent_does_not_hold_the_close(live_threads, served):
    _, server = served
    with socket.create_connection(("127.0.0.1", server.port)) as half:
        half.sendall(b"GET /sta")
        time.sleep(0.2)  # the server has taken the connection and waits for the rest
        closer = threading.Thread(target=server.close, daemon=True)
        closer.start()
        closer.join(SOCKET_TIMEOUT / 2)
        assert not closer.is_alive() and not live_threads()


# -- the view of a session on the virtual table ------------------------------------

def play_once(tmp_path, name, *, live=None, clock_speed=None, **options):
    random.seed(SEED)  # the strategy's own draws, as the command seeds them
    data = DataDir(tmp_path / name)
    report = play(PlaySettings(), data, VirtualClock(start=1_700_000_000, speed=clock_speed),
                  seed=SEED, announce=lambda text: None, live=live, **options)
    return report, data


def session_facts(report) -> tuple:
    table = report.table
    return (report.record[4:8], table.balance_lists, [(s.result, s.staked_cents, s.paid_cents)
                                                     for s in table.spins], table.ledger.balance)


def told_address(lines):
    for line in lines:
        found = ADDRESS.search(line)
        if found:
            return found.group(1)
    raise AssertionError(f"no address among {lines}")


def test_the_state_at_the_end_is_the_stored_record(tmp_path, live_threads):
    """A page that stays open: it sees the session through, and once the outcome is
    shown /state is the record's curve, outcome and final balance; closing the page
    ends run()."""
    said, found = [], {}

    def tell(text):
        said.append(text)
        if "http://" in text:
            url = told_address([text])
            page, reader = follow(url, until=lambda name, data: bool(data.get("finished")))
            found.update(url=url, page=page, reader=reader)
        elif "stays served" in text:
            found["reader"].join(10)  # the page has the outcome: read the state, then close the page
            found["state"] = json.loads(get(at(found["url"], "/state"))[2])

    report, _ = play_once(tmp_path, "live", live=LiveOptions(linger=60, tell=tell), clock_speed=2000)
    state = found["state"]
    spins, balances = report.table.balance_lists
    assert (state["bet_numbers"], state["balances"]) == (spins, balances)
    assert (state["outcome"], state["final_balance"], state["total_time"]) == \
        (report.outcome, report.strategy_balance, report.record[8])
    assert state["ledger"]["agrees"] is True and state["ledger"]["balance"] == report.table.ledger.balance
    assert state["spin_count"] == len(report.table.spins)
    # Over: nothing lies on the layout, and the ledger is the table's whole count.
    assert state["on_layout"] is None and state["table_balance"] == report.table.ledger.balance
    assert state["bet_count"] == sum(1 for s in report.table.spins if s.staked_cents)
    assert found["page"].document["outcome"] == report.outcome
    assert len(found["page"].events) > 2  # the page changed as the spins came in
    assert report.curve is not None and report.curve.exists()  # the PNG is drawn as ever
    assert not live_threads()


def test_a_page_that_leaves_mid_session_changes_nothing(tmp_path, live_threads):
    alone, _ = play_once(tmp_path, "alone")
    seen = []

    def tell(text):
        if "http://" in text:
            def leave():
                for name, _ in read_events(told_address([text])):
                    seen.append(name)
                    return  # the page is closed after its first event
            threading.Thread(target=leave, daemon=True).start()

    watched, _ = play_once(tmp_path, "watched", live=LiveOptions(linger=60, tell=tell), clock_speed=1000)
    assert seen == ["state"]
    assert session_facts(watched) == session_facts(alone)
    assert watched.error is None and not live_threads()


def test_an_error_in_the_view_never_ends_or_changes_the_session(tmp_path, monkeypatch):
    alone, _ = play_once(tmp_path, "alone")

    def broken(self):
        raise RuntimeError("the view is broken")
    monkeypatch.setattr(live_view.LiveView, "_table_facts", broken)
    said = []

    def tell(text):
        said.append(text)
        if "http://" in text:  # a page, so that the server's threads read the table
            page, _ = follow(told_address([text]))
            assert page.opened.wait(10)
    watched, _ = play_once(tmp_path, "broken", live=LiveOptions(linger=0, tell=tell), clock_speed=2000)
    assert session_facts(watched) == session_facts(alone) and watched.error is None
    assert [line for line in said if "stops following" in line] == \
        ["live view: the page stops following the session (RuntimeError('the view is broken'))"]


def test_a_session_that_fails_ends_the_server_and_tells_the_page(tmp_path, live_threads):
    pages = []

    def tell(text):
        if "http://" in text:
            pages.append(follow(told_address([text])))
            assert pages[0][0].opened.wait(10)  # the page is open before the first spin

    def fails(table, spin):
        if spin.number == 5:
            raise RuntimeError("the table fell over")
    report, _ = play_once(tmp_path, "fails", live=LiveOptions(linger=60, tell=tell), on_spin=fails)
    assert str(report.error) == "the table fell over"
    page, reader = pages[0]
    reader.join(10)
    assert page.events[-1] == "bye" and not live_threads()


def test_mid_session_the_page_says_what_lies_on_the_layout_beside_the_ledger(tmp_path, live_threads,
                                                                             monkeypatch):
    """The stake laid for the next spin is out of the ledger's count: the page says how much
    lies on the layout, and the two together are the strategy's balance."""
    from zorvik_host.table import VirtualTable
    url, seen = [], []
    spin = VirtualTable.bet_time_closed

    def tell(text):
        if "http://" in text:
            url.append(told_address([text]))

    def look_then_spin(table, *args):  # the page's view as the wheel is about to spin
        state = json.loads(get(at(url[0], "/state"))[2])
        seen.append((state["table_balance"], state["on_layout"], state["balances"][-1],
                     table.ledger.laid_for(table.spin_number)))
        return spin(table, *args)
    monkeypatch.setattr(VirtualTable, "bet_time_closed", look_then_spin)
    report, _ = play_once(tmp_path, "layout", live=LiveOptions(linger=0, tell=tell))
    assert report.error is None and report.balances_agree
    laid = [(ledger, on, balance) for ledger, on, balance, cents in seen if cents]
    assert laid, seen  # some spins find the next stake already on the layout
    for ledger, on, balance in laid:
        assert float(ledger) + float(on) == balance
    assert all(on is None for _, on, _, cents in seen if not cents)
    assert not live_threads()


def test_without_live_nothing_is_served(tmp_path, live_threads):
    report, _ = play_once(tmp_path, "plain")
    assert report.record is not None and not live_threads()


def test_ctrl_c_while_the_page_is_served_ends_run_and_keeps_the_session(tmp_path, monkeypatch, live_threads):
    def interrupted(seconds):
        raise KeyboardInterrupt
    monkeypatch.setattr(live_view, "time", types.SimpleNamespace(monotonic=time.monotonic, sleep=interrupted))
    said = []
    report, _ = play_once(tmp_path, "stopped", live=LiveOptions(linger=None, tell=said.append))
    assert report.error is None and report.outcome == "Won"
    assert said[-1] == "live view: stopped" and not live_threads()


@pytest.mark.parametrize("linger, waits", [(0, False), (0.3, True)])
def test_the_page_lingers_as_long_as_asked_when_no_page_is_open(tmp_path, linger, waits, live_threads):
    said = []
    started = time.monotonic()
    report, _ = play_once(tmp_path, "linger", live=LiveOptions(linger=linger, tell=said.append))
    assert report.outcome is not None
    assert any("stays served" in line for line in said) == waits
    assert (time.monotonic() - started >= linger) and not live_threads()


@pytest.mark.parametrize("chips, shown", [
    ({}, None),
    ({"red": 100}, "even bet"),
    ({"first_half": 300}, "even bet"),
    ({"column_1": 250, "column_3": 250}, "simple columns"),
    ({"column_2": 1333, "column_1": 667}, "double columns"),
    ({"red": 100, "column_1": 100}, "other"),
])
def test_the_bet_type_is_read_from_the_chips_on_the_layout(chips, shown):
    assert bet_type_on(chips) == shown

"""The live page in a real browser (headless Chromium through selenium) while
`zorvik play --live` plays a seeded session.

Without Chromium, its driver or selenium these tests are skipped, and say why;
the other tests of the live view need none of them. Screenshots are kept in
build/test-artifacts (or $ZORVIK_TEST_ARTIFACTS).
"""

import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from live_support import ADDRESS, at, get
from zorvik_host.store import SessionStore

ARTIFACTS = Path(os.environ.get("ZORVIK_TEST_ARTIFACTS")
                 or Path(__file__).resolve().parent.parent / "build" / "test-artifacts")
DESKTOP = (1280, 800)
PHONE = (390, 844)
SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")
FAST = "240"  # virtual seconds per real second: the seeded session plays in about five seconds


def _chromium() -> tuple[str, str]:
    browser = next(filter(None, map(shutil.which, ("chromium", "chromium-browser", "google-chrome"))), None)
    driver = shutil.which("chromedriver")
    if browser is None or driver is None:
        pytest.skip("no headless Chromium here: the browser tests need Chromium and its driver"
                    " (Debian: apt-get install chromium chromium-driver)")
    return browser, driver


@pytest.fixture(scope="module")
def browser():
    webdriver = pytest.importorskip("selenium.webdriver", reason="the browser tests need selenium"
                                                                 " (pip install 'zorvik[test]')")
    from selenium.webdriver.chrome.service import Service

    binary, driver_path = _chromium()
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--no-first-run", "--disable-extensions", "--disable-background-networking",
                     f"--window-size={DESKTOP[0]},{DESKTOP[1]}"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The browser is no part of what is tested: under the sanitizer run it gets none
    # of the runtimes preloaded into this process and its children.
    plain = {key: value for key, value in os.environ.items() if key not in SANITIZER_VARIABLES}
    driver = webdriver.Chrome(service=Service(driver_path, env=plain), options=options)
    driver.set_page_load_timeout(20)
    yield driver
    driver.quit()


def viewport(driver, size, mobile=False) -> None:
    width, height = size
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})


def wait_for(check, what: str, timeout: float = 30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = check()
        if found:
            return found
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def text_of(driver, element_id: str) -> str:
    return driver.execute_script(f"return document.getElementById({element_id!r}).textContent")


def console_errors(driver) -> list[dict]:
    return [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]


def start_session(tmp_path, *options, env=None):
    """`zorvik play --live` in a process of its own, and the address it printed."""
    command = [sys.executable, "-m", "zorvik_host", "play", "--live", "--seed", "7", "--json",
               "--data-dir", str(tmp_path / "data"), *options]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    lines = []
    for line in process.stderr:
        lines.append(line.rstrip("\n"))
        found = ADDRESS.search(lines[-1])
        if found:
            return process, found.group(1), int(found.group(2))
    process.wait(10)
    raise AssertionError(f"no address was printed: {lines}")


def finish(process, timeout: float = 30) -> tuple[dict, str]:
    out, err = process.communicate(timeout=timeout)
    assert process.returncode == 0, err
    return json.loads(out), err


def screenshot(driver, name: str) -> Path:
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    path = ARTIFACTS / name
    driver.save_screenshot(str(path))
    return path


def test_a_seeded_session_plays_live_in_chromium(browser, tmp_path):
    process, url, port = start_session(tmp_path, "--speed", FAST, "--live-linger", "25")
    try:
        assert get(f"http://127.0.0.1:{port}/state")[0] == 403
        viewport(browser, DESKTOP)
        browser.get(url)
        first = wait_for(lambda: text_of(browser, "status") == "Live \u00b7 playing" and text_of(browser, "spins"),
                         "the page to follow the session")
        wait_for(lambda: text_of(browser, "spins") != first, "the page to change as the spins come in")
        wait_for(lambda: browser.find_element("id", "outcome").is_displayed(), "the outcome")
        time.sleep(0.3)  # the last drawing settles
        shown = text_of(browser, "outcome-name")
        state = json.loads(get(at(url, "/state"))[2])
        assert console_errors(browser) == []
        assert screenshot(browser, "live-view-1280x800.png").stat().st_size > 10_000
        viewport(browser, PHONE, mobile=True)
        time.sleep(0.3)
        assert browser.execute_script("return document.documentElement.scrollWidth <= window.innerWidth")
        screenshot(browser, "live-view-phone.png")
        assert console_errors(browser) == []
        browser.get("about:blank")  # the player closes the page: run() returns
        document, err = finish(process)
    finally:
        process.kill()
        process.wait()
    assert shown == document["outcome"] == state["outcome"] and state["finished"] is True
    assert state["final_balance"] == document["strategy_balance"] == state["balances"][-1]
    key = Path(document["curve"]).stem
    assert SessionStore(Path(document["database"])).balance_lists(key) == [state["bet_numbers"], state["balances"]]
    assert state["spin_count"] == document["spins"] and state["total_time"] == document["session_time"]
    assert state["ledger"]["agrees"] is document["ledger_agrees"] is True
    assert "live view: http" not in err  # the address was said once, first


def test_open_leads_the_browser_to_the_page_with_no_token_on_its_command_line(browser, tmp_path):
    """The browser `--open` starts (here one that notes its arguments, as `ps` shows
    them) is given a file; Chromium, opening that file, comes to the page."""
    given = tmp_path / "arguments"
    recorder = tmp_path / "browser"
    recorder.write_text(f"#!{sys.executable}\nimport sys\n"
                        f"open({str(given)!r}, 'w').write('\\n'.join(sys.argv[1:]))\n")
    recorder.chmod(0o700)
    process, url, _ = start_session(tmp_path, "--open", "--speed", FAST, "--live-linger", "25",
                                    env={**os.environ, "BROWSER": f"{shlex.quote(str(recorder))} %s"})
    try:
        arguments = wait_for(lambda: given.exists() and given.read_text().split("\n"), "the browser to start")
        token = url.split("token=")[1]
        assert len(arguments) == 1 and arguments[0].startswith("file://") and token not in arguments[0]
        viewport(browser, DESKTOP)
        browser.get(arguments[0])
        wait_for(lambda: text_of(browser, "status") == "Live \u00b7 playing", "the page to follow the session")
        assert browser.current_url == url and console_errors(browser) == []
        browser.get("about:blank")  # the player closes the page: run() returns
        document, _ = finish(process)
    finally:
        process.kill()
        process.wait()
    assert document["record_id"] is not None


@pytest.mark.parametrize("end, says", [
    ("ends", "The session has ended \u00b7 no longer served"),
    ("is killed", "The connection is gone"),
])
def test_the_page_says_plainly_when_it_is_no_longer_served(browser, tmp_path, end, says):
    speed = FAST if end == "ends" else "20"
    process, url, _ = start_session(tmp_path, "--speed", speed, "--live-linger", "0")
    try:
        viewport(browser, DESKTOP)
        browser.get(url)
        wait_for(lambda: text_of(browser, "status") == "Live \u00b7 playing", "the page to follow the session")
        if end == "is killed":
            process.send_signal(signal.SIGKILL)
        status = wait_for(lambda: says in text_of(browser, "status") and text_of(browser, "status"),
                          f"the page to say {says!r}")
        assert browser.find_element("id", "outcome").is_displayed() == (end == "ends")
        if end == "ends":
            assert console_errors(browser) == [] and status == says
    finally:
        process.kill()
        process.wait()
        browser.get("about:blank")

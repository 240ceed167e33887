"""The debug page's live panel in headless Chromium: while the simulated board records, and
against a server whose monitoring endpoints fail (through a proxy on loopback that breaks them
on purpose). Screenshots go to each test's tmp dir."""

from __future__ import annotations

import http.server
import io
import threading
import time

import numpy
import pytest
import requests
from api_support import Api, api, connect_udp, root, start_server, wait_until  # noqa: F401
from PIL import Image
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait
from test_pages_in_browser import browser, row_value  # noqa: F401
from veskdaq_tools.sim import BoardSimulator

MODEL = "kelvicv3"
PANEL = ("return {event: window.livePanel.event, traces: window.livePanel.traces,"
         " updates: window.livePanel.eventUpdates};")


def page_errors(driver):
    """What the page's own scripts logged as errors (the browser's notes on failed requests,
    source "network", are the answers the test asked the server to give)."""
    return [entry for entry in driver.get_log("browser")
            if entry["level"] == "SEVERE" and entry["source"] != "network"]


def panel(driver):
    return driver.execute_script(PANEL)


def plot_message(driver, canvas_id):
    return driver.execute_script(
        "return document.getElementById(arguments[0]).nextElementSibling.textContent;",
        canvas_id)


def dataset_count(driver, canvas_id):
    return driver.execute_script(
        "const chart = Chart.getChart(arguments[0]);"
        "return chart.data.datasets.filter(d => d.data.length > 0).length;", canvas_id)


def coloured_fraction(png, box):
    """The share of pixels in `box` of a screenshot that are coloured: traces, not the grey of
    axes, grid and text."""
    pixels = numpy.asarray(Image.open(io.BytesIO(png)).convert("RGB").crop(box), dtype=int)
    return float(numpy.mean(pixels.max(axis=2) - pixels.min(axis=2) > 60))


@pytest.fixture
def recording(api):
    """The server recording from a simulated board into an acquisition with its pedestals;
    yields the board, which streams only when a test asks it to."""
    with BoardSimulator(("127.0.0.1", 0), model=MODEL) as board:
        connect_udp(api, board)
        assert api.set_data_format(model=MODEL, events=board.event_stop_word.hex(),
                                   answers=board.answer_stop_word.hex()).status_code == 200
        assert api.create("run1", metadata=board.metadata()).status_code == 200
        assert api("PUT", "/acq/misc-data",
                   params={"acquisition": "run1", "type": "pedestals_calibration"},
                   data=board.pedestals_calibration()).status_code == 200
        assert api.set_output("run1").status_code == 200
        yield board


def sampled_event(api):
    response = api("GET", "/monitor/event")
    return response.json() if response.status_code == 200 else None


def burst(api, board, count=40):
    """Streams `count` events and returns the latest sampled event once sampling settled on
    one (the board is quiet then, so the page and the test see the same event)."""
    board.stream(count, rate=400)
    settled = []

    def stable():
        settled.append(sampled_event(api))
        return len(settled) > 2 and settled[-1] is not None and settled[-1] == settled[-3]

    assert wait_until(stable, timeout=10, interval=0.1)
    return settled[-1]


def wait_for_event(driver, expected, timeout=15):
    WebDriverWait(driver, timeout).until(
        lambda d: (panel(d)["event"] or {}).get("cut_at") == expected["cut_at"])


def test_live_panel_draws_the_latest_event_rates_and_spectra(api, recording, browser, tmp_path):
    board = recording
    first = burst(api, board)
    assert first["pedestal_corrected"] is True
    browser.get(api.base + "/")
    wait_for_event(browser, first)

    # The traces drawn are the event the server sampled, channel by channel.
    shown = panel(browser)
    assert shown["event"] == first
    channels = [c for c, values in enumerate(first["data"]) if values]
    assert [trace["channel"] for trace in shown["traces"]] == channels
    for trace in shown["traces"]:
        assert trace["y"] == first["data"][trace["channel"]]
        assert trace["x"] == first["time"][trace["channel"]]
    caption = browser.find_element(By.ID, "waveforms-caption").text
    assert f"Latest event {first['event']}," in caption and "pedestal-corrected" in caption
    assert browser.find_element(By.ID, "waveforms-figure").get_attribute(
        "data-event") == str(first["event"])

    # Rates and spectra follow within a few refreshes; a paced run raises no alarm.
    wait = WebDriverWait(browser, 15)
    wait.until(lambda d: dataset_count(d, "rates") == 3 and plot_message(d, "rates") == "")
    wait.until(lambda d: dataset_count(d, "amplitudes") == len(channels))
    wait.until(lambda d: d.find_element(By.ID, "alarms").get_attribute("class") == "clear")
    assert plot_message(browser, "waveforms") == ""
    assert plot_message(browser, "amplitudes") == ""
    assert row_value(browser, "acquisitions", "Current Acquisition") == "run1"

    png = browser.get_screenshot_as_png()
    (tmp_path / "live-panel.png").write_bytes(png)
    canvas = browser.find_element(By.ID, "waveforms")
    ratio = browser.execute_script("return window.devicePixelRatio;")
    box = [round(v * ratio) for v in (canvas.location["x"], canvas.location["y"],
                                      canvas.location["x"] + canvas.size["width"],
                                      canvas.location["y"] + canvas.size["height"])]
    assert canvas.size["height"] > 200
    assert coloured_fraction(png, box) > 0.005, "the waveform panel shows no traces"

    # The panel follows the next event, in this tab and in three more polling at once.
    tabs = [browser.current_window_handle]
    for _ in range(3):
        browser.switch_to.new_window("tab")
        browser.get(api.base + "/")
        tabs.append(browser.current_window_handle)
    second = burst(api, board)
    assert second["event"] > first["event"]
    for tab in tabs:
        browser.switch_to.window(tab)
        wait_for_event(browser, second)
        assert panel(browser)["event"] == second
    browser.switch_to.window(tabs[0])
    assert panel(browser)["updates"] >= 2
    assert page_errors(browser) == []


class BreakingProxy(http.server.ThreadingHTTPServer):
    """Passes requests on to the server, except the monitoring endpoints, which answer as
    broken servers do; counts the requests of each path in flight at once."""

    daemon_threads = True

    def __init__(self, base):
        super().__init__(("127.0.0.1", 0), ProxyHandler)
        self.base = base
        self.lock = threading.Lock()
        self.in_flight: dict[str, int] = {}
        self.most_in_flight: dict[str, int] = {}
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"

    def enter(self, path):
        with self.lock:
            self.in_flight[path] = self.in_flight.get(path, 0) + 1
            self.most_in_flight[path] = max(self.most_in_flight.get(path, 0),
                                            self.in_flight[path])

    def leave(self, path):
        with self.lock:
            self.in_flight[path] -= 1


# What each monitoring endpoint answers through the proxy: (status, content type, body), or
# None to close the connection without an answer. The event answers slowly, so overlapping
# refreshes would show up as more than one request in flight.
BROKEN = {
    "/monitor/event": (404, "application/json",
                       b'{"error_id": "not_found", "message": "no event sampled yet"}'),
    "/monitor/histograms": (500, "application/json",
                            b'{"error_id": "internal", "message": "histograms broke"}'),
    "/server/history": None,
    "/server/alarms": (200, "application/json", b"<html>not json</html>"),
}
SLOW_PATH, SLOW_SECONDS = "/monitor/event", 1.6


class ProxyHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        self.server.enter(path)
        try:
            if path in BROKEN:
                self.answer_broken(path)
            else:
                self.pass_on()
        finally:
            self.server.leave(path)

    def answer_broken(self, path):
        if path == SLOW_PATH:
            time.sleep(SLOW_SECONDS)
        answer = BROKEN[path]
        if answer is None:
            self.close_connection = True
            self.connection.shutdown(2)
            return
        status, content_type, body = answer
        self.send(status, content_type, body)

    def pass_on(self):
        response = requests.get(self.server.base + self.path, timeout=10)
        self.send(response.status_code, response.headers.get("Content-Type", ""),
                  response.content)

    def send(self, status, content_type, body):
        try:
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the browser closed the page while the answer was slow


@pytest.fixture
def proxy(api):
    server = BreakingProxy(api.base)
    server.thread.start()
    yield server
    server.shutdown()
    server.server_close()


def test_live_panel_says_what_failed_and_keeps_the_tables_going(api, proxy, browser, tmp_path):
    assert api.create("run1").status_code == 200
    browser.get(proxy.url + "/")
    wait = WebDriverWait(browser, 20)
    wait.until(lambda d: "no event sampled yet" in plot_message(d, "waveforms"))
    wait.until(lambda d: "histograms broke" in plot_message(d, "amplitudes"))
    wait.until(lambda d: "/server/history: no answer" in plot_message(d, "rates"))
    wait.until(lambda d: "not JSON" in d.find_element(By.ID, "alarms").text)
    assert browser.find_element(By.ID, "alarms").get_attribute("class") == "unknown"
    # The tables below go on as before.
    wait.until(lambda d: row_value(d, "acquisitions", "Acquisition Count") == "1")
    assert panel(browser)["event"] is None
    time.sleep(3 * SLOW_SECONDS)  # a few more refreshes
    browser.save_screenshot(str(tmp_path / "live-panel-broken.png"))
    assert proxy.most_in_flight[SLOW_PATH] == 1, "the page sent a refresh before the last ended"
    assert proxy.most_in_flight["/server/stats"] == 1
    assert page_errors(browser) == []

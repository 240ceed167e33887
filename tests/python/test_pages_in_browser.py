"""The debug page and the API page in real headless Chromium (Debian's chromium and
chromium-driver, installed by scripts/setup.sh) against a live server. Screenshots go to
build/test-artifacts/ (not committed)."""

from __future__ import annotations

import json
import shutil
from pathlib import Path

import pytest
from api_support import Api, api, board, connect_udp, root, start_server  # noqa: F401
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

ARTIFACTS = Path(__file__).resolve().parents[2] / "build" / "test-artifacts"
CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")


@pytest.fixture
def browser():
    assert CHROMIUM and CHROMEDRIVER, "chromium and chromium-driver: run scripts/setup.sh"
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", "--window-size=1280,2000"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})  # console, for get_log
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(30)
    yield driver
    driver.quit()


def screenshot(driver, name):
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    driver.save_screenshot(str(ARTIFACTS / name))


def table_rows(driver, table_id):
    """The text of each cell, row by row, read in one step (the page rebuilds its tables on
    every refresh)."""
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#' + arguments[0] + ' tr'),"
        " row => Array.from(row.querySelectorAll('th, td'), cell => cell.innerText));",
        table_id)


def row_value(driver, table_id, label):
    for row in table_rows(driver, table_id):
        if row and row[0] == label:
            return row[1]
    return None


def format_bytes(count):
    if count < 1e3:
        return f"{count} B"
    for limit, divisor, unit in ((1e6, 1e3, "KB"), (1e9, 1e6, "MB")):
        if count < limit:
            return f"{count / divisor:.2f} {unit}"
    return f"{count / 1e9:.2f} GB"


def total_size(api):
    details = api("GET", "/acq/show-all", params={"total_size": "true"}).json()
    return sum(entry["total_size"] for entry in details.values())


def test_debug_page_shows_the_server_and_follows_its_acquisitions(api, root, browser):
    for name in ("run1", "run2"):
        assert api.create(name).status_code == 200
    browser.get(api.base + "/")
    assert browser.title == "Vesk Hardware Server - Debug Panel"
    wait = WebDriverWait(browser, 15)
    wait.until(lambda d: row_value(d, "acquisitions", "Acquisition Count") == "2")
    wait.until(lambda d: table_rows(d, "cores"))

    assert table_rows(browser, "connection") == [["Status", "Disconnected"]]
    cpus = api("GET", "/server/debug-info").json()["system"]["cpus"]
    cores = table_rows(browser, "cores")
    assert cores[0] == ["Core", "Usage"]
    assert [row[0] for row in cores[1:]] == [cpu["name"] for cpu in cpus]
    assert all(row[1].endswith("%") for row in cores[1:])
    assert row_value(browser, "processor", "Cores") == str(len(cpus))
    assert row_value(browser, "acquisitions", "Current Acquisition") == "(None)"
    assert row_value(browser, "acquisitions", "Acquisition Directory") == str(root.resolve())
    assert row_value(browser, "acquisitions", "Total Storage Occupied") == format_bytes(
        total_size(api))
    wait.until(lambda d: row_value(d, "pipeline", "Events Stored") == "0 (0 B)")
    assert row_value(browser, "pipeline", "Bytes Dropped") == "None"
    screenshot(browser, "debug-page.png")

    # The page follows: a new acquisition with data, chosen as the output, after a refresh.
    assert api.create("run3").status_code == 200
    payload = b"x" * 5000
    assert api("PUT", "/acq/misc-data", params={"acquisition": "run3",
                                               "type": "pedestals_calibration"},
               data=payload).status_code == 200
    assert api.set_output("run3").status_code == 200
    wait.until(lambda d: row_value(d, "acquisitions", "Acquisition Count") == "3")
    # Asked again each time: selecting the output writes its record (through a temporary file,
    # counted while it exists), so a size read just once may be one the page never sees.
    wait.until(lambda d: row_value(d, "acquisitions", "Total Storage Occupied") == format_bytes(
        total_size(api)))
    wait.until(lambda d: row_value(d, "acquisitions", "Current Acquisition") == "run3")
    screenshot(browser, "debug-page-after-refresh.png")


def test_api_page_renders_the_operation_list(api, browser):
    document = api("GET", "/openapi.json").json()
    operations = sum(len(methods) for methods in document["paths"].values())
    browser.get(api.base + "/api")
    assert browser.current_url.endswith("/api/")
    WebDriverWait(browser, 30).until(
        lambda d: len(d.find_elements(By.CSS_SELECTOR, ".opblock")) == operations)
    paths = {element.text.replace("\u200b", "")
             for element in browser.find_elements(By.CSS_SELECTOR, ".opblock-summary-path")}
    assert {"/acq/show-all", "/acq/misc-data", "/server/debug-info"} <= paths
    screenshot(browser, "api-page.png")


def test_api_page_tries_a_register_read_on_a_simulated_board(api, board, browser):
    """"Try it out" on GET /board/raw sends the packages in the query and shows the answer."""
    board.registers[0x05] = 0x1234
    connect_udp(api, board)
    assert api.set_data_format().status_code == 200
    browser.get(api.base + "/api/")
    wait = WebDriverWait(browser, 30)
    read = wait.until(lambda d: d.find_element(By.ID, "operations-board-read"))
    read.find_element(By.CSS_SELECTOR, ".opblock-summary").click()
    wait.until(lambda d: read.find_elements(By.CSS_SELECTOR, ".try-out__btn"))[0].click()
    for package in ("AD05FFFF", "AD06FFFF"):
        read.find_element(By.CSS_SELECTOR, ".json-schema-form-item-add").click()
        item = wait.until(lambda d: read.find_elements(
            By.CSS_SELECTOR, "tr[data-param-name='packages'] input"))[-1]
        item.clear()  # the page fills a new item with a placeholder value
        item.send_keys(package)
    read.find_element(By.CSS_SELECTOR, ".execute").click()

    def answer(driver):
        status = read.find_elements(
            By.CSS_SELECTOR, ".live-responses-table .response .response-col_status")
        body = read.find_elements(By.CSS_SELECTOR, ".live-responses-table .microlight")
        return status and body and (status[0].text, body[0].text)

    status, body = wait.until(answer)
    screenshot(browser, "api-page-register-read.png")
    assert status == "200", body
    url = read.find_element(By.CSS_SELECTOR, ".request-url pre").text
    assert url.endswith("/board/raw?packages=AD05FFFF&packages=AD06FFFF")
    # The simulated board answers AD rr vv vv ii ii: register 5 holds 0x1234, 6 holds 0.
    answers = json.loads(body)["packages"]
    assert [(a[:8], a[12:]) for a in answers] == [("ad051234", "cafe"), ("ad060000", "cafe")]

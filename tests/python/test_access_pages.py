"""The pages of a server with a token file, in real headless Chromium: the debug page asks for a
secret when it gets 401 and then shows the server; the /api page's "Authorize" makes "Try it
out" send the secret."""

from __future__ import annotations

import pytest
from api_support import Api, root, start_server  # noqa: F401
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait
from test_pages_in_browser import browser, row_value, screenshot  # noqa: F401
from veskdaq_tools import token_cli


@pytest.fixture
def protected(root, tmp_path):  # noqa: F811
    path = tmp_path / "tokens"
    secret = token_cli.add_token(str(path), "shifter", "read", 10_000)
    server = start_server(root, token_file=str(path))
    for name in ("run1", "run2"):
        (root / name).mkdir()
        (root / name / "metadata.yml").write_text("params: {}\n")
    yield Api(server), secret
    server.stop()


def test_the_debug_page_asks_for_a_secret_on_401(protected, browser):  # noqa: F811
    api, secret = protected
    browser.get(api.base + "/")
    wait = WebDriverWait(browser, 30)
    prompt = wait.until(expected_conditions.alert_is_present())
    assert "token" in prompt.text
    prompt.send_keys(secret)
    prompt.accept()
    wait.until(lambda d: row_value(d, "acquisitions", "Acquisition Count") == "2")
    assert browser.execute_script("return sessionStorage.getItem('veskdaq-token')") == secret
    screenshot(browser, "debug-page-with-token.png")


def execute_acquisition_list(browser, wait):
    """Runs "Try it out" of GET /acq/list; returns the operation's element."""
    operation = wait.until(lambda d: d.find_element(By.ID, "operations-acquisition-list"))
    if not operation.find_elements(By.CSS_SELECTOR, ".execute"):
        operation.find_element(By.CSS_SELECTOR, ".opblock-summary").click()
        wait.until(lambda d: operation.find_elements(By.CSS_SELECTOR, ".try-out__btn"))[0].click()
    wait.until(lambda d: operation.find_elements(By.CSS_SELECTOR, ".execute"))[0].click()
    return operation


def shown_status(operation):
    statuses = operation.find_elements(
        By.CSS_SELECTOR, ".live-responses-table .response .response-col_status")
    return statuses[0].text.split()[0] if statuses and statuses[0].text else None


def test_the_api_page_authorize_sends_the_secret(protected, browser):  # noqa: F811
    api, secret = protected
    browser.get(api.base + "/api/")
    wait = WebDriverWait(browser, 30)
    operation = execute_acquisition_list(browser, wait)
    wait.until(lambda d: shown_status(operation) == "401")
    wait.until(lambda d: d.find_element(By.CSS_SELECTOR, "button.authorize")).click()
    field = wait.until(lambda d: d.find_element(By.CSS_SELECTOR, ".modal-ux input"))
    field.send_keys(secret)
    browser.find_element(By.CSS_SELECTOR, ".modal-ux button.authorize").click()
    browser.find_element(By.CSS_SELECTOR, ".modal-ux button.btn-done").click()
    execute_acquisition_list(browser, wait)
    wait.until(lambda d: shown_status(operation) == "200")
    screenshot(browser, "api-page-authorized.png")

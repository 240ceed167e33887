"""Connection and board endpoints over HTTP, against a simulated board on loopback and a
pseudo-terminal standing in for a serial port."""

from __future__ import annotations

import os
import time

import pytest
from api_support import api, board, connect_udp, error_of, root, wait_until  # noqa: F401


def info(api):
    response = api("GET", "/connection/info")
    assert response.status_code == 200
    return response.json()


def test_no_connection(api):
    assert info(api) == {"connected": False, "connection_type": None, "connection_info": None}
    assert error_of(api("PUT", "/connection/serial")) == (409, 2, "invalid connection type")
    assert error_of(api("PUT", "/connection/d2xx")) == (409, 4, "there is no connection")
    assert error_of(api("PUT", "/connection/d3xx"))[:2] == (409, 4)
    assert error_of(api("PUT", "/connection/clear"))[:2] == (409, 4)
    assert api("PUT", "/connection/disconnect").json() is None
    assert error_of(api("GET", "/board/raw", json={"packages": []}))[:2] == (409, 4)
    assert error_of(api("PUT", "/board/raw", json={"packages": ["AD000000", "01"]}))[:2] == (
        409, 4)
    response = api("PUT", "/board/raw", json={"packages": []})
    assert (response.status_code, response.json()) == (200, None)
    listed = api("GET", "/connection/list")
    assert listed.status_code == 200 and isinstance(listed.json()["devices"], list)


@pytest.mark.parametrize("board_address", ["localhost:4660", "127.0.0.1", "127.0.0.1:99999"])
def test_udp_address_that_is_no_socket_address_is_invalid_arguments(api, board_address):
    response = api("PUT", "/connection/udp",
                   params={"board": board_address, "receiver": "127.0.0.1:0"})
    assert error_of(response) == (400, 1, "invalid arguments")
    assert info(api)["connected"] is False


def test_udp_connection_info_clear_and_disconnect(api, board):
    receiver = connect_udp(api, board)
    assert info(api) == {
        "connected": True,
        "connection_type": "udp",
        "connection_info": {
            "board_ip": "127.0.0.1", "board_port": board.address[1],
            "receiver_ip": "127.0.0.1", "receiver_port": receiver[1],
        },
    }
    # Clearing before any data format: the packager has not been started.
    assert error_of(api("PUT", "/connection/clear")) == (412, 12, "workers were not started")
    assert api.set_data_format().status_code == 200
    assert api("PUT", "/connection/clear").json() is None
    # A D3XX device never opens here; the UDP connection is gone afterwards.
    started = time.monotonic()
    response = api("PUT", "/connection/d3xx", params={"serial_number": "FT000001"})
    assert error_of(response) == (400, 5, "failed to open a connection")
    assert time.monotonic() - started >= 0.7
    assert info(api)["connected"] is False
    connect_udp(api, board)
    assert api("PUT", "/connection/disconnect").json() is None
    assert info(api)["connected"] is False


def test_board_commands_over_udp(api, board):
    connect_udp(api, board)
    assert api.set_data_format().status_code == 200
    response = api("PUT", "/board/raw", json={"packages": ["AE07BEEF", "01020304"]})
    assert (response.status_code, response.json()) == (200, None)
    # The board handles commands on its own thread, after the server has sent them.
    assert board.wait_for_commands(2)
    assert board.registers == {7: 0xBEEF}
    assert board.commands[-2:] == [bytes.fromhex("AE07BEEF"), bytes.fromhex("01020304")]
    assert api("GET", "/board/raw", json={"packages": []}).json() == {"packages": []}
    # A command that gets no answer times out after 50 ms.
    started = time.monotonic()
    response = api("GET", "/board/raw", json={"packages": ["01020304"]})
    assert error_of(response) == (408, 13, "timed out while waiting for a response")
    assert 0.04 <= time.monotonic() - started < 2


@pytest.mark.parametrize("method", ["GET", "PUT"])
@pytest.mark.parametrize("package", ["ADF", "AD0G0000", "0x01"])
def test_board_packages_that_are_not_hex_are_invalid_arguments(api, board, method, package):
    connect_udp(api, board)
    response = api(method, "/board/raw", json={"packages": ["AE000001", package]})
    assert error_of(response) == (400, 1, "invalid arguments")
    assert board.commands == []


@pytest.fixture
def pty_port():
    controller, device = os.openpty()
    yield os.ttyname(device)
    os.close(device)
    os.close(controller)


def test_serial_connection_settings(api, pty_port):
    opened = api("PUT", "/connection/serial", params={"port": pty_port})
    assert (opened.status_code, opened.json()) == (200, None)
    assert info(api)["connection_info"] == {"port": pty_port, "baud_rate": 115200,
                                            "rts_cts": False}
    for params, expected in [
        ({"baud_rate": "9600"}, {"baud_rate": 9600, "rts_cts": False}),
        ({"rts_cts": "1", "timeout_ms": "20"}, {"baud_rate": 9600, "rts_cts": True}),
        ({"rts_cts": "2"}, {"baud_rate": 9600, "rts_cts": False}),
    ]:
        assert api("PUT", "/connection/serial", params=params).status_code == 200
        assert info(api)["connection_info"] == {"port": pty_port, **expected}
    # The open port is listed once more, last.
    devices = api("GET", "/connection/list").json()["devices"]
    assert devices[-1] == {"Serial": {"port": pty_port}}
    # The same port again is refused (held exclusively) and the connection stays.
    assert error_of(api("PUT", "/connection/serial", params={"port": pty_port}))[:2] == (400, 5)
    assert info(api)["connection_type"] == "serial"
    # A D2XX setting on a serial connection is the wrong kind.
    assert error_of(api("PUT", "/connection/d2xx", params={"baud_rate": "9600"}))[:2] == (409, 2)
    assert api("PUT", "/connection/serial",
               params={"port": pty_port + "-missing"}).status_code == 400

"""A recording from a simulated board over UDP on loopback, driven through the HTTP API."""

from __future__ import annotations

import socket
import struct

from api_support import api, board, connect_udp, root, wait_until  # noqa: F401
from veskdaq_tools import sim


def event_count(api, name):
    return api.show(name, len=True).json()["len"]


def test_record_events_and_read_registers(api, board, root):
    connect_udp(api, board)
    assert api.set_data_format().json() is None
    (root / "day1").mkdir()
    assert api.create("day1/run1").json() is None
    assert api.set_output("day1/run1").json() is None

    # Events of several sizes: small ones share a datagram, large ones span several.
    events = []
    for size in (board.min_event_size, 64, 300, 1500, 4000):
        events += board.send_events(10, size, rate=1000)
    assert wait_until(lambda: event_count(api, "day1/run1") == len(events)), event_count(
        api, "day1/run1")
    for index, sent in enumerate(events):
        response = api("GET", "/acq/event", params={"acquisition": "day1/run1", "index": index})
        assert response.status_code == 200
        assert response.headers["Content-Type"] == "application/octet-stream"
        assert response.content == sent, index
    assert api("GET", "/acq/event",
               params={"acquisition": "day1/run1", "index": len(events)}).status_code == 400

    # Register reads are stamped with fresh ids and answered under them, in command order.
    board.registers.update({5: 0x1234, 6: 0xBEEF})
    response = api("GET", "/board/raw", json={"packages": ["AD05FFFF", "ad060000"]})
    assert response.status_code == 200
    answers = response.json()["packages"]
    sent_ids = [command[2:4] for command in board.commands[-2:]]
    assert [command[:2] for command in board.commands[-2:]] == [b"\xad\x05", b"\xad\x06"]
    assert sent_ids[0] != b"\xff\xff" and sent_ids[0] != sent_ids[1]
    assert answers == [
        ("ad051234" + sent_ids[0].hex() + "cafe"),
        ("ad06beef" + sent_ids[1].hex() + "cafe"),
    ]
    assert all(answer == answer.lower() for answer in answers)
    assert struct.unpack(">H", sent_ids[0])[0] != 0

    # Answers never end up among the events.
    assert event_count(api, "day1/run1") == len(events)


def test_simulator_command_line_streams_events_behind_headers():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as receiver:
        receiver.bind(("127.0.0.1", 0))
        receiver.settimeout(5)
        port = receiver.getsockname()[1]
        args = ["--board", "127.0.0.1:0", "--receiver", f"127.0.0.1:{port}", "--events", "3",
                "--rate", "1000", "--event-size", "64"]
        assert sim.main(args) == 0
        datagrams = [receiver.recv(2048) for _ in range(3)]
    for datagram in datagrams:
        assert datagram[:4] == b"VSIM" and len(datagram) == 16 + 64
        assert datagram.endswith(bytes.fromhex("facefeed"))
        assert bytes.fromhex("facefeed")[:1] not in datagram[16:-4]
    assert [struct.unpack(">I", d[4:8])[0] for d in datagrams] == [0, 1, 2]


def test_server_stats_count_what_the_board_sent(api, board, root):
    before = api("GET", "/server/stats").json()
    assert before["received"] == {"datagrams": 0, "bytes": 0}
    assert list(before["dropped"]["bytes"]) == [
        "gap", "reset", "unterminated", "no_destination", "overload", "short_package", "oversized"]
    assert list(before["dropped"]["events"]) == [
        "no_output", "write_failed", "output_gone"]
    assert before["in_flight"]["limit"] == 1 << 30

    connect_udp(api, board)
    api.set_data_format()
    api.create("run1")
    api.set_output("run1")
    events = board.send_events(20, 300, rate=1000)
    assert wait_until(lambda: event_count(api, "run1") == len(events))

    def settled():
        stats = api("GET", "/server/stats").json()
        return stats if stats["in_flight"]["bytes"] == 0 else None

    assert wait_until(settled)
    stats = settled()
    assert stats["received"]["bytes"] == sum(len(event) for event in events)
    assert stats["events_cut"] == len(events)
    assert stats["dropped"]["stream_gaps"] == 0
    assert stats["dropped"]["datagrams_by_kernel"] == 0
    assert set(stats["dropped"]["bytes"].values()) == {0}


def test_garbage_without_a_stop_word_is_dropped_counted_and_logged(api, board, root, capfd):
    connect_udp(api, board)
    api.set_data_format()
    api.create("run1")
    api.set_output("run1")

    def stats():
        return api("GET", "/server/stats").json()

    # 100 MB without the event stop word's first byte, sent a slice at a time once the server
    # has received the one before, so that the kernel drops nothing.
    forbidden = board.event_stop_word[:1]
    garbage_size = 100_000_000
    slice_size = 1 << 20
    pattern = bytes(range(256)).replace(forbidden, b"")
    piece = (pattern * (slice_size // len(pattern) + 1))[:slice_size]
    sent = 0
    while sent < garbage_size:
        data = piece[:garbage_size - sent]
        board.send_stream(data)
        sent += len(data)
        assert wait_until(lambda: stats()["received"]["bytes"] == sent, interval=0.002), sent
    # Dropped as it arrives: once the package worker has taken what was received, the pipeline
    # holds no more than a stop word's start of it.
    assert wait_until(lambda: stats()["in_flight"]["bytes"] < len(board.event_stop_word))
    during = stats()
    assert during["dropped"]["bytes"]["oversized"] > garbage_size - (64 << 20)

    events = board.send_events(20, 300, rate=1000)
    assert wait_until(lambda: event_count(api, "run1") == len(events) - 1)
    assert wait_until(lambda: stats()["in_flight"]["bytes"] == 0)
    after = stats()
    assert after["dropped"]["datagrams_by_kernel"] == 0
    # The first event's stop word ends the garbage: that event goes with it.
    dropped = garbage_size + len(events[0])
    assert after["dropped"]["bytes"] == {
        "gap": 0, "reset": 0, "unterminated": 0, "no_destination": 0, "overload": 0,
        "short_package": 0, "oversized": dropped}
    assert after["dropped"]["events"] == dict.fromkeys(after["dropped"]["events"], 0)
    assert after["events_cut"] == len(events) - 1
    assert after["stored"] == {"events": len(events) - 1,
                               "bytes": sum(len(event) for event in events[1:])}
    assert event_count(api, "run1") == len(events) - 1
    for index, event in enumerate(events[1:]):
        response = api("GET", "/acq/event", params={"acquisition": "run1", "index": index})
        assert response.content == event, index
    logged = capfd.readouterr()
    lines = [line for line in (logged.out + logged.err).splitlines() if "bytes of board data" in line]
    assert len(lines) == 1, lines
    assert f"Dropped {dropped} bytes of board data: an event longer than the largest event size " \
           f"of {64 << 20} bytes" in lines[0]

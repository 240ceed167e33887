"""Recordings of simulated boards of real families through a live server over loopback.

The simulator regenerates every event from its seed, so each stored event is compared byte for
byte with what was sent; the events parse, and pedestal correction with the simulator's
pedestals gives back the injected signal.
"""

from __future__ import annotations

import csv
import socket
import statistics
import threading

import pytest

import veskacq
import veskdaq_rs
from api_support import Api, api, connect_udp, root, start_server, wait_until  # noqa: F401
from veskdaq_tools import demo, sim
from veskdaq_tools.demo import flush_held_event
from veskdaq_tools.sim import BoardSimulator

NOISE = 3.0
# Events sent in one go before waiting for them to be stored (2 MB), at a rate the server keeps
# up with on a small machine, so that no datagram is lost even with a small receive buffer.
BURST = 1000
RATE = 40_000.0


def stored_count(api, name):
    return api.show(name, len=True).json()["len"]


def start_recording(api, board, name):
    connect_udp(api, board)
    assert api.set_data_format(board.model, board.event_stop_word.hex(),
                               board.answer_stop_word.hex()).status_code == 200
    assert api.create(name, board.metadata()).status_code == 200
    response = api("PUT", "/acq/misc-data", data=board.pedestals_calibration(),
                   params={"acquisition": name, "type": "pedestals_calibration"})
    assert response.status_code == 200
    assert api.set_output(name).status_code == 200


def stream_in_bursts(api, board, name, count, during_burst=None, first_sequence=0):
    for first in range(first_sequence, first_sequence + count, BURST):
        burst = min(BURST, first_sequence + count - first)
        assert board.stream(burst, RATE)[0] == burst
        if during_burst:
            during_burst(first)
        flush_held_event(api, board)
        assert wait_until(lambda: stored_count(api, name) == first + burst, timeout=60), (
            stored_count(api, name), first + burst)
    assert api.set_output().status_code == 200


def read_chunk_events(path):
    """Every stored event, straight from the chunk files."""
    events = []
    chunk = 0
    while (path / f"{chunk}.idx").exists():
        data = (path / f"{chunk}.bin").read_bytes()
        index = (path / f"{chunk}.idx").read_bytes()
        for k in range(0, len(index), 8):
            offset = int.from_bytes(index[k:k + 4], "little")
            length = int.from_bytes(index[k + 4:k + 8], "little")
            events.append(data[offset:offset + length])
        chunk += 1
    return events


def corrected_rows(path, name, numbers):
    """Pedestal-corrected samples per event and channel from a CSV export."""
    out = path.parent / "csv"
    out.mkdir()
    acq = veskacq.Acquisition(str(path))
    assert veskacq.export_csv(acq, numbers, out, True) is None
    with open(out / f"{name} (chunk 0).csv", newline="") as f:
        rows = list(csv.DictReader(f))
    samples = {}
    for row in rows:
        for key, value in row.items():
            if key.startswith("data_ch") and value != "":
                samples.setdefault((int(row["evt_num"]), int(key[7:])), []).append(float(value))
    return samples


def test_hundred_thousand_kelvicv3_events_arrive_intact_parse_and_correct(api, root):
    count = 100_000
    with BoardSimulator(("127.0.0.1", 0), model="kelvicv3", seed=7, noise=NOISE) as board:
        start_recording(api, board, "run1")
        answers = []

        def read_register(first):
            # A register read in the middle of the stream: the answer goes out between events.
            if first == count // 2:
                board.registers[9] = 0xBEEF
                answers.append(api("GET", "/board/raw", json={"packages": ["AD09FFFF"]}).json())

        stream_in_bursts(api, board, "run1", count, read_register)
        assert answers[0]["packages"][0].startswith("ad09beef")

        stored = read_chunk_events(root / "run1")
        assert len(stored) == count
        mismatched = [n for n, event in enumerate(stored) if event != board.event(n)]
        assert mismatched == []
        assert [board.sequence_of(event) for event in stored[::997]] == list(range(0, count, 997))

        acq = veskacq.Acquisition(str(root / "run1"))
        assert acq.raw_event(count - 1)["rawdata"] == board.event(count - 1)
        assert sum(1 for _ in acq) == count  # iteration stops at the first unparsable event

        numbers = list(range(0, count, 500))
        samples = corrected_rows(root / "run1", "run1", numbers)
        baseline, peaks = [], []
        for evt_num, n in enumerate(numbers):
            for channel, (adc, start, amplitude, _) in enumerate(board.source.truth(n)):
                values = samples[(evt_num, channel)]
                assert len(values) == len(adc)
                baseline += values[:start]
                peaks.append(max(values) - amplitude)
        assert abs(statistics.fmean(baseline)) < 0.2
        assert 0.8 * NOISE < statistics.pstdev(baseline) < 1.2 * NOISE
        assert max(abs(p) for p in peaks) < 6 * NOISE


@pytest.mark.parametrize("model", ["tavikv3", "pelorv2", "gorvan", "peloroc_pelor",
                                   "falunv1_mokur2"])
def test_other_families_record_and_parse(api, root, model):
    count = 3000
    with BoardSimulator(("127.0.0.1", 0), model=model, seed=3) as board:
        start_recording(api, board, model)
        # A paced first burst, with register reads answered while it streams.
        paced = threading.Thread(target=board.stream, args=(BURST, 5000.0))
        paced.start()
        board.registers[1] = 0x0042
        replies = [api("GET", "/board/raw", json={"packages": ["AD01FFFF"]}).json()
                   for _ in range(3)]
        paced.join()
        flush_held_event(api, board)
        assert all(reply["packages"][0].startswith("ad010042") for reply in replies)
        assert wait_until(lambda: stored_count(api, model) == BURST, timeout=60)
        stream_in_bursts(api, board, model, count - BURST, first_sequence=BURST)
        stored = read_chunk_events(root / model)
        assert stored == [board.event(n) for n in range(count)]
        acq = veskacq.Acquisition(str(root / model))
        assert acq.params["model"] == model
        event = acq[count - 1]
        truth = board.source.truth(count - 1)
        assert [list(data) for data in event["data"]] == [list(map(float, t[0])) for t in truth]
        assert sum(1 for _ in acq) == count
        assert acq.pedestals_calibration == board.source.pedestals()


def test_datagrams_taken_one_by_one_store_the_same_events(root):  # noqa: F811
    """udp_gro=False: the reader takes single datagrams instead of coalesced runs."""
    count = 2 * BURST
    server = start_server(root, udp_gro=False)
    try:
        with Api(server) as api, BoardSimulator(("127.0.0.1", 0), model="kelvicv3", seed=5) as board:
            start_recording(api, board, "single")
            stream_in_bursts(api, board, "single", count)
            assert read_chunk_events(root / "single") == [board.event(n) for n in range(count)]
    finally:
        server.stop()


@pytest.mark.parametrize(
    "options, message",
    [
        ({"model": "tavikv3", "event_stop_word": bytes.fromhex("facefeed")}, "at most 2 bytes"),
        ({"model": "kelvicv3", "event_stop_word": bytes.fromhex("0102")}, "a byte of 0x20"),
        ({"model": "kelvicv3", "event_stop_word": bytes.fromhex("abab")}, "overlap itself"),
        ({"model": "kelvicv3", "answer_stop_word": bytes.fromhex("edfa")}, "overlap"),
        ({"model": "gorvan", "channels": 6}, "multiple of 4"),
        ({"model": "kelvicv3", "windows": 4, "windows_read": 4}, "windows - 1"),
        ({"model": "peloroc_pelor", "settings": {"chip_stop_word": 0xFFFF}}, "below 0x2000"),
        ({"model": "kelvicv4"}, "no simulated events"),
    ],
)
def test_settings_that_cannot_give_clean_events_are_refused(options, message):
    with pytest.raises(ValueError, match=message):
        BoardSimulator(("127.0.0.1", 0), **options)


def test_command_line_streams_family_events_and_writes_their_files(tmp_path):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as receiver:
        receiver.bind(("127.0.0.1", 0))
        receiver.settimeout(5)
        port = receiver.getsockname()[1]
        args = ["--board", "127.0.0.1:0", "--receiver", f"127.0.0.1:{port}", "--model", "gorvan",
                "--events", "5", "--rate", "0", "--seed", "4", "--write-files", str(tmp_path)]
        assert sim.main(args) == 0
        stream = b""
        while len(stream) < 5 * 4372:
            datagram = receiver.recv(2048)
            assert datagram[:4] == b"VSIM"
            stream += datagram[16:]
    with BoardSimulator(("127.0.0.1", 0), model="gorvan", seed=4) as board:
        assert stream == b"".join(board.event(n) for n in range(5))
        assert (tmp_path / "metadata.yml").read_text() == board.metadata()
        assert (tmp_path / "pedestals_calibration").read_bytes() == board.pedestals_calibration()


def test_demo_records_checks_and_plots(tmp_path, capsys):
    port = api_port()
    assert demo.main(["--events", "3000", "--output", str(tmp_path), "--port", str(port),
                      "--csv-events", "10"]) == 0
    out = capsys.readouterr().out
    assert "no gaps, no duplicates" in out and "result: OK" in out
    pngs = list(tmp_path.glob("*.png"))
    assert len(pngs) == 1 and pngs[0].read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert len(list((tmp_path / "csv").glob("*/*.csv"))) == 1


def api_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_demo_takes_a_port_that_only_time_wait_sockets_hold(tmp_path):
    with socket.socket() as listener:  # the last run's server, which set SO_REUSEADDR
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        port = listener.getsockname()[1]
        client = socket.create_connection(("127.0.0.1", port))
        accepted, _ = listener.accept()
    accepted.close()  # this side closes first, so its socket on `port` stays in TIME-WAIT
    assert client.recv(1) == b""
    client.close()
    with socket.socket() as plain, pytest.raises(OSError):  # what the probe used to see
        plain.bind(("127.0.0.1", port))
    assert demo._port_is_free("127.0.0.1", port)
    server = veskdaq_rs.Server(("127.0.0.1", port), str(tmp_path))  # and the server binds it
    server.start()
    server.stop()


@pytest.mark.parametrize(
    "dropped, reasons",
    [
        ({"datagrams_by_kernel": 12, "stream_gaps": 3, "bytes": {"gap": 900, "overload": 0}},
         ["12 datagrams dropped by the kernel", "3 gaps in the board's stream", "900 bytes dropped: cut short"]),
        ({"bytes": {"overload": 4096}, "events": {"write_failed": 2, "no_output": 0}},
         ["4,096 bytes dropped: refused", "2 events dropped: could not be written"]),
        ({"datagrams_by_kernel": 0, "bytes": {"gap": 0}}, ["nothing dropped by the server"]),
    ],
)
def test_a_failed_demo_says_what_was_lost_and_why(dropped, reasons):
    recording = demo.Recording(name="run", path="run", sent=10, stored=7, event_size=100,
                               server_stats={"dropped": dropped})
    check = demo.Check(stored=7, parsed=7, missing=[3, 4, 5])
    summary = demo._summary(None, recording, check, "csv", 7, "plot.png", ok=False)
    why = summary[summary.index("why"):]
    assert [line.strip() for line in why.splitlines()[1:-1]] == [
        line.strip() for line in demo.loss_reasons({"dropped": dropped})]
    for reason in reasons:
        assert reason in why
    assert summary.rstrip().endswith("result: FAILED")

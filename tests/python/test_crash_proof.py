"""The crash proof: a server in its own process records from the simulated board and is
SIGKILLed at random moments. After each kill every indexed event is byte-identical to what the
board sent, only the last moments are lost, and once a restarted server has selected the
acquisition again (cutting the crashed chunk back) and let it go, the record matches the chunks
and verify passes; the next recording continues in a new chunk."""

import json
import os
import random
import signal
import socket
import subprocess
import sys
import threading
import time

import requests
import veskacq
from veskdaq_tools.sim import BoardSimulator, format_address

from api_support import free_port, wait_until

ROUNDS = 5
RATE = 4000  # events per second: about 20 MB/s of kelvicv3 events
# The durability interval of the default policy, and what may still be in flight besides
# (the storage worker's 64 KiB write buffer, the queue, datagrams on loopback): a kill loses at
# most what the board sent during this long before it.
LOSS_WINDOW_SECONDS = 1.0 + 0.5
NAME = "crashed"


class ServerProcess:
    """veskdaq-server in a process of its own, so that it can be SIGKILLed."""

    def __init__(self, root):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.process = subprocess.Popen(
            [sys.executable, "-m", "veskdaq_tools.server_cli", "--port", str(self.port),
             "--output", str(root)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            env={**os.environ, "XDG_DATA_HOME": str(root.parent / "logs")})
        assert wait_until(self._answers, timeout=20), "the server did not start"

    def _answers(self):
        try:
            return requests.get(self.base + "/server/stats", timeout=1).ok
        except requests.ConnectionError:
            return False

    def __call__(self, method, path, **kwargs):
        response = requests.request(method, self.base + path, timeout=10, **kwargs)
        assert response.ok, (path, response.status_code, response.text)
        return response.json() if response.content else None

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(timeout=10)
        self.process.stderr.close()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        finally:
            self.process.stderr.close()


def _connect(server, board):
    receiver = ("127.0.0.1", free_port(socket.SOCK_DGRAM))
    server("PUT", "/connection/udp", params={"board": format_address(board.address),
                                             "receiver": format_address(receiver)})
    board.receiver = receiver
    server("PUT", "/server/data-format", params={
        "model": board.model, "events": board.event_stop_word.hex(),
        "answers": board.answer_stop_word.hex()})


def _stored(path, board):
    """(chunk count, sequence numbers of the indexed events in order), each event checked
    byte for byte against what the board sent."""
    acquisition = veskacq.Acquisition(path)
    numbers = []
    for index in range(len(acquisition)):
        raw = acquisition.raw_event(index)["rawdata"]
        number = board.sequence_of(raw)
        assert number is not None and raw == board.event(number), f"event {index} is corrupt"
        numbers.append(number)
    return acquisition.chunk_count, numbers


def _recording_round(server, board, rng):
    """Records until a SIGKILL at a random moment: (first sent, events sent)."""
    first = board.next_event
    sender = threading.Thread(target=board.stream, args=(10 * RATE, RATE), daemon=True)
    server("PUT", "/acq/output", params={"name": NAME})
    sender.start()
    time.sleep(rng.uniform(0.3, 1.5))
    server.kill()
    board.stop_stream()
    sender.join(timeout=10)
    assert not sender.is_alive()
    return first, board.next_event - first


PERIOD_KEYS = {"start", "end", "ended", "connection", "data_format", "chunks", "counters",
               "board_commands"}


def _check_record(path, rounds, board, stored):
    """The record's shape, and per round two periods: the recording, killed, then the short one
    that finished its chunk. verify has compared its counts with the chunks chunk by chunk; a
    killed period's were written up to a few seconds before the kill, so they may fall short."""
    record = json.loads((path / "record.json").read_text())
    assert record["format"] == 1 and set(record["server"]) >= {"version", "host"}
    periods = record["periods"]
    assert len(periods) == 2 * rounds
    for period in periods:
        assert set(period) >= PERIOD_KEYS
        assert period["data_format"]["model"] == board.model
        assert period["data_format"]["events"] == board.event_stop_word.hex()
    assert [p["ended"] for p in periods] == ["interrupted", "clean"] * rounds
    assert sum(c["events"] for p in periods for c in p["chunks"]) <= stored


def test_sigkill_loses_only_the_last_moments_and_the_restart_finishes_the_chunk(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    path = root / NAME
    rng = random.Random(int(os.environ.get("VESKDAQ_CRASH_SEED", time.time_ns())))
    with BoardSimulator(("127.0.0.1", 0), model="kelvicv3", seed=7) as board:
        server = ServerProcess(root)
        _connect(server, board)
        server("POST", "/acq", params={"name": NAME}, json={"metadata": board.metadata()})
        earlier, chunks_before = [], 0  # sequence numbers stored by the rounds before
        for round_number in range(1, ROUNDS + 1):
            first, sent = _recording_round(server, board, rng)
            chunks, numbers = _stored(path, board)
            assert numbers[:len(earlier)] == earlier, "an earlier round's events changed"
            mine = numbers[len(earlier):]
            assert mine == list(range(first, first + len(mine))), "a gap or a duplicate"
            lost = sent - len(mine)
            assert 0 <= lost <= LOSS_WINDOW_SECONDS * RATE, f"round {round_number}: {lost} lost"
            print(f"round {round_number}: {sent} events sent, {lost} lost to the kill")
            assert chunks > chunks_before, "the round did not continue in a new chunk"

            server = ServerProcess(root)  # selects the acquisition again, then lets it go
            _connect(server, board)
            server("PUT", "/acq/output", params={"name": NAME})
            server("PUT", "/acq/output")
            report = veskacq.verify(path)
            assert report.ok, [p.to_dict() for p in report.problems]
            _check_record(path, round_number, board, len(numbers))
            earlier, chunks_before = numbers, veskacq.Acquisition(path).chunk_count
        server.stop()


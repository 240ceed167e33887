"""Recording under load through a server in its own process: a steady stream is stored whole, byte
for byte; an overload burst is dropped at the entrance and counted, never stored corrupted, and
the server's memory goes back near where it started once the burst is over.

The simulated board regenerates event n from its seed, so every stored event is compared with
what was sent."""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import time
import types
from pathlib import Path

import pytest

import veskacq
from api_support import Api, connect_udp, free_port, wait_until
from veskdaq_tools.server_cli import stop_child
from veskdaq_tools.sim import BoardSimulator

MIB = 1 << 20
# The overload run's bound on buffered board data, and how far RSS may stay above its value
# before the burst once the pipeline is idle again (allocator slack, page-table and thread
# stacks, not buffered events).
SMALL_IN_FLIGHT = 16 * MIB
RSS_MARGIN = 64 * MIB


class ServerProcess:
    """`veskdaq-server` in a subprocess of its own, so that its memory can be measured alone."""

    def __init__(self, directory: Path, *options: str):
        self.output = directory / "acquisitions"
        self.log = open(directory / "server.out", "w+b")
        port = free_port()
        self.process = subprocess.Popen(
            [sys.executable, "-m", "veskdaq_tools.server_cli", "--port", str(port),
             "--output", str(self.output), "--log-level", "info", *options],
            env=dict(os.environ, XDG_DATA_HOME=str(directory)),
            cwd=directory, stdout=self.log, stderr=subprocess.STDOUT,
        )
        self.address = ("127.0.0.1", port)
        self.api = Api(types.SimpleNamespace(address=self.address))
        try:
            assert wait_until(self._answers, timeout=20), self.output_text()
        except BaseException:
            self.close()  # a server that never answered must not outlive the test
            raise

    def _answers(self):
        assert self.process.poll() is None, self.output_text()
        try:
            return self.api("GET", "/server/stats", timeout=1).status_code == 200
        except OSError:
            return False

    def output_text(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")[-4000:]

    def rss(self):
        """The process's resident set in bytes."""
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        raise AssertionError("no VmRSS")

    def stats(self):
        return self.api("GET", "/server/stats").json()

    def close(self):
        self.api.session.close()
        stop_child(self.process)
        self.log.close()


@pytest.fixture
def server_options():
    return ()


@pytest.fixture
def server(tmp_path, server_options):
    running = ServerProcess(tmp_path, *server_options)
    yield running
    running.close()
    shutil.rmtree(running.output, ignore_errors=True)  # a few hundred MB of chunk files


@pytest.fixture
def board():
    with BoardSimulator(("127.0.0.1", 0), model="kelvicv3", seed=11) as simulator:
        yield simulator


def start_recording(server, board, name):
    api = server.api
    connect_udp(api, board)
    assert api.set_data_format(board.model, board.event_stop_word.hex(),
                               board.answer_stop_word.hex()).status_code == 200
    assert api.create(name, board.metadata()).status_code == 200
    assert api.set_output(name).status_code == 200


def settled_stats(server, held=0):
    """The counters once they no longer change and at most `held` bytes are still in flight (the
    start of an event cut off by a lost datagram waits there for the data that ends it)."""
    previous = [None]

    def settled():
        stats = server.stats()
        if stats["in_flight"]["bytes"] > held or stats != previous[0]:
            previous[0] = stats
            return False
        return True

    assert wait_until(settled, timeout=20, interval=0.2), (previous[0]["in_flight"], previous[0])
    return previous[0]


def drops(stats):
    """Every drop counter of GET /server/stats, by name."""
    dropped = stats["dropped"]
    found = {f"{kind} {reason}": count for kind in ("bytes", "events")
             for reason, count in dropped[kind].items()}
    found.update({name: count for name, count in dropped.items() if not isinstance(count, dict)})
    return found


def test_a_steady_stream_is_stored_byte_for_byte(server, board):
    start_recording(server, board, "steady")
    # About 2 KiB per event: 2500 events/s is 5 MB/s, for 2 s.
    count = 5000
    assert board.stream(count, 2500.0)[0] == count
    assert wait_until(lambda: server.stats()["stored"]["events"] >= count, timeout=20), server.stats()
    stats = settled_stats(server)
    assert set(drops(stats).values()) == {0}, drops(stats)
    assert stats["stored"]["events"] == count

    acq = veskacq.Acquisition(server.output / "steady")
    assert len(acq) == count
    mismatched = [n for n in range(count) if acq.raw_event(n)["rawdata"] != board.event(n)]
    assert mismatched == []


@pytest.mark.parametrize("server_options", [("--max-bytes-in-flight", "16M")])
def test_an_overload_burst_is_dropped_counted_and_its_memory_given_back(server, board):
    start_recording(server, board, "burst")
    assert server.stats()["in_flight"]["limit"] == SMALL_IN_FLIGHT
    time.sleep(0.5)  # the service's threads and buffers in place
    before = server.rss()

    # As fast as the board can while the server is stopped, so the burst overloads it whatever
    # the machine: the socket's buffer overflows (the kernel drops), and once the server goes on
    # it finds far more queued than its bound admits at once.
    count = 200_000
    os.kill(server.process.pid, signal.SIGSTOP)
    try:
        sent = board.stream(count)[0]
    finally:
        os.kill(server.process.pid, signal.SIGCONT)
    assert sent == count
    # Losses are passed on as soon as the socket runs dry, so no partial event stays held.
    stats = settled_stats(server)
    assert drops(stats)["datagrams_by_kernel"] > 0, stats
    stored = stats["stored"]["events"]
    assert 0 < stored < count

    # Every stored event is a whole event of the sequence, in order.
    acq = veskacq.Acquisition(server.output / "burst")
    assert len(acq) == stored
    previous = -1
    for n in range(stored):
        event = acq.raw_event(n)["rawdata"]
        sequence = board.sequence_of(event)
        assert sequence is not None and previous < sequence < count, (n, sequence, previous)
        assert event == board.event(sequence), f"stored event {n} (sequence {sequence}) differs"
        previous = sequence

    # Idle again: the memory the burst took is given back.
    after = [server.rss()]
    given_back = wait_until(lambda: after.append(server.rss()) or after[-1] - before < RSS_MARGIN,
                            timeout=10, interval=0.25)
    print(f"server RSS before the burst {before / MIB:.1f} MiB, right after it "
          f"{after[0] / MIB:.1f} MiB, at the end of the wait {after[-1] / MIB:.1f} MiB; "
          f"drops {drops(stats)}; stored {stored} of {count}")
    assert given_back, (f"RSS {after[-1] / MIB:.1f} MiB stays more than {RSS_MARGIN // MIB} MiB "
                        f"above its {before / MIB:.1f} MiB before the burst")

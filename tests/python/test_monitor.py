"""Live monitoring with the simulated board: the latest sampled event is exactly one the board
sent, and the server's peak amplitude histograms follow the distribution the board draws its
pulse heights from."""

from __future__ import annotations

import time

import numpy as np
import pytest

import veskacq
import veskdaq_rs
from api_support import Api, error_of, free_port, root, wait_until  # noqa: F401
from test_simulated_board import start_recording, stored_count
from veskdaq_tools import server_cli
from veskdaq_tools.sim import BoardSimulator

# chi2.ppf(0.9999, dof): a correct histogram fails one run in ten thousand.
CHI2_9999 = {48: 95.38}


@pytest.fixture
def monitored(root):
    """A server sampling up to 1000 events a second, so that a test gathers many quickly."""
    server = veskdaq_rs.Server(("127.0.0.1", free_port()), str(root), monitor_rate=1000)
    server.start()
    with Api(server) as client:
        yield client
    server.stop()


def latest_event(api):
    response = api("GET", "/monitor/event")
    assert response.status_code == 200, response.text
    return response.json()


def expected_lists(board, sequence, labels_ring):
    """The pedestal-corrected samples and window labels of simulator event `sequence`, from the
    simulator's own truth and pedestal table (float32 subtraction, as the reader does)."""
    pedestals = board.source.pedestals()
    samples = len(pedestals[0][0])
    data, labels = [], []
    for channel, (adc, _, _, first_window) in enumerate(board.source.truth(sequence)):
        windows = len(adc) // samples
        channel_labels = [(first_window + slot) % labels_ring for slot in range(windows)]
        table = np.array([pedestals[channel][w] for w in channel_labels], dtype=np.float32)
        data.append(np.asarray(adc, dtype=np.float32) - table.reshape(-1))
        labels.append(channel_labels)
    return data, labels


def check_is_sent_event(api, root, board, name, latest):
    """The latest event is stored at its number in `name`, holds a simulator event byte for
    byte, and its lists are that event's, parsed and pedestal-corrected."""
    number = latest["event"]
    assert latest["pedestal_corrected"] is True
    assert wait_until(lambda: stored_count(api, name) > number, timeout=30)
    acq = veskacq.Acquisition(str(root / name))
    raw = acq.raw_event(number)["rawdata"]
    sequence = board.sequence_of(raw)
    assert raw == board.event(sequence)
    data, labels = expected_lists(board, sequence, acq.params["windows"])
    assert len(latest["data"]) == len(data)
    for channel, samples in enumerate(data):
        assert np.array_equal(np.asarray(latest["data"][channel], dtype=np.float32), samples)
    assert latest["window_labels"] == labels
    assert latest["time"] == [list(map(int, t)) for t in acq[number]["time"]]


def test_latest_event_is_an_event_the_board_sent_numbered_in_its_output(monitored, root):
    api = monitored
    assert error_of(api("GET", "/monitor/event")) == (404, 15, "no event has been sampled yet")
    with BoardSimulator(("127.0.0.1", 0), model="kelvicv3", seed=11) as board:
        start_recording(api, board, "first")
        before = time.time()
        assert board.stream(400, 4000.0)[0] == 400
        assert wait_until(lambda: stored_count(api, "first") == 400, timeout=30)
        latest = latest_event(api)
        assert before <= latest["cut_at"] <= time.time()
        check_is_sent_event(api, root, board, "first", latest)

        # A second output: its events are numbered from its own start, though the package
        # worker counts on from the first.
        assert api.create("second", board.metadata()).status_code == 200
        assert api("PUT", "/acq/misc-data", data=board.pedestals_calibration(),
                   params={"acquisition": "second", "type": "pedestals_calibration"}
                   ).status_code == 200
        assert api.set_output("second").status_code == 200
        assert board.stream(300, 4000.0)[0] == 300
        assert wait_until(lambda: stored_count(api, "second") == 300, timeout=30)
        assert wait_until(lambda: latest_event(api)["cut_at"] > latest["cut_at"], timeout=10)
        check_is_sent_event(api, root, board, "second", latest_event(api))

        # Once the output is cleared the event is in none: it stays, without a number, and so do
        # the histograms of the output it came from.
        counted = api("GET", "/monitor/histograms").json()["events"]
        assert api.set_output().status_code == 200
        assert latest_event(api)["event"] is None
        assert api("GET", "/monitor/histograms").json()["events"] == counted > 0


def test_amplitude_histograms_follow_the_boards_pulse_heights(monitored):
    """The board draws each channel's pulse height uniformly from [low, high]; the peak of the
    corrected samples is that height plus a few counts of noise. Binned over [low, high], the
    counts must fit a flat distribution: a chi-square test over all channels at once."""
    api = monitored
    low, high, bins = 300.0, 1300.0, 13
    with BoardSimulator(("127.0.0.1", 0), model="kelvicv3", seed=5, pool_size=8192,
                        amplitudes=(low, high)) as board:
        start_recording(api, board, "run")
        assert api("PUT", "/monitor/histograms/reset").status_code == 200
        query = {"amplitude_bins": bins, "amplitude_min": low, "amplitude_max": high}
        # Paced so that sampling (at most 1000 a second) sees a good share of the events.
        for _ in range(4):
            assert board.stream(2000, 2000.0)[0] == 2000
        histograms = api("GET", "/monitor/histograms", params=query).json()

    assert list(histograms) == ["events", "since", "channels"]
    assert histograms["events"] >= 500
    channels = histograms["channels"]
    assert [c["channel"] for c in channels] == [0, 1, 2, 3]
    chi2 = 0.0
    for channel in channels:
        amplitude = channel["amplitude"]
        assert amplitude["edges"] == pytest.approx(np.linspace(low, high, bins + 1).tolist())
        counts = np.asarray(amplitude["counts"], dtype=float)
        # Only peaks pushed past the range's ends by noise may fall outside it.
        assert histograms["events"] - 20 <= counts.sum() <= histograms["events"]
        expected = counts.sum() / bins
        chi2 += float(((counts - expected) ** 2 / expected).sum())
        # The peak sits 4 samples after the pulse start, as the reader's time axis gives it.
        assert sum(channel["peak_time"]["counts"]) == histograms["events"]
    assert chi2 < CHI2_9999[len(channels) * (bins - 1)], chi2

    reset = api("PUT", "/monitor/histograms/reset").json()
    after = api("GET", "/monitor/histograms").json()
    assert (after["events"], after["since"]) == (0, reset["since"])


def test_monitoring_off_samples_nothing_and_the_options_are_checked(root):
    server = veskdaq_rs.Server(("127.0.0.1", free_port()), str(root), monitor=False)
    server.start()
    try:
        with Api(server) as api:
            for method, path in [("GET", "/monitor/event"), ("GET", "/monitor/histograms"),
                                 ("PUT", "/monitor/histograms/reset")]:
                assert error_of(api(method, path)) == (404, 14, "live monitoring is turned off")
    finally:
        server.stop()
    for rate in (0, -1, 1001, float("nan")):
        with pytest.raises(ValueError, match="monitor_rate"):
            veskdaq_rs.Server(("127.0.0.1", 0), str(root), monitor_rate=rate)
    args = server_cli._parse_args(["--no-monitor", "--monitor-rate", "2.5"])
    assert (args.monitor, args.monitor_rate) == (False, 2.5)
    assert server_cli._parse_args([]).monitor is True
    with pytest.raises(SystemExit):
        server_cli._parse_args(["--monitor-rate", "0"])

"""veskacq.dask on a real distributed cluster: two worker processes read two acquisitions of
several chunks, one task per chunk, and agree with reading them in this process."""

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

import veskacq  # noqa: E402
import veskacq.dask  # noqa: E402
from reader_acquisitions import tavikv3_event, tavikv3_params, write_acquisition  # noqa: E402

TIMEOUT = 60  # seconds for any one step on the cluster; a failure, not a hang


def event(number):
    """4 channels x 2 windows x 4 samples, values that differ per event."""
    return tavikv3_event(
        [(c, w, [(number * 7 + c * 5 + w + n) % 4096 for n in range(4)]) for w in (10, 11) for c in range(4)]
    )


PEDESTALS = [[[float(c + w % 3) for _ in range(4)] for w in range(512)] for c in range(4)]


@pytest.fixture(scope="module")
def acquisitions(tmp_path_factory):
    root = tmp_path_factory.mktemp("runs")
    paths = []
    for k, sizes in enumerate([(5, 3, 4), (2, 6)]):
        numbers = iter(range(100 * k, 100 * k + sum(sizes)))
        chunks = [[event(next(numbers)) for _ in range(size)] for size in sizes]
        chunks[0][1] = b"\x00\x01\x02"  # cannot be parsed
        paths.append(write_acquisition(root / f"run{k}", tavikv3_params(), chunks,
                                       misc={"pedestals_calibration": PEDESTALS}))  # fmt: skip
    return paths


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None, timeout=TIMEOUT
    )
    with cluster, distributed.Client(cluster, timeout=TIMEOUT) as client:
        client.wait_for_workers(2, timeout=TIMEOUT)
        yield client


def loop_mean(paths):
    """The mean corrected waveform per channel, reading every acquisition in this process."""
    total, count = 0, 0
    for path in paths:
        batch = veskacq.Acquisition(path).read_arrays(pedestals=True)
        total = total + batch.data.astype(np.float64).sum(axis=0)
        count += len(batch)
    return total / count


def test_mean_waveform_on_a_cluster_matches_the_loop(client, acquisitions):
    arrays = veskacq.dask.read_arrays(acquisitions, pedestals=True, shape=(4, 8, 2))
    assert arrays.data.shape[1:] == (4, 8)
    mean = arrays.data.astype(np.float64).mean(axis=0)
    with distributed.get_task_stream(client) as stream:
        result = client.compute(mean).result(timeout=TIMEOUT)
        skipped = client.compute(arrays.skipped).result(timeout=TIMEOUT)
    np.testing.assert_allclose(result, loop_mean(acquisitions))
    reads = [t for t in stream.data if str(t["key"]).startswith("veskacq-read-")]
    assert len(reads) == len(veskacq.dask.chunks(acquisitions)) == 5
    assert {t["worker"] for t in reads} <= set(client.scheduler_info()["workers"])
    assert skipped == [(0, 1, "parse", "unexpected length of data"), (1, 1, "parse", "unexpected length of data")]

    events = [future.result(timeout=TIMEOUT) for future in client.compute([arrays.acquisition, arrays.events])]
    expected = [(k, int(e)) for k, p in enumerate(acquisitions) for e in veskacq.Acquisition(p).read_arrays().events]
    assert list(zip(events[0].tolist(), events[1].tolist())) == expected


def test_summary_frame_has_one_partition_per_chunk(client, acquisitions):
    frame = veskacq.dask.summary(acquisitions)
    assert frame.npartitions == 5
    summary = client.compute(frame).result(timeout=TIMEOUT)
    parsed = summary[summary.channel >= 0]
    assert len(parsed) == 4 * (12 + 8 - 2)
    row = parsed[(parsed.acquisition == 1) & (parsed.event == 3) & (parsed.channel == 2)].iloc[0]
    data = veskacq.Acquisition(acquisitions[1]).parsed_event(3)["data"][2]
    assert (row["mean"], row["min"], row["max"], row["chunk"]) == (np.float32(np.mean(data)), min(data), max(data), 1)
    failed = summary[summary.channel < 0]
    assert failed[["acquisition", "event", "skipped"]].values.tolist() == [
        [0, 1, "parse: unexpected length of data"],
        [1, 1, "parse: unexpected length of data"],
    ]


def test_nothing_is_read_before_compute(tmp_path):
    """The collection is built from file sizes: events written after it are what it reads."""
    path = write_acquisition(tmp_path / "later", tavikv3_params(), [[event(0)] * 3, [event(1)] * 2])
    arrays = veskacq.dask.read_arrays(path)
    write_acquisition(tmp_path / "source", tavikv3_params(), [[event(5)] * 3, [event(6)] * 2])
    for name in ("0.bin", "1.bin"):
        (path / name).write_bytes((tmp_path / "source" / name).read_bytes())
    data = arrays.data.compute(scheduler="synchronous")
    assert data.tolist() == veskacq.Acquisition(tmp_path / "source").read_arrays().data.tolist()


@pytest.mark.parametrize(
    "metadata, error, message",
    [
        (None, veskacq.ParsingError, "Failed to parse event: unexpected length of data"),
        # Chained from the loader's own YAML error, which has to travel too.
        ("a: &a [1, &b [2, *a]]\n", veskacq.MetadataError, "Could not process metadata: failed to serialized"),
    ],
)
def test_an_exception_raised_on_a_worker_reaches_the_client_as_itself(client, acquisitions, tmp_path, metadata,
                                                                     error, message):
    path = acquisitions[0]
    if metadata is not None:
        path = tmp_path / "hostile"
        path.mkdir()
        (path / "metadata.yml").write_text(metadata)

    def parse(path, index):  # sent by value: the workers need not import this module
        return veskacq.Acquisition(path).parsed_event(index)

    future = client.submit(parse, str(path), 1)
    with pytest.raises(error) as raised:
        future.result(timeout=TIMEOUT)
    assert type(raised.value) is error and str(raised.value) == message


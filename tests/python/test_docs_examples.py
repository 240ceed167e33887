"""Every fenced Python and shell example of README.md and docs/*.md runs as written, against a
short demo recording (and a live server, with a simulated board where the block's marker asks
for one); a failing example fails its test. The conventions are explained in
docs/development.md ("The examples in the documentation")."""

from __future__ import annotations

import importlib.util
import os
import re
import signal
import socket
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest
from api_support import Api, connect_udp, free_port, start_server
from veskdaq_tools.demo_boards import ServerProcess
from veskdaq_tools.sim import BoardSimulator

ROOT = Path(__file__).resolve().parents[2]
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
RUNNERS = {"python": "python", "sh": "shell", "bash": "shell"}
FENCE = re.compile(r"^```(\S*)\s*$")
MARKER = re.compile(r"^<!--\s*example:\s*(\w+)\s*(\((.*)\))?\s*-->$")
OPTIONS = {"skip", "server", "board", "servers"}
ADDRESS = re.compile(r"127\.0\.0\.1(:|\", )(\d+)")  # 127.0.0.1:8080 or ("127.0.0.1", 8080)
SERVER_PORT = "8080"
# The ports of the servers of a block marked `servers`: one run over several servers.
RUN_SERVER_PORTS = ("8081", "8082", "8083")
TIME_LIMIT = 120.0
DEMO_EVENTS = 2000
BIN = Path(sys.executable).parent

# What an example needs beyond the base install, by what it imports or calls.
EXTRAS = [
    (re.compile(r"^\s*(import|from)\s+numpy\b|\.read_arrays\(", re.M), ["numpy"]),
    (re.compile(r"^\s*(import|from)\s+pyarrow\b|export_parquet\(", re.M), ["numpy", "pyarrow"]),
    (re.compile(r"^\s*(import|from)\s+pandas\b", re.M), ["pandas"]),
    (re.compile(r"^\s*(import|from)\s+(dask\b|veskacq\.dask\b)|veskacq\.dask\b", re.M),
     ["numpy", "pyarrow", "pandas", "dask", "distributed"]),
]


@dataclass
class Example:
    document: Path
    line: int  # of the opening fence, counted from 1
    language: str
    code: str
    option: str | None  # the marker's option, if the block has one
    marker_error: str | None = None

    @property
    def name(self) -> str:
        return f"{self.document.relative_to(ROOT)}:{self.line}"


def read_marker(line: str) -> tuple[str | None, str | None]:
    """(option, error) of the comment before a fence: (None, None) when it is no marker."""
    if not line.startswith("<!--") or "example:" not in line:
        return None, None
    match = MARKER.match(line)
    if not match or match.group(1) not in OPTIONS:
        return None, f"unknown example marker {line!r}: one of {sorted(OPTIONS)}"
    if match.group(1) == "skip" and not (match.group(3) or "").strip():
        return None, "a skipped example says why: <!-- example: skip (why) -->"
    return match.group(1), None


def examples_of(document: Path) -> list[Example]:
    lines = document.read_text(encoding="utf-8").splitlines()
    found = []
    i = 0
    while i < len(lines):
        fence = FENCE.match(lines[i])
        if not fence:
            if read_marker(lines[i].strip()) != (None, None) and not (
                    i + 1 < len(lines) and FENCE.match(lines[i + 1])):
                found.append(Example(document, i + 1, "marker", "", None,
                                     "an example marker stands right before a block's fence"))
            i += 1
            continue
        end = next((j for j in range(i + 1, len(lines)) if lines[j].strip() == "```"), len(lines))
        option, error = read_marker(lines[i - 1].strip()) if i else (None, None)
        if error or fence.group(1) in RUNNERS:
            found.append(Example(document, i + 1, fence.group(1),
                                 "\n".join(lines[i + 1:end]) + "\n", option, error))
        i = end + 1
    return found


EXAMPLES = [example for document in DOCUMENTS for example in examples_of(document)]


def test_the_documents_have_examples_and_their_markers_are_known():
    assert len(EXAMPLES) >= 10
    problems = [f"{e.name}: {e.marker_error}" for e in EXAMPLES if e.marker_error]
    assert not problems, "\n".join(problems)
    skipped = [e for e in EXAMPLES if e.option == "skip"]
    assert len(skipped) * 2 < len(EXAMPLES), "keep the examples that do not run few"


def missing_modules(code: str) -> list[str]:
    needed = {module for pattern, modules in EXTRAS if pattern.search(code) for module in modules}
    return sorted(m for m in needed if importlib.util.find_spec(m) is None)


@pytest.fixture(scope="session")
def demo_output(tmp_path_factory):
    """A short recording of the demo, as `bash scripts/demo.sh` leaves it in demo-output/."""
    absent = [m for m in ("requests", "matplotlib") if importlib.util.find_spec(m) is None]
    if absent:
        pytest.skip(f"the demo recording needs {', '.join(absent)} (the demo extra)")
    folder = tmp_path_factory.mktemp("docs") / "demo-output"
    log = folder.parent / "demo.log"
    with open(log, "w") as output:
        result = subprocess.run(
            [str(BIN / "veskdaq-demo"), "--events", str(DEMO_EVENTS), "--port", str(free_port()),
             "--output", str(folder)],
            stdout=output, stderr=subprocess.STDOUT, timeout=TIME_LIMIT)
    assert result.returncode == 0, log.read_text()[-3000:]
    assert len(list((folder / "acquisitions").iterdir())) == 1
    return folder


@pytest.fixture
def service(request, tmp_path):
    """The server and board the example's marker asks for; the address of the server."""
    option = request.param
    if option == "servers":
        yield from several_servers(tmp_path)
        return
    if option not in ("server", "board"):
        yield None
        return
    output = tmp_path / "acquisitions"
    output.mkdir()
    server = start_server(output)
    api = Api(server)
    try:
        if option == "board":
            with BoardSimulator(("127.0.0.1", 0)) as board:
                connect_udp(api, board)
                assert api.set_data_format().status_code == 200
                yield server.address
        else:
            yield server.address
    finally:
        api.session.close()
        server.stop()


def several_servers(tmp_path):
    """Fresh servers for a run over several, each a veskdaq-server process (a process's
    counters cover all of its servers): the ports each of RUN_SERVER_PORTS becomes."""
    servers = []
    try:
        for i in range(len(RUN_SERVER_PORTS)):
            servers.append(ServerProcess(str(tmp_path / "servers" / f"server{i}")))
        yield {port: server.port for port, server in zip(RUN_SERVER_PORTS, servers)}
    finally:
        for server in servers:
            server.stop()


def with_free_ports(code: str, server_address) -> str:
    """The example with each 127.0.0.1:PORT replaced by a free port, the same one for every
    mention; 8080 becomes the server's port (or, for several servers, each of theirs)."""
    ports = {}
    if isinstance(server_address, dict):
        ports.update({port: str(actual) for port, actual in server_address.items()})
    elif server_address is not None:
        ports[SERVER_PORT] = str(server_address[1])

    def replace(match):
        separator, port = match.groups()
        if port not in ports:
            kind = socket.SOCK_STREAM if port in (SERVER_PORT, *RUN_SERVER_PORTS) else \
                socket.SOCK_DGRAM
            ports[port] = str(free_port(kind))
        return f"127.0.0.1{separator}{ports[port]}"

    return ADDRESS.sub(replace, code)


def run(command, folder: Path) -> tuple[int, str]:
    """Runs the example in its own process group, which is stopped at its end with whatever it
    left running in the background; (exit status, output)."""
    log = folder / "output.log"
    environment = {**os.environ, "PATH": f"{BIN}{os.pathsep}{os.environ.get('PATH', '')}"}
    with open(log, "w") as output:
        process = subprocess.Popen(command, cwd=folder, stdout=output, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, env=environment,
                                   start_new_session=True)
        try:
            status = process.wait(timeout=TIME_LIMIT)
        except subprocess.TimeoutExpired:
            status = f"still running after {TIME_LIMIT:.0f} s"
        finally:
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            process.wait()
    return status, log.read_text(errors="replace")


@pytest.mark.parametrize(
    "example, service",
    [pytest.param(e, e.option, id=e.name) for e in EXAMPLES if not e.marker_error],
    indirect=["service"],
)
def test_example_runs_as_written(example, service, demo_output, tmp_path):
    if example.option == "skip":
        pytest.skip("marked as not run")
    missing = missing_modules(example.code)
    if missing:
        pytest.skip(f"needs {', '.join(missing)} (an optional extra)")
    folder = tmp_path / "example"
    folder.mkdir()
    (folder / "demo-output").symlink_to(demo_output, target_is_directory=True)
    code = with_free_ports(example.code, service)
    if RUNNERS[example.language] == "python":
        (folder / "example.py").write_text(code)
        command = [sys.executable, "-W", "error:::__main__", "example.py"]
    else:
        (folder / "example.sh").write_text(code)
        command = ["bash", "-euo", "pipefail", "example.sh"]
    status, output = run(command, folder)
    assert status == 0, f"{example.name} failed ({status}):\n{code}\n--- output:\n{output[-4000:]}"

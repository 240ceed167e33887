"""Tokens with roles against the real server: every route of the API document answers each role
as the document says, an open address off loopback is refused, board commands are audited with
the token's name, `veskdaq-token` keeps no secret, and no secret leaks into a log line, an answer
or the process listing of `veskdaq-server`."""

from __future__ import annotations

import json
import os
import re
import stat
import subprocess
import sys
from pathlib import Path

import pytest
import requests

import veskacq
import veskdaq_rs
from api_support import Api, free_port, root, start_server, wait_until  # noqa: F401
from test_simulated_board import start_recording
from veskdaq_tools import token_cli
from veskdaq_tools.demo import flush_held_event
from veskdaq_tools.server_cli import stop_child
from veskdaq_tools.sim import BoardSimulator

ROLES = ("read", "operate", "admin")
# Cheap hashes keep the tests quick; the tool's default is checked on its own below.
TEST_ITERATIONS = 10_000


@pytest.fixture
def tokens(tmp_path):
    """A token file with a token of each role: (path, {role: secret})."""
    path = tmp_path / "tokens"
    secrets = {role: token_cli.add_token(str(path), f"{role}-token", role, TEST_ITERATIONS)
               for role in ROLES}
    return path, secrets


@pytest.fixture
def protected(root, tokens):  # noqa: F811
    server = start_server(root, token_file=str(tokens[0]))
    yield server, tokens[1]
    server.stop()


def operations(document):
    """(method, path, role) of every operation, PUT /server/shutdown last."""
    found = [(method.upper(), path, operation["x-required-role"])
             for path, methods in document["paths"].items()
             for method, operation in methods.items()]
    return sorted(found, key=lambda o: o[1] == "/server/shutdown")


def test_every_operation_answers_each_role_as_the_document_says(protected):
    server, secrets = protected
    clients = {None: Api(server), **{role: Api(server, secret) for role, secret in secrets.items()}}
    document = clients[None]("GET", "/openapi.json").json()
    scheme = document["components"]["securitySchemes"]["bearer"]
    assert (scheme["type"], scheme["scheme"]) == ("http", "bearer")
    for method, path, needed in operations(document):
        for held, client in clients.items():
            response = client(method, path)
            what = f"{method} {path} as {held}"
            if held is None:
                assert response.status_code == 401, what
                assert response.headers["WWW-Authenticate"] == 'Bearer realm="veskdaq"'
                assert response.json() == {"error_id": 14, "message": "missing or unknown token"}
            elif ROLES.index(held) < ROLES.index(needed):
                assert response.status_code == 403, what
                assert response.json()["error_id"] == 15
            else:
                assert response.status_code not in (401, 403), what
    for client in clients.values():
        client.session.close()


def test_the_pages_load_without_a_token_and_the_server_stops_itself(root, tokens):  # noqa: F811
    server = start_server(root, token_file=str(tokens[0]))
    base = Api(server).base
    for page in ("/", "/api/", "/openapi.json"):
        assert requests.get(base + page, timeout=10).status_code == 200, page
    # stop() shuts the workers down with the server's own token, which no file holds.
    server.stop()
    assert not server.is_running()


def test_an_open_address_off_loopback_is_refused_and_says_what_to_do(root):  # noqa: F811
    # Refused before anything is bound: no socket is opened off loopback.
    server = veskdaq_rs.Server(("0.0.0.0", free_port()), str(root))
    with pytest.raises(PermissionError) as refused:
        server.start()
    message = str(refused.value)
    assert "without tokens" in message
    assert "veskdaq-token add --file FILE --name NAME --role admin" in message
    assert "--no-auth" in message and "no_auth=True" in message
    assert not server.is_running()

    result = subprocess.run(
        [sys.executable, "-m", "veskdaq_tools.server_cli", "--host", "::", "--port",
         str(free_port()), "--output", str(root)],
        capture_output=True, text=True, timeout=60,
        env={**os.environ, "XDG_DATA_HOME": str(root.parent / "xdg")})
    assert result.returncode == 1
    assert "refusing to serve [::]:" in result.stderr and "veskdaq-token add" in result.stderr


def test_no_auth_warns_at_every_start(root):  # noqa: F811
    port = free_port()
    process = subprocess.Popen(
        [sys.executable, "-m", "veskdaq_tools.server_cli", "--port", str(port), "--output",
         str(root), "--no-auth"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        env={**os.environ, "XDG_DATA_HOME": str(root.parent / "xdg"), "NO_COLOR": "1"})
    try:
        lines = []
        while not any("serving on" in line for line in lines):
            line = process.stdout.readline()
            assert line, "".join(lines)
            lines.append(line)
    finally:
        stop_child(process)
        lines.append(process.stdout.read())
        process.stdout.close()
    assert "without tokens (no-auth): every client that reaches it may do everything" in "".join(
        lines)


def test_a_faulty_token_file_stops_the_start_with_its_line(root, tmp_path):  # noqa: F811
    path = tmp_path / "tokens"
    path.write_text("shifter read not-a-hash\n")
    server = veskdaq_rs.Server(("127.0.0.1", free_port()), str(root), token_file=str(path))
    with pytest.raises(OSError, match=r"token file .*tokens: line 1: the hash is not of the form"):
        server.start()


def test_board_commands_are_audited_with_the_tokens_name(protected, root):  # noqa: F811
    server, secrets = protected
    admin = Api(server, secrets["admin"])
    with BoardSimulator(("127.0.0.1", 0), model="kelvicv3", seed=5) as board:
        start_recording(admin, board, "run")
        assert board.stream(10, 20_000.0)[0] == 10
        assert admin("PUT", "/board/raw", json={"packages": ["AE07BEEF"]}).status_code == 200
        assert admin("GET", "/board/raw", params={"packages": ["AD05FFFF"]}).status_code == 200
        flush_held_event(admin, board)
        assert admin.set_output().status_code == 200
    admin.session.close()
    [period] = veskacq.Acquisition(str(root / "run")).record["periods"]
    commands = [(c["kind"], c["token"], c["packages"]) for c in period["board_commands"]]
    assert ("write", "admin-token", ["AE07BEEF"]) in commands
    assert ("read", "admin-token", ["AD05FFFF"]) in commands


def test_veskdaq_token_keeps_hashes_in_a_private_file(tmp_path):
    path = tmp_path / "tokens"
    tool = [sys.executable, "-m", "veskdaq_tools.token_cli"]
    added = subprocess.run(tool + ["add", "--file", str(path), "--name", "shifter", "--role",
                                   "read"], capture_output=True, text=True, timeout=60)
    assert added.returncode == 0, added.stderr
    secret = added.stdout.strip()
    assert len(secret) >= 40 and "shown only this once" in added.stderr
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    text = path.read_text()
    assert secret not in text
    assert re.fullmatch(r"shifter read pbkdf2-sha256\$600000\$[0-9a-f]{32}\$[0-9a-f]{64}\n", text)

    again = subprocess.run(tool + ["add", "--file", str(path), "--name", "shifter", "--role",
                                   "admin"], capture_output=True, text=True, timeout=60)
    assert again.returncode == 1 and "has a token named shifter already" in again.stderr
    token_cli.add_token(str(path), "coordinator", "admin", TEST_ITERATIONS)
    listed = subprocess.run(tool + ["list", "--file", str(path)], capture_output=True, text=True,
                            timeout=60)
    assert listed.stdout == "shifter read\ncoordinator admin\n"
    assert token_cli.main(["remove", "--file", str(path), "--name", "shifter"]) == 0
    assert [line.split()[0] for line in path.read_text().splitlines()] == ["coordinator"]
    assert stat.S_IMODE(path.stat().st_mode) == 0o600


def test_no_secret_leaks_into_logs_answers_or_the_process_listing(tmp_path):
    token_file = tmp_path / "tokens"
    secret_files = {role: tmp_path / f"{role}.secret" for role in ROLES}
    for role, secret_file in secret_files.items():
        assert token_cli.main(["add", "--file", str(token_file), "--name", f"{role}-token",
                               "--role", role, "--secret-file", str(secret_file)]) == 0
    secrets = [f.read_text().strip() for f in secret_files.values()]
    wrong = "wrong-" + secrets[0][6:]
    port = free_port()
    xdg = tmp_path / "xdg"
    process = subprocess.Popen(
        [sys.executable, "-m", "veskdaq_tools.server_cli", "--port", str(port), "--output",
         str(tmp_path / "acquisitions"), "--token-file", str(token_file), "--log-level", "debug"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        env={**os.environ, "XDG_DATA_HOME": str(xdg), "NO_COLOR": "1"})
    answers = []
    try:
        base = f"http://127.0.0.1:{port}"

        def up():
            try:
                return requests.get(base + "/openapi.json", timeout=1).ok
            except requests.ConnectionError:
                return False

        assert wait_until(up, timeout=30), "the server did not start"
        cmdline = Path(f"/proc/{process.pid}/cmdline").read_bytes().decode()
        admin = {"Authorization": f"Bearer {secrets[2]}"}
        for secret in secrets + [wrong]:
            headers = {"Authorization": f"Bearer {secret}"}
            for method, path in (("GET", "/server/debug-info"), ("GET", "/acq/list"),
                                 ("PUT", "/board/raw"), ("GET", "/board/raw"),
                                 ("POST", "/acq?name=x"), ("GET", "/openapi.json")):
                answers.append(requests.request(method, base + path, headers=headers,
                                                json={"packages": ["AE07BEEF"]}, timeout=30))
        answers.append(requests.put(base + "/server/shutdown", headers=admin, timeout=30))
    finally:
        still_running = process.poll() is None
        stop_child(process)
        console = process.stdout.read()
        process.stdout.close()
    assert still_running
    logs = "".join(p.read_text(errors="replace") for p in xdg.rglob("*") if p.is_file())
    assert "unknown token" in console + logs  # the wrong secret was noticed, and said so
    assert "board write by token admin-token from 127.0.0.1:" in console
    shown = [console, logs, cmdline] + [
        a.text + json.dumps(dict(a.headers)) for a in answers]
    for secret in secrets + [wrong]:
        for text in shown:
            assert secret not in text

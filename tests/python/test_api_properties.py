"""Property-based testing of the API against its own document: a bounded schemathesis run
against a live server. No answer contradicts the document (status codes, so no 5xx the
document does not list; content types, response schemas, rejection of invalid input, 405 for
other methods).

Left out: PUT /server/shutdown (it stops the workers the other operations need); the check
that flags every 5xx, documented or not (a serial port the run opened may refuse a baud rate
of 0: the documented 500); and the check that every schema-valid request is accepted, since
the API answers 400 by design for well-formed requests that name things that do not exist (an
acquisition, a misc-data kind, a socket address) and for one D2XX timeout without the other.
The server has a token file, as the document's bearer scheme says, and the run sends an admin
token: schemathesis also checks that requests without one are refused with 401. Its check with
made-up tokens is left out: the server slows repeated guesses from one address down past the
run's time limit, and test_access.py covers those answers."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

from api_support import Api, root, start_server  # noqa: F401
from veskdaq_tools import token_cli

SECONDS = int(os.environ.get("VESK_SCHEMATHESIS_SECONDS", "60"))


def test_api_keeps_to_its_document_under_generated_requests(root, tmp_path):  # noqa: F811
    tokens = tmp_path / "tokens"
    secret = token_cli.add_token(str(tokens), "properties", "admin", 10_000)
    server = start_server(root, token_file=str(tokens))
    try:
        run = run_schemathesis(Api(server).base, secret, tmp_path)
    finally:
        server.stop()
    assert run.returncode == 0, run.stdout[-20000:] + run.stderr[-5000:]


def run_schemathesis(base, secret, folder):
    schemathesis = Path(sys.executable).with_name("schemathesis")
    return subprocess.run(
        [str(schemathesis), "run", base + "/openapi.json",
         "--header", f"Authorization: Bearer {secret}",
         "--checks", "all",
         "--exclude-checks", "positive_data_acceptance,not_a_server_error,ignored_auth",
         "--exclude-operation-id", "shutdown",
         "--max-time", str(SECONDS), "--workers", "2", "--seed", "1"],
        capture_output=True, text=True, timeout=SECONDS + 120, cwd=folder,  # its cache
    )

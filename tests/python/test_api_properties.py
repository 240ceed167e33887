"""Property-based testing of the API against its own document: a bounded schemathesis run
against a live server. No answer contradicts the document (status codes, so no 5xx the
document does not list; content types, response schemas, rejection of invalid input, 405 for
other methods).

Left out: PUT /server/shutdown (it stops the workers the other operations need); the check
that flags every 5xx, documented or not (a serial port the run opened may refuse a baud rate
of 0: the documented 500); and the check that every schema-valid request is accepted, since
the API answers 400 by design for well-formed requests that name things that do not exist (an
acquisition, a misc-data kind, a socket address) and for one D2XX timeout without the other."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

from api_support import Api, api, root, start_server  # noqa: F401

SECONDS = int(os.environ.get("VESK_SCHEMATHESIS_SECONDS", "60"))


def test_api_keeps_to_its_document_under_generated_requests(api, tmp_path):
    schemathesis = Path(sys.executable).with_name("schemathesis")
    run = subprocess.run(
        [str(schemathesis), "run", api.base + "/openapi.json",
         "--checks", "all",
         "--exclude-checks", "positive_data_acceptance,not_a_server_error",
         "--exclude-operation-id", "shutdown",
         "--max-time", str(SECONDS), "--workers", "2", "--seed", "1"],
        capture_output=True, text=True, timeout=SECONDS + 120, cwd=tmp_path,  # its cache
    )
    assert run.returncode == 0, run.stdout[-20000:] + run.stderr[-5000:]

"""A small client of one server's HTTP API: HTTP/1.1 keep-alive over the standard library.

Every call has a bounded timeout; idempotent calls are retried a few times on a connection
failure, others never (a register write or an acquisition's creation must not happen twice).
``https://`` servers are checked against the plan's ``ca_file`` (or the system's authorities),
and a token read from the plan's ``token_file`` is sent as ``Authorization: Bearer``; it
appears in no message, log line or repr.
"""

from __future__ import annotations

import http.client
import json
import socket
import ssl
import threading
import time
import urllib.parse
from typing import Any, Optional

from veskdaq_tools.run.plan import ServerPlan

TIMEOUT = 5.0  # seconds for connecting, and for each read of an answer
RETRIES = 2  # further attempts of an idempotent call
RETRY_PAUSE = 0.2
MAX_ANSWER_BYTES = 64 << 20  # a server's answer larger than this is refused
# A keep-alive connection idle longer than this is opened afresh before a call that is not
# retried, so that it does not meet a connection the server has just closed.
STALE_AFTER = 5.0


class ApiError(RuntimeError):
    """A call failed: the server answered an error, or could not be reached."""

    def __init__(self, server: str, call: str, message: str, status: Optional[int] = None):
        super().__init__(f"{server}: {call}: {message}")
        self.server, self.call, self.status, self.reason = server, call, status, message

    @property
    def unreachable(self) -> bool:
        return self.status is None


class ApiClient:
    """Calls on one server; safe from several threads (one call at a time)."""

    def __init__(self, server: ServerPlan, timeout: float = TIMEOUT) -> None:
        self.name = server.name
        self.url = server.url
        parts = urllib.parse.urlsplit(server.url)
        self._https = parts.scheme == "https"
        self._host = parts.hostname or ""
        self._port = parts.port or (443 if self._https else 80)
        self._timeout = timeout
        self._context: Optional[ssl.SSLContext] = None
        if self._https:
            self._context = ssl.create_default_context(cafile=server.ca_file)
        token = server.token()
        self._headers = {"Authorization": f"Bearer {token}"} if token else {}
        self._connection: Optional[http.client.HTTPConnection] = None
        self._last_use = 0.0
        self._lock = threading.Lock()

    def __repr__(self) -> str:
        return f"ApiClient({self.url!r})"

    def close(self) -> None:
        with self._lock:
            self._drop()

    def call(self, method: str, path: str, query: Optional[dict[str, Any]] = None,
             body: Any = None, *, idempotent: bool = False,
             timeout: Optional[float] = None) -> Any:
        """The JSON answer (or the bytes of another answer); ApiError on failure. `body` is
        sent as JSON unless it is bytes."""
        target = path + ("?" + urllib.parse.urlencode(query, doseq=True) if query else "")
        call = f"{method} {path}"
        attempts = 1 + (RETRIES if idempotent else 0)
        for attempt in range(attempts):
            try:
                with self._lock:
                    return self._exchange(method, target, body, idempotent, timeout)
            except (OSError, http.client.HTTPException) as error:
                reason = _describe(error)
                if attempt + 1 == attempts:
                    raise ApiError(self.name, call, f"unreachable at {self.url} ({reason})") \
                        from None
                time.sleep(RETRY_PAUSE)
            except _Answered as answer:
                raise ApiError(self.name, call, answer.message, answer.status) from None
        raise AssertionError("unreachable")

    def _exchange(self, method: str, target: str, body: Any, idempotent: bool,
                  timeout: Optional[float]) -> Any:
        if not idempotent and time.monotonic() - self._last_use > STALE_AFTER:
            self._drop()
        connection = self._connect(timeout)
        headers = dict(self._headers)
        data = None
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            headers["Content-Type"] = ("application/octet-stream" if isinstance(body, bytes)
                                       else "application/json")
        try:
            connection.request(method, target, body=data, headers=headers)
            response = connection.getresponse()
            content = response.read(MAX_ANSWER_BYTES + 1)
        except BaseException:
            self._drop()
            raise
        self._last_use = time.monotonic()
        if len(content) > MAX_ANSWER_BYTES or response.will_close:
            self._drop()
        if len(content) > MAX_ANSWER_BYTES:
            raise _Answered(response.status, f"answer larger than {MAX_ANSWER_BYTES} bytes")
        if response.status != 200:
            raise _Answered(response.status, f"{response.status} {_error_text(content)}")
        if response.getheader("Content-Type", "").startswith("application/json"):
            try:
                return json.loads(content)
            except ValueError:
                raise _Answered(response.status, "answer is not valid JSON") from None
        return content

    def _connect(self, timeout: Optional[float]) -> http.client.HTTPConnection:
        limit = timeout or self._timeout
        if self._connection is None:
            if self._https:
                self._connection = http.client.HTTPSConnection(
                    self._host, self._port, timeout=limit, context=self._context)
            else:
                self._connection = http.client.HTTPConnection(self._host, self._port,
                                                              timeout=limit)
        elif self._connection.sock is not None:
            self._connection.sock.settimeout(limit)
        self._connection.timeout = limit
        return self._connection

    def _drop(self) -> None:
        if self._connection is not None:
            self._connection.close()
            self._connection = None


class _Answered(Exception):
    def __init__(self, status: int, message: str) -> None:
        self.status, self.message = status, message


def _error_text(content: bytes) -> str:
    """The server's message of a failed call: {"error_id", "message"} or a short text."""
    try:
        document = json.loads(content)
        if isinstance(document, dict) and "message" in document:
            return str(document["message"])[:500]
    except ValueError:
        pass
    return content[:500].decode("utf-8", "replace").strip()


def _describe(error: BaseException) -> str:
    if isinstance(error, socket.timeout):
        return "timed out"
    if isinstance(error, ssl.SSLError):
        return f"TLS: {error.reason or error}"
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return type(error).__name__ + (f": {error}" if str(error) else "")

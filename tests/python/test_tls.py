"""The server over TLS, as clients see it: the same answers over HTTPS (HTTP/1.1, and HTTP/2
chosen by ALPN) as in the clear, plain text on the TLS port refused cleanly, and a certificate
reloaded by SIGHUP without a restart."""

from __future__ import annotations

import os
import signal
import socket
import ssl
import subprocess
import sys
import time

import httpx
import pytest
import veskdaq_rs
from api_support import METADATA, Api, free_port, start_server


def make_certificate(directory, stem):
    """A self-signed certificate for 127.0.0.1 and its key, made with openssl."""
    cert, key = directory / f"{stem}.crt", directory / f"{stem}.key"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", f"/CN={stem}",
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
        check=True, capture_output=True,
    )
    return cert, key


def served_certificate(port):
    """The DER certificate the server on `port` presents now."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        with context.wrap_socket(raw) as tls:
            return tls.getpeercert(binary_form=True)


def trusting(cert_path):
    return ssl.create_default_context(cafile=str(cert_path))


def der_of(cert_path):
    return ssl.PEM_cert_to_DER_cert(cert_path.read_text())


@pytest.fixture
def pair(tmp_path):
    return make_certificate(tmp_path, "server")


# Requests whose answers do not depend on when or where they are made.
REQUESTS = [
    ("POST", "/acq", {"params": {"name": "run1"}, "json": {"metadata": METADATA}}),
    ("POST", "/acq", {"params": {"name": "run1"}, "json": {"metadata": METADATA}}),
    ("GET", "/acq/list", {}),
    ("GET", "/acq/show", {"params": {"name": "run1", "len": "true", "metadata": "true"}}),
    ("GET", "/acq/show", {"params": {"name": "missing"}}),
    ("GET", "/acq/event", {"params": {"acquisition": "run1", "index": "x"}}),
    ("GET", "/no/such/route", {}),
    ("GET", "/openapi.json", {}),
]


def answers(client, base):
    return [
        (r.status_code, r.headers.get("content-type"), r.content)
        for r in (client.request(method, base + path, **kwargs) for method, path, kwargs in REQUESTS)
    ]


def test_https_answers_as_in_the_clear_over_http11_and_h2(tmp_path, pair):
    cert, key = pair
    (tmp_path / "plain").mkdir()
    (tmp_path / "tls").mkdir()
    plain = start_server(tmp_path / "plain")
    secure = start_server(tmp_path / "tls", tls_cert=str(cert), tls_key=str(key))
    try:
        with httpx.Client(timeout=10) as client:
            expected = answers(client, Api(plain).base)
        assert [status for status, _, _ in expected] == [200, 400, 200, 200, 400, 400, 404, 200]
        for http2 in (False, True):
            for created in (tmp_path / "tls").iterdir():  # each pass starts from an empty root
                created.rename(tmp_path / f"moved-{http2}-{created.name}")
            with httpx.Client(http2=http2, verify=trusting(cert), timeout=10) as client:
                assert answers(client, Api(secure, ca_file=cert).base) == expected
                version = client.get(Api(secure, ca_file=cert).base + "/acq/list").http_version
                assert version == ("HTTP/2" if http2 else "HTTP/1.1")
    finally:
        plain.stop()
        secure.stop()


def test_alpn_chooses_h2_or_http11(pair, tmp_path):
    cert, key = pair
    server = start_server(tmp_path, tls_cert=str(cert), tls_key=str(key))
    port = server.address[1]
    try:
        for offered, chosen in ((["h2", "http/1.1"], "h2"), (["http/1.1"], "http/1.1"),
                                (None, None)):
            context = ssl.create_default_context(cafile=str(cert))
            if offered:
                context.set_alpn_protocols(offered)
            with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
                with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                    assert tls.selected_alpn_protocol() == chosen
                    assert tls.version() in ("TLSv1.2", "TLSv1.3")
    finally:
        server.stop()


def test_plain_text_and_silence_on_the_tls_port_are_closed_cleanly(pair, tmp_path):
    cert, key = pair
    server = start_server(tmp_path, tls_cert=str(cert), tls_key=str(key), request_timeout=1.0)
    port = server.address[1]
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
            raw.sendall(b"GET /acq/list HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            try:
                assert raw.recv(4096) == b""  # no answer in plain text, just the end
            except ConnectionResetError:
                pass
        with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
            started = time.monotonic()
            assert raw.recv(4096) == b""  # a client that never starts the handshake
            assert time.monotonic() - started < 4
        assert server.is_running()
        with httpx.Client(verify=trusting(cert), timeout=10) as client:
            assert client.get(Api(server, ca_file=cert).base + "/acq/list").status_code == 200
    finally:
        server.stop()


def test_settings_that_cannot_be_used_are_refused_with_the_file_named(pair, tmp_path):
    cert, key = pair
    address = ("127.0.0.1", free_port())
    with pytest.raises(ValueError, match="given together"):
        veskdaq_rs.Server(address, str(tmp_path), tls_cert=str(cert))
    with pytest.raises(ValueError, match=r"cannot use the TLS certificate .*missing\.crt"):
        veskdaq_rs.Server(address, str(tmp_path), tls_cert=str(tmp_path / "missing.crt"),
                          tls_key=str(key))
    _, other_key = make_certificate(tmp_path, "other")
    with pytest.raises(ValueError, match="cannot use the TLS key"):
        veskdaq_rs.Server(address, str(tmp_path), tls_cert=str(cert), tls_key=str(other_key))
    with pytest.raises(ValueError, match="does not use TLS"):
        veskdaq_rs.Server(address, str(tmp_path)).reload_tls()


def test_sighup_serves_the_new_certificate_and_a_broken_pair_keeps_the_old(pair, tmp_path):
    cert, key = pair
    port = free_port()
    process = subprocess.Popen(
        [sys.executable, "-m", "veskdaq_tools.server_cli", "--port", str(port),
         "--output", str(tmp_path / "acquisitions"), "--tls-cert", str(cert), "--tls-key", str(key)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        env={**os.environ, "XDG_DATA_HOME": str(tmp_path / "data")},
    )
    seen = []
    try:
        for line in process.stdout:  # the server's first lines, up to the one saying it serves
            seen.append(line)
            if "serving on" in line or len(seen) > 50:
                break
        assert f"serving on https://127.0.0.1:{port}" in seen[-1], "".join(seen)
        assert served_certificate(port) == der_of(cert)
        first = der_of(cert)

        # A key that does not match: the certificate in use stays.
        _, other_key = make_certificate(tmp_path, "other")
        key.write_bytes(other_key.read_bytes())
        process.send_signal(signal.SIGHUP)
        time.sleep(0.5)
        assert served_certificate(port) == first

        new_cert, new_key = make_certificate(tmp_path, "new")
        cert.write_bytes(new_cert.read_bytes())
        key.write_bytes(new_key.read_bytes())
        process.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 5
        while served_certificate(port) == first and time.monotonic() < deadline:
            time.sleep(0.1)
        assert served_certificate(port) == der_of(new_cert)
    finally:
        process.send_signal(signal.SIGINT)
        rest, _ = process.communicate(timeout=20)
    output = "".join(seen) + rest
    assert process.returncode == 0, output
    assert "TLS reload failed, the certificate in use stays" in output
    assert "TLS certificate and key read again" in output
    assert "PRIVATE KEY" not in output  # what a key file holds is never logged


def test_tokens_over_tls_and_the_servers_own_shutdown_request(pair, tmp_path, capfd):
    from veskdaq_tools import token_cli

    cert, key = pair
    tokens = tmp_path / "tokens"
    secret = token_cli.add_token(str(tokens), "reader", "read", 10_000)
    (tmp_path / "root").mkdir()
    server = start_server(tmp_path / "root", tls_cert=str(cert), tls_key=str(key),
                          token_file=str(tokens))
    try:
        base = Api(server, ca_file=cert).base
        for http2 in (False, True):
            with httpx.Client(http2=http2, verify=trusting(cert), timeout=10) as client:
                assert client.get(base + "/acq/list").status_code == 401
                headers = {"Authorization": f"Bearer {secret}"}
                assert client.get(base + "/acq/list", headers=headers).status_code == 200
    finally:
        server.stop()
    # stop() asked the service to shut down, over TLS and with its own secret.
    assert "Shutting down server" in capfd.readouterr().out

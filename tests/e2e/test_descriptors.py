"""Client connections beyond the descriptor limit: idle ones make room for clients that
send requests."""
import socket
import time

import pytest

import hwtest
from hwtest import Origin, curl, start_proxy

LIMIT = 128
FLOOD = 250  # well beyond the limit: most wait in the listen queue


def silent(port):
    return socket.create_connection(("127.0.0.1", port), timeout=10)


def kept_alive(port, origin):
    """A connection that got one answer and now waits for its next request."""
    s = silent(port)
    s.sendall(f"GET {origin.url('/')} HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n\r\n".encode())
    data = b""
    while not data.endswith(b"hello"):
        d = s.recv(4096)
        if not d:
            break
        data += d
    return s


def closed_soon(s, timeout=5):
    s.settimeout(timeout)
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


@pytest.mark.skipif(hwtest.sanitized(), reason="a sanitizer runtime needs descriptors of its own (its checks open pipes)")
@pytest.mark.parametrize("kind", ["silent", "kept-alive"])
def test_idle_flood_beyond_the_limit_does_not_starve_requests(tmp_path, kind):
    with Origin() as origin:
        proxy = start_proxy(tmp_path, wrap=["prlimit", f"--nofile={LIMIT}:{LIMIT}"])
        idle = []
        try:
            for _ in range(FLOOD):
                idle.append(silent(proxy.port) if kind == "silent" else kept_alive(proxy.port, origin))
            for i in range(3):
                started = time.time()
                r = curl("-x", proxy.proxy_url, origin.url(f"/after{i}"), timeout=10)
                assert r.returncode == 0, r.stderr
                assert r.stdout == b"hello"
                assert time.time() - started < 5
            # The longest idle went first.
            assert closed_soon(idle[0])
        finally:
            for s in idle:
                s.close()
        # The proxy serves on, well within its descriptors.
        r = curl("-x", proxy.proxy_url, origin.url("/last"), timeout=10)
        assert r.stdout == b"hello", r.stderr

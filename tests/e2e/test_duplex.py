"""Uploads whose answer streams while the body still arrives, and answers that refuse an
upload early: directly (mode local) and through a relay of two instances."""
import hashlib
import os
import socket
import subprocess
import threading
import time

import pytest

import hwtest
from hwtest import TcpServer, start_proxy

MB = 1 << 20


def read_head(f):
    """The request head's fields from a buffered reader; None when the peer closed."""
    line = f.readline()
    if not line:
        return None
    fields = {}
    while True:
        line = f.readline()
        if line in (b"\r\n", b"\n", b""):
            return fields
        k, _, v = line.partition(b":")
        fields[k.strip().lower().decode()] = v.strip().decode()


def pieces(f, left):
    while left > 0:
        d = f.read1(min(left, 65536))
        if not d:
            return
        left -= len(d)
        yield d


def body_pieces(f, fields):
    """The request body piece by piece as it arrives (Content-Length or chunked)."""
    if "chunked" not in fields.get("transfer-encoding", "").lower():
        yield from pieces(f, int(fields.get("content-length", "0")))
        return
    while True:
        size = int(f.readline().split(b";")[0], 16)
        if size == 0:
            while f.readline() not in (b"\r\n", b"\n", b""):
                pass
            return
        yield from pieces(f, size)
        f.readline()


def echo(c):
    """Answers at once and echoes each piece of the body as it reads it (chunked)."""
    f = c.makefile("rb")
    while True:
        fields = read_head(f)
        if fields is None:
            return
        if fields.get("expect", "").lower() == "100-continue":
            c.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n")
        for piece in body_pieces(f, fields):
            c.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
        c.sendall(b"0\r\n\r\n")


class Refusing:
    """Answers 413 at once (after 100 Continue when asked for one) and counts what of the
    body still reaches it before the proxy gives up the upload."""

    def __init__(self, after_continue):
        self.after_continue = after_continue
        self.received = []
        self.server = TcpServer(self.serve)
        self.port = self.server.port

    def serve(self, c):
        f = c.makefile("rb")
        if read_head(f) is None:
            return
        if self.after_continue:
            c.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        c.sendall(b"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 8\r\nConnection: close\r\n\r\ntoo big\n")
        # Reads on, as a server that drains what comes: only the proxy can stop the upload.
        got = 0
        c.settimeout(20)
        try:
            while True:
                d = f.read1(65536)
                if not d:
                    break
                got += len(d)
        except OSError:
            pass
        self.received.append(got)


@pytest.fixture(scope="module")
def echo_origin():
    with TcpServer(echo) as s:
        yield s


@pytest.fixture(scope="module")
def payload(tmp_path_factory):
    path = tmp_path_factory.mktemp("payload") / "body"
    block = os.urandom(MB)
    with open(path, "wb") as f:
        for i in range(64):
            f.write(hashlib.sha256(bytes([i])).digest() + block[32:])
    return path


def keep(proxy):
    hwtest._live.remove(proxy.proc)
    return proxy


def stop(proxies):
    for p in proxies:
        if p.proc.poll() is None:
            p.proc.kill()
            p.proc.wait()


@pytest.fixture(scope="module", params=["local", "relay-tcp", "relay-tls"])
def route(request, tmp_path_factory):
    """(proxy URL, host name for the origin): the relay's front sends LOCALHOST upstream."""
    d = tmp_path_factory.mktemp(request.param)
    if request.param == "local":
        p = keep(start_proxy(d))
        yield p, "127.0.0.1", [p]
        stop([p])
        return
    tls = request.param == "relay-tls"
    up = keep(start_proxy(d / "up", mode="local", tls=tls))
    front = keep(start_proxy(d / "front", "-remote-address", f"{'https' if tls else 'http'}://127.0.0.1:{up.port}",
                             mode="proxy"))
    yield front, "LOCALHOST", [front, up]
    stop([front, up])


def curl_upload(proxy, url, path, *extra, timeout=60):
    return hwtest.curl("-x", proxy.proxy_url, "-o", "-", "-w", "\n%{http_code}", *extra, url,
                       timeout=timeout)


UPLOADS = [
    # (name, curl arguments for the body)
    ("length", ["-H", "Expect:", "--data-binary"]),
    ("length-expect", ["-H", "Expect: 100-continue", "--data-binary"]),
    ("chunked", ["-H", "Expect:", "-H", "Transfer-Encoding: chunked", "--data-binary"]),
]


@pytest.mark.parametrize("name,args", UPLOADS, ids=[u[0] for u in UPLOADS])
def test_streaming_echo_of_a_large_upload(route, echo_origin, payload, name, args):
    proxy, host, _ = route
    url = f"http://{host}:{echo_origin.port}/echo"
    r = curl_upload(proxy, url, payload, *args, f"@{payload}")
    out, _, code = r.stdout.rpartition(b"\n")
    assert code == b"200", (r.stderr, code)
    want = open(payload, "rb").read()
    assert len(out) == len(want)
    assert hashlib.sha256(out).digest() == hashlib.sha256(want).digest()


@pytest.mark.parametrize("after_continue", [False, True], ids=["at-once", "after-100"])
def test_early_refusal_stops_the_upload(route, payload, after_continue):
    proxy, host, _ = route
    origin = Refusing(after_continue)
    try:
        args = ["-H", "Expect: 100-continue"] if after_continue else ["-H", "Expect:"]
        started = time.time()
        r = curl_upload(proxy, f"http://{host}:{origin.port}/up", payload, *args, "--data-binary", f"@{payload}",
                        timeout=30)
        took = time.time() - started
        out, _, code = r.stdout.rpartition(b"\n")
        assert code == b"413", (r.stderr, code, out[-200:])
        assert out == b"too big\n"
        assert took < 10
        end = time.time() + 25
        while not origin.received and time.time() < end:
            time.sleep(0.05)
        assert origin.received, "the origin connection stayed open"
        # Far less than the 64 MiB the client had to send.
        assert origin.received[0] < 16 * MB
    finally:
        origin.server.close()

"""HTTP/2 towards a TLS upstream proxy that picks it: tunnels as CONNECT streams, plain
requests as streams, on few shared connections; the fallback to HTTP/1.1 for an upstream
that offers only http/1.1. The upstream is the small python3-h2 fixture of h2upstream.py."""
import hashlib
import os
import signal
import socket
import threading
import time

import pytest

import hwtest
from h2upstream import DROP, FREEZE, REFUSE, RESET, Upstream
from hwtest import curl, read_http_response, start_proxy, wait_for


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return hwtest.localhost_cert(tmp_path_factory.mktemp("pki"))


def echo_conn(c):
    while True:
        d = c.recv(65536)
        if not d:
            return
        c.sendall(d)


@pytest.fixture(scope="module")
def echo():
    with hwtest.TcpServer(echo_conn) as s:
        yield s


def front_for(tmp_path, up, *args):
    return start_proxy(tmp_path / "front", "-remote-address", f"https://127.0.0.1:{up.port}", *args,
                       mode="proxy")


def open_tunnel(proxy, authority, timeout=10):
    """A CONNECT through the proxy: (socket, status line, head)."""
    s = socket.create_connection(("127.0.0.1", proxy.port), timeout=timeout)
    s.sendall(f"CONNECT {authority} HTTP/1.1\r\nHost: {authority}\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        d = s.recv(4096)
        if not d:
            break
        head += d
    return s, head.split(b"\r\n", 1)[0].decode(), head


def roundtrip(s, data):
    s.sendall(data)
    got = b""
    while len(got) < len(data):
        d = s.recv(65536)
        if not d:
            break
        got += d
    return got


def closed_soon(s, timeout=10):
    """True when the peer ends the connection (end of stream or reset) within timeout."""
    s.settimeout(timeout)
    try:
        while s.recv(4096):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def test_tunnels_share_few_connections(tmp_path, pki, echo):
    with Upstream(pki) as up:
        front = front_for(tmp_path, up, "-remote-auth", "u:p")
        tunnels = []
        for i in range(100):
            s, status, _ = open_tunnel(front, f"127.0.0.1:{echo.port}")
            assert status == "HTTP/1.1 200 Connection Established"
            tunnels.append(s)
        for i, s in enumerate(tunnels):
            msg = f"hello {i}\n".encode()
            assert roundtrip(s, msg) == msg
        # One connection per worker at most (a worker per CPU), every tunnel a stream on one.
        workers = max(2, len(os.sched_getaffinity(0)))
        assert 1 <= up.connections <= min(workers, 100)
        assert len(up.connects) == 100
        fields = up.connects[0]
        names = [n for n, _ in fields]
        assert fields[:2] == [(":method", "CONNECT"), (":authority", f"127.0.0.1:{echo.port}")]
        assert ":scheme" not in names and ":path" not in names
        assert ("proxy-authorization", "Basic dTpw") in fields
        assert "hopwarden" in names and "host" not in names
        for s in tunnels:
            s.close()


def test_bulk_both_ways_through_one_stream(tmp_path, pki, echo):
    """More than every window on the way: flow control moves it all, intact."""
    data = os.urandom(24 << 20)
    with Upstream(pki) as up:
        front = front_for(tmp_path, up)
        s, status, _ = open_tunnel(front, f"127.0.0.1:{echo.port}", timeout=60)
        assert status.endswith("200 Connection Established")
        got = bytearray()

        def reader():
            while len(got) < len(data):
                d = s.recv(1 << 20)
                if not d:
                    return
                got.extend(d)
        t = threading.Thread(target=reader)
        t.start()
        s.sendall(data)
        t.join(60)
        assert hashlib.sha256(got).hexdigest() == hashlib.sha256(data).hexdigest()
        s.close()


def test_plain_requests_are_streams(tmp_path, pki):
    with Upstream(pki) as up:
        front = front_for(tmp_path, up, "-remote-auth", "u:p")
        for path in ("/a", "/b?x=1"):
            r = curl("-x", f"http://127.0.0.1:{front.port}", "-i", f"http://example.test:8081{path}")
            assert r.returncode == 0, r.stderr
            assert b"\r\nx-upstream: h2\r\n" in r.stdout.lower()
            assert r.stdout.endswith(f"h2 http example.test:8081 {path}".encode())
        (tmp_path / "body").write_bytes(b"b" * 300000)  # a body of many DATA frames
        r = curl("-x", f"http://127.0.0.1:{front.port}", "--data-binary", f"@{tmp_path / 'body'}",
                 "http://example.test:8081/up")
        assert r.returncode == 0 and r.stdout == b"h2 http example.test:8081 /up 300000", r.stderr
        assert up.connections == 1
        h = dict(up.requests[0])
        assert h["proxy-authorization"] == "Basic dTpw"
        assert "hopwarden" in h


def test_refused_connect_is_answered_as_over_http1(tmp_path, pki):
    with Upstream(pki) as up:
        front = front_for(tmp_path, up)
        s, status, _ = open_tunnel(front, REFUSE)
        assert status.split(" ")[1] == "500"
        s.close()
        front.wait_log(r"can't forward hostname refuse.test:443")
        assert r"read from remote proxy fail, rsponse[HTTP/2 403\r\nx-why: refused\r\n\r\n]" in front.log_text()


def test_reset_mid_tunnel_ends_the_client_connection(tmp_path, pki):
    with Upstream(pki) as up:
        front = front_for(tmp_path, up)
        s, status, _ = open_tunnel(front, RESET)
        assert status.endswith("200 Connection Established")
        s.sendall(b"x")
        assert closed_soon(s)


def test_lost_connection_fails_its_streams_and_the_next_tunnel_works(tmp_path, pki, echo):
    with Upstream(pki) as up:
        front = front_for(tmp_path, up)
        a, status, _ = open_tunnel(front, f"127.0.0.1:{echo.port}")
        assert status.endswith("200 Connection Established") and roundtrip(a, b"one") == b"one"
        before = up.connections
        b, status, _ = open_tunnel(front, DROP)
        # The dropped connection carried both when they share a worker; a tunnel on it ends.
        assert status.split(" ")[1] == "500" or closed_soon(b)
        b.close()
        c, status, _ = open_tunnel(front, f"127.0.0.1:{echo.port}")
        assert status.endswith("200 Connection Established")
        assert roundtrip(c, b"two") == b"two"
        assert up.connections >= before
        c.close()
        a.close()


def test_silent_connection_is_probed_and_given_up(tmp_path, pki, echo):
    """A connection whose peer answers no PING fails its streams; the next tunnel gets a new one."""
    with Upstream(pki) as up:
        front = front_for(tmp_path, up)
        s, status, _ = open_tunnel(front, FREEZE)
        assert status.endswith("200 Connection Established")
        assert closed_soon(s, timeout=20)
        c, status, _ = open_tunnel(front, f"127.0.0.1:{echo.port}")
        assert status.endswith("200 Connection Established") and roundtrip(c, b"alive") == b"alive"
        assert up.connections == 2
        c.close()


def test_fallback_to_http1_per_tunnel(tmp_path, pki, echo):
    with Upstream(pki, alpn=["http/1.1"]) as up:
        front = front_for(tmp_path, up)
        # The connection that found HTTP/1.1 carries the request that found it.
        r = curl("-x", f"http://127.0.0.1:{front.port}", "http://example.test:8081/p")
        assert r.returncode == 0 and r.stdout == b"h1 GET http://example.test:8081/p", r.stderr
        assert up.connections == 1
        for i in range(3):
            s, status, _ = open_tunnel(front, f"127.0.0.1:{echo.port}")
            assert status.endswith("200 Connection Established")
            assert roundtrip(s, b"ping") == b"ping"
            s.close()
        # Each tunnel its own connection with the CONNECT text, as towards any HTTP/1.1 proxy.
        assert up.connections == 4
        assert all(c.startswith(f"CONNECT 127.0.0.1:{echo.port} HTTP/1.1\r\n") for c in up.connects)
        # A tunnel that finds HTTP/1.1 goes on the connection that found it.
        second = start_proxy(tmp_path / "second", "-remote-address", f"https://127.0.0.1:{up.port}", mode="proxy")
        s, status, _ = open_tunnel(second, f"127.0.0.1:{echo.port}")
        assert status.endswith("200 Connection Established") and roundtrip(s, b"pong") == b"pong"
        assert up.connections == 5
        s.close()


def test_http2_switched_off_offers_only_http1(tmp_path, pki, echo):
    """-remote-http2=false towards an upstream that would pick h2: HTTP/1.1 throughout."""
    with Upstream(pki) as up:
        front = front_for(tmp_path, up, "-remote-http2=false")
        r = curl("-x", f"http://127.0.0.1:{front.port}", "http://example.test:8081/p")
        assert r.returncode == 0 and r.stdout == b"h1 GET http://example.test:8081/p", r.stderr
        for i in range(2):
            s, status, _ = open_tunnel(front, f"127.0.0.1:{echo.port}")
            assert status.endswith("200 Connection Established")
            assert roundtrip(s, b"ping") == b"ping"
            s.close()
        assert up.connections == 3
        assert all(c.startswith(f"CONNECT 127.0.0.1:{echo.port} HTTP/1.1\r\n") for c in up.connects)


def test_optimistic_connect_sends_before_the_answer(tmp_path, pki, echo):
    with Upstream(pki, answer_delay=0.5) as up:
        front = front_for(tmp_path, up, "-remote-optimistic-connect")
        t0 = time.time()
        s, status, _ = open_tunnel(front, f"127.0.0.1:{echo.port}")
        assert status.endswith("200 Connection Established")
        assert time.time() - t0 < 0.45  # not held for the upstream's answer
        assert roundtrip(s, b"early") == b"early"
        assert up.early_data, "the first bytes went before the answer"
        s.close()
        # A refusal that comes late resets the tunnel, and says why in the log.
        r, status, _ = open_tunnel(front, REFUSE)
        assert status.endswith("200 Connection Established")
        assert closed_soon(r)
        front.wait_log(r"can't forward hostname refuse.test:443 read from remote proxy fail, rsponse\[HTTP/2 403")


def test_shutdown_sends_goaway(tmp_path, pki, echo):
    with Upstream(pki) as up:
        front = front_for(tmp_path, up)
        s, status, _ = open_tunnel(front, f"127.0.0.1:{echo.port}")
        assert roundtrip(s, b"x") == b"x"
        assert front.stop(signal.SIGTERM) == 255
        assert wait_for(lambda: up.goaways >= 1)
        s.close()


def test_client_that_stops_reading_holds_back_the_stream(tmp_path, pki):
    """The stream's window bounds what waits in the proxy for a client that reads nothing;
    once it reads, everything comes."""
    total = 96 << 20
    sent = [0]

    def source(c):
        c.recv(1)
        chunk = b"z" * (1 << 20)
        while sent[0] < total:
            c.sendall(chunk)
            sent[0] += len(chunk)
        c.recv(1)

    with hwtest.TcpServer(source) as src, Upstream(pki) as up:
        front = front_for(tmp_path, up)
        s, status, _ = open_tunnel(front, f"127.0.0.1:{src.port}", timeout=60)
        assert status.endswith("200 Connection Established")
        s.sendall(b"go")
        last, since = -1, time.time()
        while time.time() - since < 1.0:  # until the source has stood still for a second
            if sent[0] != last:
                last, since = sent[0], time.time()
            assert sent[0] < total, "nothing held the source back"
            time.sleep(0.05)
        # Windows on the way (4 MiB here, 1 MiB at the fixture) plus socket buffers.
        assert sent[0] <= 48 << 20
        got = 0
        while got < total:
            d = s.recv(1 << 20)
            assert d
            got += len(d)
        s.close()

"""CONNECT tunnels through the built binary: the 200 answer, relayed bytes, failures, shutdown."""
import hashlib
import re
import signal
import socket
import struct
import threading
import time

import pytest

import hwtest

ANSWER = b"HTTP/1.1 200 Connection Established\r\n\r\n"


def connect_head(port):
    return f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()


def recv_exactly(sock, n, timeout=10):
    sock.settimeout(timeout)
    data = b""
    while len(data) < n:
        chunk = sock.recv(min(1 << 20, n - len(data)))
        if not chunk:
            break
        data += chunk
    return data


def echo(sock):
    while True:
        data = sock.recv(65536)
        if not data:
            return
        sock.sendall(data)


def open_tunnel(proxy, port, extra=b""):
    """A raw client socket on which the proxy has answered the CONNECT; extra rides behind the head."""
    s = socket.create_connection(("127.0.0.1", proxy.port), timeout=10)
    s.sendall(connect_head(port) + extra)
    assert recv_exactly(s, len(ANSWER)) == ANSWER
    return s


@pytest.fixture
def proxy(tmp_path):
    p = hwtest.start_proxy(tmp_path / "proxy")
    yield p
    p.stop()


@pytest.fixture(scope="module")
def cert(tmp_path_factory):
    return hwtest.self_signed(tmp_path_factory.mktemp("cert"))


TLS_BODY = b"secret hello over tls\n"


# The answer is exactly the 39 bytes, with no header fields, before any tunnel data; bytes
# sent right behind the CONNECT head reach the destination.
@pytest.mark.parametrize("early", [b"", b"early bytes behind the head"], ids=["plain", "early"])
def test_answer_then_tunnel_data(proxy, early):
    with hwtest.TcpServer(echo) as srv:
        s = socket.create_connection(("127.0.0.1", proxy.port), timeout=10)
        with s:
            s.sendall(connect_head(srv.port) + early)
            got = recv_exactly(s, len(ANSWER) + len(early))
            assert got == ANSWER + early
            s.sendall(b"more")
            assert recv_exactly(s, 4) == b"more"
        proxy.wait_log(rf"\[I\]  connect 127\.0\.0\.1:\d+ <-> 127\.0\.0\.1:{srv.port} close$")


# curl's own tunnel (-p) to a plain HTTP server and to a TLS server, over a plain and a TLS
# listener.
@pytest.mark.parametrize("listener_tls", [False, True], ids=["http-listener", "https-listener"])
def test_curl_through_tunnel(tmp_path, cert, listener_tls):
    p = hwtest.start_proxy(tmp_path / "proxy", tls=listener_tls)
    extra = ["--proxy-insecure"] if listener_tls else []
    with hwtest.Origin() as origin:
        r = hwtest.curl("-p", "-x", p.proxy_url, *extra, origin.url("/x"))
        assert r.returncode == 0, r.stderr
        assert r.stdout == b"hello"
        assert origin.requests[0].path == "/x"
    with hwtest.Origin(lambda req: (200, {}, TLS_BODY), tls=cert) as tls_origin:
        r = hwtest.curl("-k", "-x", p.proxy_url, *extra, tls_origin.url("/"))
        assert r.returncode == 0, r.stderr
        assert r.stdout == TLS_BODY
    p.wait_log(rf"connect 127\.0\.0\.1:\d+ <-> 127\.0\.0\.1:{tls_origin.port} close")
    assert p.stop() == 255


# A destination that refuses: status 500 with the target in the text, one second later; the
# error text is logged, not answered.
def test_refused_destination(proxy):
    port = hwtest.free_port()
    s = socket.create_connection(("127.0.0.1", proxy.port), timeout=10)
    with s:
        start = time.monotonic()
        s.sendall(connect_head(port))
        status, head, body = hwtest.read_http_response(s)
        elapsed = time.monotonic() - start
    assert status == 500
    assert body == f"can't forward hostname 127.0.0.1:{port}\n".encode()
    assert 0.9 <= elapsed < 5
    line = proxy.wait_log(rf"can't forward hostname 127\.0\.0\.1:{port}")
    assert line.endswith(f"[E]  can't forward hostname 127.0.0.1:{port} "
                         f"dial tcp 127.0.0.1:{port}: connect: connection refused")


# The client leaves right after the answer: both connections close, the side that moved
# nothing on a closed connection warns, and the close line names both addresses.
def test_client_closes_after_answer(proxy):
    log_start = len(proxy.log_text())
    seen_close = threading.Event()

    def wait_close(sock):
        sock.settimeout(10)
        if sock.recv(1) == b"":
            seen_close.set()

    with hwtest.TcpServer(wait_close) as srv:
        s = open_tunnel(proxy, srv.port)
        client_port = s.getsockname()[1]
        s.close()
        line = proxy.wait_log(r"<-> .* close$")
        assert line.endswith(f"[I]  connect 127.0.0.1:{client_port} <-> 127.0.0.1:{srv.port} close")
        assert seen_close.wait(5)
    log = proxy.log_text()[log_start:]
    assert log.count("[W]  io copy fail use of closed network connection\n") == 1, log
    assert log.index("io copy fail") < log.index("<-> 127.0.0.1:%d close" % srv.port)



# The close line names the client's own address (as accepted) and the address the dial
# ended on: for a name with an IPv6 and an IPv4 address and a server on IPv4 only, the
# one that answered, not the first one tried.
@pytest.mark.parametrize("client_ip,target", [("127.0.0.1", "127.0.0.1"), ("127.0.0.2", "127.0.0.1"),
                                              ("127.0.0.3", "localhost")],
                         ids=["loopback", "other-client-address", "name"])
def test_close_line_addresses(proxy, client_ip, target):
    with hwtest.TcpServer(echo) as srv:
        s = socket.create_connection(("127.0.0.1", proxy.port), timeout=10, source_address=(client_ip, 0))
        with s:
            s.sendall(f"CONNECT {target}:{srv.port} HTTP/1.1\r\nHost: {target}:{srv.port}\r\n\r\n".encode())
            assert recv_exactly(s, len(ANSWER)) == ANSWER
            s.sendall(b"ping")
            assert recv_exactly(s, 4) == b"ping"
            client_port = s.getsockname()[1]
        line = proxy.wait_log(rf"connect {re.escape(client_ip)}:{client_port} <-> .* close$")
        assert line.endswith(f"[I]  connect {client_ip}:{client_port} <-> 127.0.0.1:{srv.port} close")

def blocks(seed, count, size=1 << 20):
    """count numbered blocks of pseudo-random bytes; a lost or reordered block changes the digest."""
    base = hashlib.sha256(seed).digest() * (size // 32)
    for i in range(count):
        yield struct.pack(">Q", i) + base[8:]


# 100 MiB each way at once arrive intact; afterwards the status line counts both directions.
def test_large_transfer_both_ways(proxy):
    mib = 100
    want_up = hashlib.sha256(b"".join(blocks(b"up", mib))).hexdigest()
    want_down = hashlib.sha256(b"".join(blocks(b"down", mib))).hexdigest()
    got = {}

    def sink(sock, key, total):
        h, n = hashlib.sha256(), 0
        sock.settimeout(30)
        while n < total:
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            h.update(chunk)
            n += len(chunk)
        got[key] = (n, h.hexdigest())

    def source(sock, seed):
        for b in blocks(seed, mib):
            sock.sendall(b)

    server_done = threading.Event()

    def server(sock):
        t = threading.Thread(target=source, args=(sock, b"down"))
        t.start()
        sink(sock, "up", mib << 20)
        t.join(30)
        server_done.set()
        sock.recv(1)  # wait for the tunnel's end

    with hwtest.TcpServer(server) as srv:
        s = open_tunnel(proxy, srv.port)
        with s:
            t = threading.Thread(target=source, args=(s, b"up"))
            t.start()
            sink(s, "down", mib << 20)
            t.join(30)
        proxy.wait_log(rf"<-> 127\.0\.0\.1:{srv.port} close$", timeout=10)
        assert server_done.wait(10)
    assert got["up"] == (mib << 20, want_up)
    assert got["down"] == (mib << 20, want_down)
    # Both directions, counted once each when they ended.
    end = time.time() + 5
    while "session: 0, throughput: 200.00 MB]" not in proxy.stdout()[-200:]:
        assert time.time() < end, proxy.stdout()[-200:]
        time.sleep(0.1)


# An open tunnel counts as a session; SIGTERM does not wait for it.
def test_shutdown_does_not_wait_for_tunnel(proxy):
    with hwtest.TcpServer(echo) as srv:
        s = open_tunnel(proxy, srv.port)
        with s:
            s.sendall(b"ping")
            assert recv_exactly(s, 4) == b"ping"
            end = time.time() + 5
            while "session: 1, throughput: 0 B]" not in proxy.stdout()[-200:]:
                assert time.time() < end, proxy.stdout()[-200:]
                time.sleep(0.1)
            start = time.monotonic()
            assert proxy.stop(signal.SIGTERM) == 255
            assert time.monotonic() - start < 5

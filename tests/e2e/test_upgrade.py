"""Absolute-form requests that switch protocols (WebSocket): the upgrade is carried out
and the two connections become a tunnel, directly and through an upstream instance;
where it can't be carried out the client gets a clear answer at once."""
import asyncio
import base64
import hashlib
import os
import re
import socket
import ssl
import threading
import time

import pytest

import hwtest
from hwtest import Origin, TcpServer, read_head, read_http_response, start_proxy

websockets = pytest.importorskip("websockets")

GREETING = b"hello from the origin"
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return hwtest.localhost_cert(tmp_path_factory.mktemp("pki"))


class WsOrigin:
    """A WebSocket server (the websockets library) that greets first, then echoes every
    message; over TLS with tls=(cert, key)."""

    def __init__(self, tls=None):
        self.loop = asyncio.new_event_loop()
        self.port = None
        ready = threading.Event()
        ctx = None
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*tls)

        async def handler(ws, *_):
            await ws.send(GREETING)
            async for m in ws:
                await ws.send(m)

        async def main():
            self.server = await websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, max_size=None)
            self.port = self.server.sockets[0].getsockname()[1]
            self.stopped = asyncio.Event()
            ready.set()
            await self.stopped.wait()
            self.server.close()
            await self.server.wait_closed()

        self.thread = threading.Thread(target=lambda: self.loop.run_until_complete(main()), daemon=True)
        self.thread.start()
        assert ready.wait(10)

    def close(self):
        self.loop.call_soon_threadsafe(self.stopped.set)
        self.thread.join(10)


def client_frame(payload, opcode=2):
    """One masked, final client frame."""
    mask = os.urandom(4)
    n = len(payload)
    head = bytes([0x80 | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
    whole = (mask * (n // 4 + 1))[:n]
    masked = (int.from_bytes(payload, "big") ^ int.from_bytes(whole, "big")).to_bytes(n, "big") if n else b""
    return head + mask + masked


class FrameReader:
    """Server frames (unmasked) from sock, starting with bytes already read."""

    def __init__(self, sock, data=b""):
        self.sock = sock
        self.buf = data

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise EOFError(f"closed with {len(self.buf)} of {n} bytes")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def frame(self):
        b0, b1 = self._need(2)
        n = b1 & 0x7F
        if n == 126:
            n = int.from_bytes(self._need(2), "big")
        elif n == 127:
            n = int.from_bytes(self._need(8), "big")
        assert not b1 & 0x80, "a server frame is never masked"
        return b0 & 0x0F, self._need(n)


def upgrade_request(url, key, extra=""):
    host = re.match(r"\w+://([^/]+)", url).group(1)
    return (f"GET {url} HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n{extra}\r\n").encode()


def fields(head):
    out = {}
    for line in head.split("\r\n")[1:]:
        k, _, v = line.partition(":")
        out.setdefault(k.strip().lower(), []).append(v.strip())
    return out


def websocket_through(proxy_port, url):
    """Opens a WebSocket to url through the proxy: (socket, frame reader, answer head)."""
    key = base64.b64encode(os.urandom(16)).decode()
    s = socket.create_connection(("127.0.0.1", proxy_port), timeout=15)
    s.sendall(upgrade_request(url, key))
    data = read_head(s)
    assert data is not None, "the proxy closed before answering"
    head, _, rest = data.partition(b"\r\n\r\n")
    head = head.decode("latin-1")
    assert head.startswith("HTTP/1.1 101 "), head
    f = fields(head)
    assert f["upgrade"] == ["websocket"], head
    assert f["connection"] == ["Upgrade"], head
    want = base64.b64encode(hashlib.sha1(key.encode() + WS_GUID).digest()).decode()
    assert f["sec-websocket-accept"] == [want], head
    return s, FrameReader(s, rest), head


def exchange(s, r):
    """The origin's greeting, then messages small and large echoed whole."""
    assert r.frame() == (2, GREETING)
    for msg in (b"ping", os.urandom(300_000), b"x" * 70_000):
        s.sendall(client_frame(msg))
        assert r.frame() == (2, msg)


def wait_stdout(proxy, pattern, timeout=5):
    end = time.time() + timeout
    while not re.search(pattern, proxy.stdout()[-300:]):
        assert time.time() < end, proxy.stdout()[-300:]
        time.sleep(0.05)


@pytest.fixture(scope="module")
def ws_plain():
    o = WsOrigin()
    yield o
    o.close()


@pytest.fixture(scope="module")
def ws_tls(pki):
    o = WsOrigin(tls=(pki / "cert.pem", pki / "key.pem"))
    yield o
    o.close()


def chain(tmp_path, pki, route):
    """(the instance clients talk to, the instances behind it) for a route: direct, or
    through an upstream instance over TCP or TLS."""
    env = {"SSL_CERT_FILE": str(pki / "cert.pem")}
    if route == "direct":
        return start_proxy(tmp_path / "hw", env=env), []
    tls = route == "relay-tls"
    up = start_proxy(tmp_path / "up", mode="local", tls=tls, env=env)
    scheme = "https" if tls else "http"
    front = start_proxy(tmp_path / "front", "-remote-address", f"{scheme}://127.0.0.1:{up.port}", mode="proxy",
                        env=env)
    return front, [up]


# Through an upstream the destination is named LOCALHOST: loopback names go direct.
CASES = [
    ("direct", "ws", "127.0.0.1"),
    ("direct", "wss", "127.0.0.1"),
    ("relay-tcp", "ws", "LOCALHOST"),
    ("relay-tls", "ws", "LOCALHOST"),
    ("relay-tcp", "wss", "LOCALHOST"),
]


@pytest.mark.parametrize("route,kind,host", CASES, ids=[f"{r}-{k}" for r, k, _ in CASES])
def test_websocket_through_the_proxy(tmp_path, pki, ws_plain, ws_tls, route, kind, host):
    origin = ws_tls if kind == "wss" else ws_plain
    scheme = "https" if kind == "wss" else "http"
    front, behind = chain(tmp_path, pki, route)
    s, r, _ = websocket_through(front.port, f"{scheme}://{host}:{origin.port}/ws")
    with s:
        exchange(s, r)
        # An open switched connection counts as a session, as a tunnel does.
        wait_stdout(front, r"session: 1, ")
    # Closing one side ends the tunnel: its line and its bytes, counted once.
    last = behind[-1] if behind else front
    last.wait_log(rf"connect 127\.0\.0\.1:\d+ <-> 127\.0\.0\.1:{origin.port} close$")
    front.wait_log(r"connect 127\.0\.0\.1:\d+ <-> 127\.0\.0\.1:\d+ close$")
    wait_stdout(front, r"session: 0, throughput: [1-9][^\]]*\]$")


def test_tls_inside_a_tls_upstream_is_refused_at_once(tmp_path, pki, ws_tls):
    front, _ = chain(tmp_path, pki, "relay-tls")
    url = f"https://LOCALHOST:{ws_tls.port}/ws"
    with socket.create_connection(("127.0.0.1", front.port), timeout=15) as s:
        s.sendall(upgrade_request(url, base64.b64encode(os.urandom(16)).decode()))
        status, head, body = read_http_response(s)
    assert status == 500, head
    assert body == (f"transport LOCALHOST:{ws_tls.port} {url} failed! "
                    "upgrade through a TLS proxy to an https destination is not supported\n").encode()


def test_upgrade_with_a_body_is_refused_and_nothing_is_sent(tmp_path):
    with Origin() as o:
        p = start_proxy(tmp_path / "hw")
        url = o.url("/ws")
        text = upgrade_request(url, "dGhlIHNhbXBsZSBub25jZQ==", "Content-Length: 5\r\n") + b"hello"
        with socket.create_connection(("127.0.0.1", p.port), timeout=15) as s:
            s.sendall(text)
            status, head, body = read_http_response(s)
            assert (status, body) == (400, b"upgrade request with a body is not supported\n"), head
            # The body was read: the connection serves the next request.
            s.sendall(f"GET {o.url('/next')} HTTP/1.1\r\nHost: 127.0.0.1:{o.port}\r\n\r\n".encode())
            status, head, body = read_http_response(s)
            assert (status, body) == (200, b"hello"), head
        assert [q.path for q in o.requests] == ["/next"]
        p.wait_log("upgrade request with a body is not supported")


# An origin that does not switch answers as usual; it saw the whole upgrade request, and the
# client sees none of the origin's own connection fields.
def test_origin_that_declines_answers_normally(tmp_path):
    declined = {"Upgrade": "h2c", "Connection": "Upgrade", "Content-Type": "text/plain"}
    with Origin(lambda req: (200, declined, b"plain answer")) as o:
        p = start_proxy(tmp_path / "hw")
        with socket.create_connection(("127.0.0.1", p.port), timeout=15) as s:
            s.sendall(upgrade_request(o.url("/ws"), "dGhlIHNhbXBsZSBub25jZQ=="))
            status, head, body = read_http_response(s)
            assert (status, body) == (200, b"plain answer"), head
            f = fields(head)
            assert "upgrade" not in f and f.get("connection") != ["Upgrade"], head
            s.sendall(f"GET {o.url('/next')} HTTP/1.1\r\nHost: 127.0.0.1:{o.port}\r\n\r\n".encode())
            assert read_http_response(s)[0] == 200
        q = o.requests[0]
        assert q.headers.get_all("Upgrade") == ["websocket"]
        assert q.headers.get_all("Connection") == ["Upgrade"]
        assert q.headers["Sec-WebSocket-Key"] == "dGhlIHNhbXBsZSBub25jZQ=="


# A 101 the client never asked for is the origin's fault: an error answer, not a switch.
def test_unasked_switch_is_an_error(tmp_path):
    def origin(c):
        read_head(c)
        c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nzzz")
        c.recv(1)

    with TcpServer(origin) as srv:
        p = start_proxy(tmp_path / "hw")
        url = f"http://127.0.0.1:{srv.port}/x"
        with socket.create_connection(("127.0.0.1", p.port), timeout=15) as s:
            s.sendall(f"GET {url} HTTP/1.1\r\nHost: 127.0.0.1:{srv.port}\r\n\r\n".encode())
            status, head, body = read_http_response(s)
        assert status == 500, head
        assert body == (f"transport 127.0.0.1:{srv.port} {url} failed! "
                        "http: 101 Switching Protocols to a request without Upgrade\n").encode()


# The client's first frame may travel right behind its request head.
def test_client_bytes_behind_the_head_reach_the_origin(tmp_path, pki, ws_plain):
    p = start_proxy(tmp_path / "hw")
    key = base64.b64encode(os.urandom(16)).decode()
    with socket.create_connection(("127.0.0.1", p.port), timeout=15) as s:
        s.sendall(upgrade_request(f"http://127.0.0.1:{ws_plain.port}/ws", key) + client_frame(b"early"))
        data = read_head(s)
        head, _, rest = data.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 101 "), head
        r = FrameReader(s, rest)
        assert r.frame() == (2, GREETING)
        assert r.frame() == (2, b"early")

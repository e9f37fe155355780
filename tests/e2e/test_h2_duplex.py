"""Request bodies towards HTTP/2 destinations: uploads to nginx, origins that answer while
the body still comes (echo, an early 413), a client that leaves mid-upload, and answers
that never get past their 1xx heads."""
import hashlib
import http.client
import os
import shutil
import socket
import ssl
import struct
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import hwtest
from test_h2 import pki, request, start  # noqa: F401 (pki is a fixture)

pytestmark = pytest.mark.skipif(not shutil.which("nginx"), reason="nginx is needed")

MB = 1024 * 1024


class Digest:
    """A plain HTTP/1.1 origin that answers each request body's size and digest, reading
    it as it arrives (many connections at once)."""

    def __init__(self):
        self.server = hwtest.TcpServer(self._serve)
        self.port = self.server.port

    def _serve(self, s):
        f = s.makefile("rb")
        try:
            while True:
                head = []
                while (line := f.readline()) not in (b"\r\n", b""):
                    head.append(line.decode("latin-1").strip())
                if not head:
                    return
                fields = {k.lower(): v.strip() for k, v in (h.split(":", 1) for h in head[1:])}
                d, n = hashlib.sha256(), 0
                if "chunked" in fields.get("transfer-encoding", ""):
                    while (size := int(f.readline().split(b";")[0], 16)) > 0:
                        d.update(f.read(size))
                        n += size
                        f.readline()
                    f.readline()
                else:
                    left = int(fields.get("content-length", "0"))
                    while left > 0:
                        b = f.read(min(left, 1 << 20))
                        if not b:
                            return
                        d.update(b)
                        n += len(b)
                        left -= len(b)
                out = f"{n} {d.hexdigest()}".encode()
                s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(out), out))
        except (OSError, ValueError):
            pass
        finally:
            s.close()

    def close(self):
        self.server.close()


@pytest.fixture(scope="module")
def nginx_up(tmp_path_factory, pki):  # noqa: F811
    """nginx over HTTP/2 handing request bodies on as they arrive to a digesting origin."""
    d = tmp_path_factory.mktemp("nginx_up")
    echo = Digest()
    port = hwtest.free_port()
    try:
        with hwtest.nginx(d, f"""
    access_log off;
    server {{
        listen 127.0.0.1:{port} ssl http2;
        ssl_certificate {pki}/cert.pem;
        ssl_certificate_key {pki}/key.pem;
        client_max_body_size 0;
        location /up {{
            proxy_request_buffering off;
            proxy_http_version 1.1;
            proxy_pass http://127.0.0.1:{echo.port};
        }}
    }}""", [port]):
            yield port
    finally:
        echo.close()


def test_concurrent_uploads_to_nginx(tmp_path, pki, nginx_up):  # noqa: F811
    # nginx opens the windows of a fast upload with thousands of WINDOW_UPDATEs a second.
    p = start(tmp_path, pki)
    bodies = [os.urandom(10 * MB) for _ in range(4)]

    def one(i):
        body = bodies[i % len(bodies)]
        return request(p, "POST", f"https://127.0.0.1:{nginx_up}/up/{i}", body=body, timeout=120), body

    with ThreadPoolExecutor(20) as ex:
        res = list(ex.map(one, range(20)))
    for (st, h, got), body in res:
        assert (st, got.decode()) == (200, f"{len(body)} {hashlib.sha256(body).hexdigest()}"), got[:200]


# --- Scripted h2 origins that answer before the body ends ------------------------------

class DuplexOrigin:
    """A TLS h2 server: on each request, act(origin, conn, sid, headers) runs at once; the
    body's bytes go to on_data(conn, sid, data), which gives whether to acknowledge them
    now. Outgoing bytes wait for the peer's window (pending per stream)."""

    def __init__(self, pki, act, on_data=None):  # noqa: F811
        import h2.config
        import h2.connection
        self._h2c = h2.connection
        self._cfg = h2.config.H2Configuration(client_side=False, header_encoding="utf-8")
        self.act = act
        self.on_data = on_data
        self.ctx = hwtest.h2_server_context(pki)
        self.received = {}  # sid -> body bytes seen
        self.reset = threading.Event()  # a stream was reset by the proxy
        self.server = hwtest.TcpServer(self._serve)
        self.port = self.server.port

    def _serve(self, raw):
        import h2.events
        import h2.exceptions
        try:
            s = self.ctx.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            return
        conn = self._h2c.H2Connection(config=self._cfg)
        conn.initiate_connection()
        conn.pending = {}  # sid -> [bytes, end]
        held = []  # (sid, length) acknowledged later

        def pump():
            for sid, (data, end) in list(conn.pending.items()):
                try:
                    n = min(len(data), conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
                except h2.exceptions.StreamClosedError:
                    del conn.pending[sid]
                    continue
                while n > 0:
                    conn.send_data(sid, data[:n])
                    data = data[n:]
                    n = min(len(data), conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
                conn.pending[sid][0] = data
                if not data and end:
                    conn.end_stream(sid)
                    del conn.pending[sid]

        try:
            s.sendall(conn.data_to_send())
            while True:
                data = s.recv(65536)
                if not data:
                    return
                for ev in conn.receive_data(data):
                    if isinstance(ev, h2.events.RequestReceived):
                        self.received[ev.stream_id] = 0
                        self.act(self, conn, ev.stream_id, dict(ev.headers))
                    elif isinstance(ev, h2.events.DataReceived):
                        self.received[ev.stream_id] = self.received.get(ev.stream_id, 0) + len(ev.data)
                        ack = self.on_data(conn, ev.stream_id, ev.data) if self.on_data else True
                        if ack:
                            conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                        else:
                            held.append((ev.stream_id, ev.flow_controlled_length))
                    elif isinstance(ev, h2.events.StreamEnded) and ev.stream_id in conn.pending:
                        conn.pending[ev.stream_id][1] = True
                    elif isinstance(ev, h2.events.StreamReset):
                        self.reset.set()
                        conn.pending.pop(ev.stream_id, None)
                pump()
                # The echo reads no further while much of what it owes waits.
                owed = sum(len(v[0]) for v in conn.pending.values())
                if owed < MB:
                    for sid, n in held:
                        try:
                            conn.acknowledge_received_data(n, sid)
                        except h2.exceptions.StreamClosedError:
                            pass
                    held.clear()
                s.sendall(conn.data_to_send())
        except Exception:  # the proxy went away, or a stream it reset
            return
        finally:
            s.close()

    def close(self):
        self.server.close()


def echo_act(o, conn, sid, headers):
    conn.send_headers(sid, [(":status", "200"), ("content-length", headers.get("content-length", "0"))])
    conn.pending[sid] = [b"", False]


def echo_data(conn, sid, data):
    conn.pending[sid][0] += data
    return False  # acknowledged once the echo caught up


def early_413(o, conn, sid, headers):
    body = b"too large\n"
    conn.send_headers(sid, [(":status", "413"), ("content-length", str(len(body)))])
    conn.send_data(sid, body, end_stream=True)


def raw_upload(proxy, url, total, piece=256 * 1024, headers=""):
    """Sends a POST of total random bytes from one thread while this one reads the answer:
    (the answer's head text, its body, bytes of the request body sent when the head came,
    sha256 of the request body, the sender thread)."""
    s = socket.create_connection(("127.0.0.1", proxy.port), timeout=60)
    s.sendall(f"POST {url} HTTP/1.1\r\nHost: x\r\nContent-Length: {total}\r\n{headers}\r\n".encode())
    sent = [0]
    digest = hashlib.sha256()
    block = os.urandom(piece)

    def send():
        try:
            while sent[0] < total:
                chunk = block[:min(piece, total - sent[0])]
                digest.update(chunk)
                s.sendall(chunk)
                sent[0] += len(chunk)
        except OSError:
            pass

    t = threading.Thread(target=send, daemon=True)
    t.start()
    f = s.makefile("rb")
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        b = f.read(1)
        if not b:
            break
        head += b
    at_head = sent[0]
    text = head.decode("latin-1")
    length = 0
    for line in text.split("\r\n")[1:]:
        if line.lower().startswith("content-length:"):
            length = int(line.split(":", 1)[1])
    body = f.read(length) if length else b""
    t.join(60)
    s.close()
    return text, body, at_head, digest, t


def test_echo_while_the_body_arrives(tmp_path, pki):  # noqa: F811
    o = DuplexOrigin(pki, echo_act, echo_data)
    try:
        # The read deadline bounds the whole body, and the scripted origin echoes slowly
        # on a busy machine.
        p = start(tmp_path, pki, "-timeout", "120")
        total = 50 * MB
        text, body, at_head, digest, t = raw_upload(p, f"https://127.0.0.1:{o.port}/echo", total)
        assert text.startswith("HTTP/1.1 200 "), text
        assert at_head < total  # the answer came while the body still went out
        assert len(body) == total and hashlib.sha256(body).digest() == digest.digest()
        assert not t.is_alive()
        assert request(p, "POST", f"https://127.0.0.1:{o.port}/small", body=b"abc")[2] == b"abc"
    finally:
        o.close()


def test_early_final_answer_stops_the_upload(tmp_path, pki):  # noqa: F811
    o = DuplexOrigin(pki, early_413)
    try:
        p = start(tmp_path, pki)
        total = 200 * MB
        t0 = time.time()
        text, body, at_head, digest, t = raw_upload(p, f"https://127.0.0.1:{o.port}/big", total)
        assert text.startswith("HTTP/1.1 413 "), text
        assert body == b"too large\n"
        assert "connection: close" in text.lower()  # the rest of the body is not read
        assert at_head < total // 2, at_head
        assert o.reset.wait(10), "the upload to the destination went on"
        assert max(o.received.values()) < total // 2
        assert time.time() - t0 < 30
    finally:
        o.close()


def test_client_leaving_mid_upload(tmp_path, pki):  # noqa: F811
    # The origin acknowledges as it reads, so windows keep opening while the client goes.
    def act(o, conn, sid, headers):
        if headers[":path"] == "/ok":
            conn.send_headers(sid, [(":status", "200"), ("content-length", "4")])
            conn.send_data(sid, b"fine", end_stream=True)

    o = DuplexOrigin(pki, act)
    try:
        p = start(tmp_path, pki)
        block = os.urandom(64 * 1024)
        for i in range(5):
            s = socket.create_connection(("127.0.0.1", p.port), timeout=30)
            s.sendall(f"POST https://127.0.0.1:{o.port}/up{i} HTTP/1.1\r\nHost: x\r\n"
                      f"Content-Length: {100 * MB}\r\n\r\n".encode())
            before = sum(o.received.values())
            deadline = time.time() + 20
            while sum(o.received.values()) - before < 4 * MB and time.time() < deadline:
                s.sendall(block)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # a reset
            s.close()
        assert o.reset.wait(10), "the stream of the client that left was not reset"
        assert p.proc.poll() is None
        assert request(p, "GET", f"https://127.0.0.1:{o.port}/ok")[::2] == (200, b"fine")
    finally:
        o.close()


# --- Answers that never end their 1xx heads ----------------------------------------------

INTERIM = [
    # (case, interim blocks, copies of a 4,000-byte field in each, final status wanted)
    ("a few 103s then the answer", 3, 1, 200),
    ("endless 103s", 500, 1, 500),
    ("interim heads decoding to megabytes", 8, 60, 500),
]


@pytest.mark.parametrize("case,blocks,copies,want", INTERIM, ids=[c[0] for c in INTERIM])
def test_interim_answers_are_bounded(tmp_path, pki, case, blocks, copies, want):  # noqa: F811
    def act(o, conn, sid, headers):
        # One dynamic-table entry referenced copies times a block: little on the wire.
        for _ in range(blocks):
            conn.send_headers(sid, [(":status", "103")] + [("link", "x" * 4000)] * copies)
        conn.send_headers(sid, [(":status", "200"), ("content-length", "4")])
        conn.send_data(sid, b"done", end_stream=True)

    o = DuplexOrigin(pki, act)
    try:
        p = start(tmp_path, pki)
        t0 = time.time()
        st, h, body = request(p, "GET", f"https://127.0.0.1:{o.port}/hints", timeout=20)
        assert st == want, body
        if want == 200:
            assert body == b"done"
        else:
            assert body.decode().startswith(f"transport 127.0.0.1:{o.port} "), body
        assert time.time() - t0 < 10
    finally:
        o.close()


# --- GOAWAY through the relay ----------------------------------------------------------

@pytest.fixture(scope="module")
def nginx_short(tmp_path_factory, pki):  # noqa: F811
    """nginx over HTTP/2 that sends GOAWAY after every 100 requests on a connection."""
    d = tmp_path_factory.mktemp("nginx_short")
    (d / "www").mkdir()
    (d / "www" / "index.html").write_text("hello again\n")
    port = hwtest.free_port()
    with hwtest.nginx(d, f"""
    access_log off;
    keepalive_requests 100;
    server {{
        listen 127.0.0.1:{port} ssl http2;
        ssl_certificate {pki}/cert.pem;
        ssl_certificate_key {pki}/key.pem;
        root {d}/www;
    }}""", [port], connections=4096):
        yield port


@pytest.mark.parametrize("relay", [False, True], ids=["local", "relay"])
def test_goaway_every_100_requests_loses_no_answer(tmp_path, pki, nginx_short, relay):  # noqa: F811
    if relay and hwtest.sanitized("tsan"):
        # Hundreds of TLS-in-TLS connections sharing resumed sessions: TSan reports the
        # library's own session teardown, whose reference counts it cannot see.
        pytest.skip("TLS session sharing inside libcrypto is opaque to ThreadSanitizer")
    env = {"SSL_CERT_FILE": str(pki / "cert.pem")}
    if relay:
        up = hwtest.start_proxy(tmp_path / "up", mode="local", tls=True)
        p = hwtest.start_proxy(tmp_path / "front", "-remote-address", f"https://127.0.0.1:{up.port}",
                               mode="proxy", env=env)
    else:
        p = start(tmp_path, pki)
    url = f"https://LOCALHOST:{nginx_short}/index.html"

    def client(i):
        bad = []
        c = http.client.HTTPConnection("127.0.0.1", p.port, timeout=30)
        try:
            for _ in range(60):
                c.request("GET", url)
                r = c.getresponse()
                try:
                    body = r.read()
                except http.client.IncompleteRead as e:
                    body = e.partial
                if (r.status, body) != (200, b"hello again\n"):
                    bad.append((r.status, body[:120]))
                if r.getheader("connection", "").lower() == "close":
                    c.close()
                    c = http.client.HTTPConnection("127.0.0.1", p.port, timeout=30)
        except (OSError, http.client.HTTPException) as e:
            bad.append(("error", repr(e)))
        finally:
            c.close()
        return bad

    with ThreadPoolExecutor(40) as ex:
        bad = [b for r in ex.map(client, range(40)) for b in r]
    # Through the relay the tunnel's close makes the proxy's writes fail while requests are
    # still queued on the connection: those were never sent and must go to a new one.
    assert bad == [], (len(bad), bad[:5])

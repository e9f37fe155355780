"""HTTP/2 from clients to the TLS listener (ALPN h2): CONNECT streams as tunnels, ordinary
requests as streams, the refusals on a stream, and the hostile clients (floods, resets,
oversized header lists, a client that stops reading). Python's h2 is the client."""
import os
import socket
import ssl
import struct
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings
import hpack
import pytest

import hwtest

TIMEOUT = 10


def tls_context(alpn):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx


class H2Client:
    """One h2 connection to the listener; events gathered per stream."""

    def __init__(self, port, settings=None, window=None):
        raw = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.sock = tls_context(["h2", "http/1.1"]).wrap_socket(raw, server_hostname="127.0.0.1")
        assert self.sock.selected_alpn_protocol() == "h2"
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(
            client_side=True, header_encoding="utf-8", validate_outbound_headers=False))
        self.broken = False  # a write failed: nothing more goes out
        self.conn.initiate_connection()
        if settings:
            self.conn.update_settings(settings)
        self.flush()
        self.heads, self.data, self.ended, self.resets = {}, {}, set(), {}
        self.goaway = None
        self.closed = False
        self.auto_ack = True

    def flush(self):
        out = self.conn.data_to_send()
        if out and not self.broken:
            self.send_raw(out)

    def send_raw(self, data):
        # Blocking with a bound: a TLS write retried after a timeout must repeat its buffer.
        self.sock.settimeout(20)
        try:
            self.sock.sendall(data)
        except (OSError, ssl.SSLError):
            self.broken = True
            raise

    def drain(self):
        """Takes in what has arrived, without waiting."""
        try:
            while not self.closed:
                self.pump_once(0.001)
        except (socket.timeout, ssl.SSLWantReadError, h2.exceptions.ProtocolError):
            pass

    def pump_once(self, timeout=TIMEOUT):
        self.sock.settimeout(timeout)
        try:
            chunk = self.sock.recv(65536)
        except (ConnectionResetError, ssl.SSLError):
            chunk = b""
        if not chunk:
            self.closed = True
            return
        for ev in self.conn.receive_data(chunk):
            sid = getattr(ev, "stream_id", None)
            if isinstance(ev, h2.events.ResponseReceived):
                self.heads[sid] = dict(ev.headers)
            elif isinstance(ev, h2.events.InformationalResponseReceived):
                self.heads.setdefault(("info", sid), dict(ev.headers))
            elif isinstance(ev, h2.events.DataReceived):
                self.data[sid] = self.data.get(sid, b"") + ev.data
                if self.auto_ack and ev.flow_controlled_length:
                    self.conn.acknowledge_received_data(ev.flow_controlled_length, sid)
            elif isinstance(ev, h2.events.StreamEnded):
                self.ended.add(sid)
            elif isinstance(ev, h2.events.StreamReset):
                self.resets[sid] = ev.error_code
            elif isinstance(ev, h2.events.ConnectionTerminated):
                self.goaway = ev.error_code
        self.flush()

    def wait(self, cond, timeout=TIMEOUT):
        end = time.time() + timeout
        while not cond():
            left = end - time.time()
            if left <= 0 or self.closed:
                raise AssertionError("condition not met; heads=%r resets=%r goaway=%r closed=%r" % (
                    self.heads, self.resets, self.goaway, self.closed))
            try:
                self.pump_once(left)
            except socket.timeout:
                pass
        return True

    def wait_closed(self, timeout=TIMEOUT):
        end = time.time() + timeout
        while not self.closed and time.time() < end:
            try:
                self.pump_once(end - time.time())
            except (socket.timeout, h2.exceptions.ProtocolError):
                pass
        return self.closed

    def request(self, method, url_host, path="/", scheme="http", headers=(), body=None):
        sid = self.conn.get_next_available_stream_id()
        hs = [(":method", method), (":scheme", scheme), (":authority", url_host), (":path", path)]
        hs += list(headers)
        self.conn.send_headers(sid, hs, end_stream=body is None)
        if body is not None:
            self.conn.send_data(sid, body, end_stream=True)
        self.flush()
        return sid

    def connect(self, authority, headers=()):
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, [(":method", "CONNECT"), (":authority", authority)] + list(headers))
        self.flush()
        return sid

    def done(self, sid):
        return sid in self.ended or sid in self.resets

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def echo_server():
    def on_conn(c):
        while True:
            d = c.recv(65536)
            if not d:
                return
            c.sendall(d)
    return hwtest.TcpServer(on_conn)


@pytest.fixture
def proxy(tmp_path):
    p = hwtest.start_proxy(tmp_path / "hw", "-access-log", "access.log", tls=True)
    yield p
    p.stop()


def rss_kib(proxy):
    with open(f"/proc/{proxy.proc.pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


@pytest.mark.parametrize("alpn,picked", [(["h2", "http/1.1"], "h2"), (["http/1.1"], "http/1.1"),
                                         (["spdy/3"], None), (None, None)])
def test_alpn_negotiation(proxy, alpn, picked):
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=TIMEOUT) as raw:
        with tls_context(alpn).wrap_socket(raw, server_hostname="127.0.0.1") as s:
            assert s.selected_alpn_protocol() == picked


def test_http11_client_unchanged(proxy):
    with hwtest.Origin() as o:
        r = hwtest.curl("-x", f"https://127.0.0.1:{proxy.port}", "--proxy-insecure", "-i", o.url("/h1"))
        assert r.returncode == 0, r.stderr
        assert r.stdout.startswith(b"HTTP/1.1 200 OK\r\n")
        assert r.stdout.endswith(b"\r\n\r\nhello")


def test_connect_stream_both_ways_and_end(proxy):
    with echo_server() as echo:
        c = H2Client(proxy.port)
        try:
            sid = c.connect(f"127.0.0.1:{echo.port}")
            c.wait(lambda: sid in c.heads)
            assert c.heads[sid][":status"] == "200"
            assert sid not in c.ended  # the tunnel stays open after its 200
            big = os.urandom(3 * 1024 * 1024)  # beyond the default windows of both sides
            sent = 0
            while sent < len(big):
                n = min(16384, c.conn.local_flow_control_window(sid), c.conn.max_outbound_frame_size,
                        len(big) - sent)
                if n <= 0:
                    c.pump_once()
                    continue
                c.conn.send_data(sid, big[sent:sent + n])
                sent += n
                c.flush()
            c.wait(lambda: len(c.data.get(sid, b"")) >= len(big), timeout=30)
            assert c.data[sid] == big
            c.conn.end_stream(sid)
            c.flush()
            c.wait(lambda: c.done(sid))
            assert sid in c.ended and sid not in c.resets
        finally:
            c.close()
    proxy.wait_log(r"connect 127\.0\.0\.1:\d+ <-> 127\.0\.0\.1:%d close" % echo.port)


def test_connect_stream_reset_by_client_closes_onward(proxy):
    closed = threading.Event()

    def on_conn(s):
        while s.recv(65536):
            pass
        closed.set()
    with hwtest.TcpServer(on_conn) as srv:
        c = H2Client(proxy.port)
        try:
            sid = c.connect(f"127.0.0.1:{srv.port}")
            c.wait(lambda: sid in c.heads)
            c.conn.send_data(sid, b"x")
            c.conn.reset_stream(sid, error_code=8)
            c.flush()
            assert closed.wait(TIMEOUT)
            # The connection goes on serving.
            with hwtest.Origin() as o:
                sid2 = c.request("GET", f"127.0.0.1:{o.port}", "/after")
                c.wait(lambda: c.done(sid2))
                assert c.heads[sid2][":status"] == "200"
        finally:
            c.close()


def test_connect_onward_close_ends_stream(proxy):
    def on_conn(s):
        s.sendall(b"bye")
    with hwtest.TcpServer(on_conn) as srv:
        c = H2Client(proxy.port)
        try:
            sid = c.connect(f"127.0.0.1:{srv.port}")
            c.wait(lambda: c.done(sid))
            assert c.heads[sid][":status"] == "200"
            assert c.data.get(sid) == b"bye"
            assert sid in c.ended
        finally:
            c.close()


def test_streams_at_once(proxy):
    with echo_server() as echo, hwtest.Origin() as o:
        c = H2Client(proxy.port)
        try:
            tunnels = [c.connect(f"127.0.0.1:{echo.port}") for _ in range(20)]
            gets = [c.request("GET", f"127.0.0.1:{o.port}", f"/g{i}") for i in range(20)]
            c.wait(lambda: all(t in c.heads for t in tunnels) and all(c.done(g) for g in gets))
            for i, t in enumerate(tunnels):
                c.conn.send_data(t, b"tunnel %d" % i)
            c.flush()
            c.wait(lambda: all(c.data.get(t) == b"tunnel %d" % i for i, t in enumerate(tunnels)))
            assert all(c.heads[g][":status"] == "200" and c.data[g] == b"hello" for g in gets)
        finally:
            c.close()


def test_requests_relayed(proxy):
    def handler(req):
        return 201, {"Content-Type": "text/x-echo", "Connection": "keep-alive"}, req.method.encode() + b" " + req.body
    with hwtest.Origin(handler) as o:
        c = H2Client(proxy.port)
        try:
            auth = f"127.0.0.1:{o.port}"
            g = c.request("GET", auth, "/get?q=1", headers=[("cookie", "a=1"), ("cookie", "b=2")])
            p = c.request("POST", auth, "/post", headers=[("content-length", "5")], body=b"hello")
            u = c.request("PUT", auth, "/chunked", body=b"no length")
            h = c.request("HEAD", auth, "/head")
            c.wait(lambda: all(c.done(s) for s in (g, p, u, h)))
            assert c.heads[g][":status"] == "201" and c.data[g] == b"GET "
            assert "connection" not in c.heads[g]  # connection-specific: never on h2
            assert c.heads[g]["content-length"] == "4"
            assert c.data[p] == b"POST hello"
            assert c.data[u] == b"PUT no length"
            assert h not in c.data and c.heads[h][":status"] == "201"
            by_path = {r.path: r for r in o.requests}
            assert by_path["/get?q=1"].headers["Cookie"] == "a=1; b=2"
            assert by_path["/get?q=1"].headers["Host"] == auth
            assert by_path["/chunked"].headers["Transfer-Encoding"] == "chunked"
        finally:
            c.close()
    # The same access log line as for an HTTP/1.1 request.
    proxy.wait_log(r".", timeout=1)
    access = os.path.join(proxy.workdir, "access.log")
    end = time.time() + TIMEOUT
    while time.time() < end and f"http://127.0.0.1:{o.port}/post" not in open(access).read():
        time.sleep(0.05)
    line = [x for x in open(access).read().splitlines() if f"127.0.0.1:{o.port}/post " in x][0]
    assert " TCP_MISS/201 10 POST http://127.0.0.1:%d/post - HIER_DIRECT/127.0.0.1 text/x-echo" % o.port in line


def test_refusals_on_stream(proxy):
    c = H2Client(proxy.port)
    try:
        big = [("x-big-%d" % i, "v" * 4000) for i in range(300)]  # over 1 MiB decoded
        s1 = c.request("GET", "127.0.0.1:1", "/", headers=big)
        s2 = c.request("GET", "127.0.0.1:x", "/")
        c.wait(lambda: c.done(s1) and c.done(s2))
        assert c.heads[s1][":status"] == "431"
        assert c.heads[s2][":status"] == "400"
        assert c.data[s2] == b"400 Bad Request"
        # Still serving.
        with hwtest.Origin() as o:
            s3 = c.request("GET", f"127.0.0.1:{o.port}", "/ok")
            c.wait(lambda: c.done(s3))
            assert c.heads[s3][":status"] == "200"
    finally:
        c.close()


def test_407_on_stream(tmp_path):
    p = hwtest.start_proxy(tmp_path, "-local-auth", "user:secret", tls=True)
    try:
        with hwtest.Origin() as o, hwtest.TcpServer(lambda s: s.sendall(b"tunnel")) as srv:
            c = H2Client(p.port)
            try:
                g = c.request("GET", f"127.0.0.1:{o.port}", "/x")
                t = c.connect(f"127.0.0.1:{srv.port}")
                c.wait(lambda: c.done(g) and c.done(t))
                for s in (g, t):
                    assert c.heads[s][":status"] == "407"
                    assert c.heads[s]["proxy-authenticate"] == 'Basic realm="Access to internal site"'
                assert c.data[g] == b"Request authentication failed.\n"
                # With credentials the lease is for the client's address, as over HTTP/1.1.
                ok = c.connect(f"127.0.0.1:{srv.port}",
                               headers=[("proxy-authorization", "Basic dXNlcjpzZWNyZXQ=")])
                c.wait(lambda: c.data.get(ok) == b"tunnel")
                assert c.heads[ok][":status"] == "200"
            finally:
                c.close()
    finally:
        p.stop()


def flood_closes(port, send, expect_goaway=True):
    """Runs send(client) and gives the client once the proxy has closed the connection."""
    c = H2Client(port)
    try:
        send(c)
    except (OSError, ssl.SSLError):
        pass
    assert c.wait_closed(20), "the connection stayed open"
    c.close()
    return c


class RawFrames:
    """The frames arriving on a TLS socket, without any state machine."""

    def __init__(self, sock):
        self.sock, self.buf = sock, b""
        sock.settimeout(TIMEOUT)

    def next(self):
        while len(self.buf) < 9 or len(self.buf) < 9 + int.from_bytes(self.buf[:3], "big"):
            d = self.sock.recv(65536)
            if not d:
                raise AssertionError("connection closed")
            self.buf += d
        n = int.from_bytes(self.buf[:3], "big")
        kind, flags, sid = self.buf[3], self.buf[4], struct.unpack(">I", self.buf[5:9])[0] & 0x7fffffff
        payload, self.buf = self.buf[9:9 + n], self.buf[9 + n:]
        return kind, flags, sid, payload

    def next_of(self, kind, sid=None):
        while True:
            k, _, i, payload = self.next()
            if k == kind and (sid is None or i == sid):
                return payload


def raw_frame(kind, flags, sid, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", sid) + payload


def test_rapid_reset_flood(proxy):
    with hwtest.TcpServer(lambda s: s.recv(1)) as srv:
        def send(c):
            for _ in range(40):
                for _ in range(100):
                    sid = c.connect(f"127.0.0.1:{srv.port}")
                    c.conn.reset_stream(sid, error_code=8)
                c.flush()
                c.drain()
        flood_closes(proxy.port, send)
    check_still_serving(proxy)


def test_continuation_flood(proxy):
    def send(c):
        c.flush()
        enc = c.conn.encoder.encode([(":method", "GET"), (":scheme", "http"), (":authority", "a"), (":path", "/")])
        c.send_raw(raw_frame(1, 0, 1, enc))  # HEADERS without END_HEADERS
        frame = raw_frame(9, 0, 1, c.conn.encoder.encode([("x-a", "b")]))
        for _ in range(200):
            c.send_raw(frame * 100)
            c.drain()
    flood_closes(proxy.port, send)
    check_still_serving(proxy)


@pytest.mark.parametrize("kind", ["ping", "settings", "empty_data", "priority"])
def test_control_frame_flood(proxy, kind):
    def send(c):
        c.auto_ack = False
        frames = {
            "ping": raw_frame(6, 0, 0, b"12345678"),
            "settings": raw_frame(4, 0, 0, b""),
            "empty_data": None,
            "priority": raw_frame(2, 0, 1, b"\x00\x00\x00\x00\x10"),
        }
        frame = frames[kind]
        if frame is None:
            with hwtest.Origin() as o:
                sid = c.request("POST", f"127.0.0.1:{o.port}", "/", headers=[("content-length", "1")], body=None)
            frame = raw_frame(0, 0, sid, b"")
            # The request above ended at once; a new one that stays open takes the empty frames.
            enc = c.conn.encoder.encode([(":method", "POST"), (":scheme", "http"), (":authority", "127.0.0.1:1"),
                                         (":path", "/")])
            c.send_raw(raw_frame(1, 4, 99, enc))
            frame = raw_frame(0, 0, 99, b"")
        batch = frame * 500
        for _ in range(100):
            c.send_raw(batch)
            c.drain()
    c = flood_closes(proxy.port, send)
    check_still_serving(proxy)


def test_client_that_stops_reading(proxy):
    body = os.urandom(4 * 1024 * 1024)
    with hwtest.Origin(lambda req: (200, {"Content-Type": "application/octet-stream"}, body)) as o:
        before = rss_kib(proxy)
        hogs = []
        for _ in range(4):
            c = H2Client(proxy.port, settings={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 65535})
            c.auto_ack = False
            for i in range(50):
                c.request("GET", f"127.0.0.1:{o.port}", f"/big{i}")
            hogs.append(c)
        time.sleep(2)  # let the proxy take in what it will
        grown = rss_kib(proxy) - before
        # 200 answers of 4 MiB are 800 MiB; what the proxy holds stays a small share of that
        # (a sanitizer's shadow memory would count too).
        if not hwtest.sanitized():
            assert grown < 120 * 1024, f"proxy grew by {grown} KiB"
        check_still_serving(proxy)
        for c in hogs:
            c.close()


def check_still_serving(proxy):
    with hwtest.Origin() as o:
        c = H2Client(proxy.port)
        try:
            s = c.request("GET", f"127.0.0.1:{o.port}", "/alive")
            c.wait(lambda: c.done(s))
            assert c.heads[s][":status"] == "200"
        finally:
            c.close()


def test_idle_connection_closes_and_shutdown_goaway(tmp_path):
    p = hwtest.start_proxy(tmp_path, "-timeout", "2", tls=True)
    try:
        c = H2Client(p.port)
        c.pump_once()
        assert c.wait_closed(10)
        assert c.goaway == 0  # NO_ERROR
        # A request in progress at shutdown finishes; the connection gets GOAWAY.
        release = threading.Event()

        def slow(req):
            release.wait(10)
            return 200, {}, b"late"
        with hwtest.Origin(slow) as o:
            c = H2Client(p.port)
            s = c.request("GET", f"127.0.0.1:{o.port}", "/slow")
            end = time.time() + TIMEOUT
            while not o.requests and time.time() < end:
                time.sleep(0.02)
            p.proc.send_signal(15)
            # Python's h2 takes no frames after a GOAWAY: the rest is read frame by frame.
            frames = RawFrames(c.sock)
            goaway = frames.next_of(7)
            assert struct.unpack(">I", goaway[4:8])[0] == 0  # NO_ERROR
            assert struct.unpack(">I", goaway[0:4])[0] >= s  # the request in progress goes on
            release.set()
            dec = hpack.Decoder()
            head = dict(dec.decode(frames.next_of(1, sid=s)))
            assert head[":status"] == "200"
            assert frames.next_of(0, sid=s) == b"late"
            c.close()
        assert p.proc.wait(30) is not None
    finally:
        if p.proc.poll() is None:
            p.stop()

"""HTTP/2 towards https destinations: nginx and nghttpd as origins, a hostile origin for
the error and flood paths. The proxy trusts the test certificate through the system trust
store's environment seam (SSL_CERT_FILE)."""
import contextlib
import fcntl
import hashlib
import http.client
import os
import shutil
import socket
import ssl
import struct
import subprocess
import termios
import threading
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor

import pytest

import hwtest

pytestmark = pytest.mark.skipif(not shutil.which("nginx") or not shutil.which("nghttpd"),
                                reason="nginx and nghttpd are needed")

BIG = 20 * 1024 * 1024
MB = 1024 * 1024


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return hwtest.localhost_cert(tmp_path_factory.mktemp("pki"), rsa=True)


def start(tmp_path, pki, *args):
    return hwtest.start_proxy(tmp_path / "hw", *args, env={"SSL_CERT_FILE": str(pki / "cert.pem")})


def request(proxy, method, url, body=None, headers=None, timeout=30):
    """One absolute-form request through the proxy: (status, headers dict, body)."""
    c = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=timeout)
    try:
        c.request(method, url, body=body, headers=headers or {})
        r = c.getresponse()
        try:
            body = r.read()
        except http.client.IncompleteRead as e:
            body = e.partial
        return r.status, {k.lower(): v for k, v in r.getheaders()}, body
    finally:
        c.close()


class Echo(hwtest.Origin):
    """The plain origin behind nginx's POST location: answers the body's size and digest."""

    def __init__(self):
        super().__init__(lambda req: (200, {}, f"{len(req.body)} {hashlib.sha256(req.body).hexdigest()}".encode()))


@pytest.fixture(scope="module")
def nginx(tmp_path_factory, pki):
    d = tmp_path_factory.mktemp("nginx")
    www = d / "www"
    www.mkdir()
    (www / "index.html").write_text("hello over h2\n")
    with open(www / "big.bin", "wb") as f:
        f.write(os.urandom(BIG))
    echo = Echo()
    port = hwtest.free_port()
    try:
        with hwtest.nginx(d, f"""
    log_format conn '$connection $request';
    access_log {d}/access.log conn;
    server {{
        listen 127.0.0.1:{port} ssl http2;
        ssl_certificate {pki}/cert.pem;
        ssl_certificate_key {pki}/key.pem;
        root {www};
        client_max_body_size 64m;
        location /post {{ proxy_pass http://127.0.0.1:{echo.port}; }}
    }}""", [port]):
            yield {"port": port, "dir": d, "big": (www / "big.bin").read_bytes()}
    finally:
        echo.close()


def nginx_connections(nginx, marker):
    """The nginx connection numbers that served requests whose line holds marker."""
    out = set()
    with open(nginx["dir"] / "access.log") as f:
        for line in f:
            if marker in line:
                out.add(line.split()[0])
    return out


def test_nginx_page_big_file_and_post(tmp_path, pki, nginx):
    p = start(tmp_path, pki)
    base = f"https://127.0.0.1:{nginx['port']}"
    st, h, body = request(p, "GET", base + "/index.html")
    assert (st, body) == (200, b"hello over h2\n")
    assert h["content-length"] == str(len(body))
    st, h, body = request(p, "GET", base + "/big.bin", timeout=60)
    assert st == 200 and len(body) == BIG and body == nginx["big"]
    payload = os.urandom(3 * 1024 * 1024 + 17)
    st, h, body = request(p, "POST", base + "/post", body=payload)
    assert st == 200
    assert body.decode() == f"{len(payload)} {hashlib.sha256(payload).hexdigest()}"
    # A chunked request body streams too.
    def chunks():
        for i in range(0, len(payload), 100000):
            yield payload[i:i + 100000]
    st, h, body = request(p, "POST", base + "/post", body=chunks())
    assert st == 200 and body.decode().startswith(f"{len(payload)} ")
    # Transparent gzip is not asked for over h2 when the client asked for a range.
    st, h, body = request(p, "GET", base + "/big.bin", headers={"Range": "bytes=0-9"})
    assert st == 206 and body == nginx["big"][:10]
    assert "HTTP/2.0" in (nginx["dir"] / "access.log").read_text()


def test_concurrent_requests_share_one_connection(tmp_path, pki, nginx):
    p = start(tmp_path, pki)
    base = f"https://127.0.0.1:{nginx['port']}"
    marker = f"/index.html?c64-{time.time_ns()}"

    start_together = threading.Barrier(64)

    def one(i):
        start_together.wait(10)
        return request(p, "GET", f"{base}{marker}-{i}")

    with ThreadPoolExecutor(64) as ex:
        res = list(ex.map(one, range(64)))
    assert all(r[0] == 200 and r[2] == b"hello over h2\n" for r in res)
    assert len(nginx_connections(nginx, marker)) == 1


def test_h2_only_origin(tmp_path, pki):
    www = tmp_path / "www"
    www.mkdir()
    (www / "a.txt").write_text("from nghttpd\n")
    port = hwtest.free_port()
    proc = subprocess.Popen(["nghttpd", "-d", str(www), "--address", "127.0.0.1", str(port),
                             str(pki / "key.pem"), str(pki / "cert.pem")],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        hwtest.wait_port(port)
        p = start(tmp_path, pki)
        st, h, body = request(p, "GET", f"https://127.0.0.1:{port}/a.txt")
        assert (st, body) == (200, b"from nghttpd\n")
        st, h, body = request(p, "HEAD", f"https://127.0.0.1:{port}/a.txt")
        assert st == 200 and body == b"" and h["content-length"] == "13"
        st, h, body = request(p, "GET", f"https://127.0.0.1:{port}/missing")
        assert st == 404
    finally:
        hwtest.end_group(proc)


def test_http11_only_tls_origin_still_works(tmp_path, pki):
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(pki / "cert.pem", pki / "key.pem")
    ctx.set_alpn_protocols(["http/1.1"])

    class H(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_GET(self):
            self.send_response(200)
            self.send_header("X-Seen", self.path)
            self.send_header("Content-Length", "9")
            self.end_headers()
            self.wfile.write(b"plain tls")

    class Tls(ThreadingHTTPServer):
        daemon_threads = True

        def get_request(self):
            s, a = self.socket.accept()
            return ctx.wrap_socket(s, server_side=True), a

    srv = Tls(("127.0.0.1", 0), H)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    try:
        p = start(tmp_path, pki)
        for _ in range(3):
            st, h, body = request(p, "GET", f"https://127.0.0.1:{srv.server_address[1]}/x?y")
            assert (st, body, h["x-seen"]) == (200, b"plain tls", "/x?y")
    finally:
        srv.shutdown()
        srv.server_close()


# --- A hostile h2 origin -------------------------------------------------------------

class H2Origin:
    """A TLS h2 server on 127.0.0.1 whose behaviour per request path is scripted by
    handle(origin, conn, stream_id, path, send) -> None."""

    def __init__(self, pki, handle):
        import h2.config
        import h2.connection
        self._h2c = h2.connection
        self._cfg = h2.config.H2Configuration(client_side=False, header_encoding="utf-8")
        self.handle = handle
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(pki / "cert.pem", pki / "key.pem")
        self.ctx.set_alpn_protocols(["h2"])
        self.lsock = socket.socket()
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(64)
        self.port = self.lsock.getsockname()[1]
        self.connections = 0
        self.closed = threading.Event()  # a connection was closed by the proxy
        self.pending = {}  # per connection: stream id -> path
        self._stop = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self._stop:
            try:
                s, _ = self.lsock.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._serve, args=(s,), daemon=True).start()

    def _serve(self, raw):
        try:
            s = self.ctx.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            return
        state = {"streams": {}, "sock": s, "no": self.connections}
        conn = self._h2c.H2Connection(config=self._cfg)
        conn.initiate_connection()
        lock = threading.Lock()

        def send(data=None):
            with lock:
                out = conn.data_to_send() if data is None else data
                if out and not state.get("mute"):
                    s.sendall(out)

        import h2.events
        try:
            send()
            while True:
                data = s.recv(65536)
                if not data:
                    self.closed.set()
                    return
                for ev in conn.receive_data(data):
                    if isinstance(ev, h2.events.RequestReceived):
                        path = dict(ev.headers)[":path"]
                        state["streams"][ev.stream_id] = path
                        self.handle(self, conn, ev.stream_id, path, send, state)
                    elif isinstance(ev, h2.events.DataReceived):
                        conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                send()
        except (OSError, ssl.SSLError):
            self.closed.set()
        except Exception:  # the scripted side broke the protocol on purpose
            self.closed.set()
        finally:
            try:
                s.close()
            except OSError:
                pass

    def close(self):
        self._stop = True
        self.lsock.close()


def answer(conn, sid, body, status=200, send=None):
    conn.send_headers(sid, [(":status", str(status)), ("content-length", str(len(body)))])
    conn.send_data(sid, body, end_stream=True)


def frame(ftype, flags, sid, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([ftype, flags]) + sid.to_bytes(4, "big") + payload


@contextlib.contextmanager
def scripted_origin(tmp_path, pki, bad_path, act):
    """The proxy in front of an H2Origin on which bad_path runs act(conn, sid, send, state)
    and every other path answers "fine": yields (proxy, origin, base URL)."""
    def handle(o, conn, sid, path, send, state):
        if path == bad_path:
            act(conn, sid, send, state)
        else:
            answer(conn, sid, b"fine")

    o = H2Origin(pki, handle)
    try:
        yield start(tmp_path, pki), o, f"https://127.0.0.1:{o.port}"
    finally:
        o.close()


def failed_prefix(o, base, path):
    """How the proxy's 500 answer for a failed exchange with the origin begins."""
    return f"transport 127.0.0.1:{o.port} {base}{path} failed! "


def assert_serves(p, base, path="/ok"):
    """The proxy still gets answers from the origin after the failure."""
    st, h, body = request(p, "GET", base + path)
    assert (st, body) == (200, b"fine")


def test_reset_and_goaway_fail_only_their_requests(tmp_path, pki):
    import h2.errors

    def handle(o, conn, sid, path, send, state):
        if path.startswith("/ok"):
            answer(conn, sid, b"fine")
        elif path == "/reset":
            conn.reset_stream(sid, h2.errors.ErrorCodes.INTERNAL_ERROR)
        elif path.startswith("/g"):
            if state["no"] > 1:
                answer(conn, sid, b"retried")
                return
            waiting = sorted(k for k, v in state["streams"].items() if v.startswith("/g"))
            if len(waiting) == 3:
                # GOAWAY behind the state machine's back: it would refuse to answer after it.
                # The first stream is answered, the second cut off, the third never processed.
                first, second, third = waiting
                send()
                send(frame(0x7, 0, 0, second.to_bytes(4, "big") + (0).to_bytes(4, "big")))
                answer(conn, first, b"drained")
                send()
                threading.Timer(0.5, lambda: state["sock"].close()).start()

    o = H2Origin(pki, handle)
    try:
        p = start(tmp_path, pki)
        base = f"https://127.0.0.1:{o.port}"
        with ThreadPoolExecutor(4) as ex:
            futs = [ex.submit(request, p, "GET", base + "/ok1"), ex.submit(request, p, "GET", base + "/reset"),
                    ex.submit(request, p, "GET", base + "/ok2")]
            res = [f.result() for f in futs]
        assert res[0][:1] == (200,) and res[0][2] == b"fine"
        assert res[2][:1] == (200,) and res[2][2] == b"fine"
        assert res[1][0] == 500
        assert res[1][2].decode().startswith(failed_prefix(o, base, "/reset") + "http2: stream ")
        assert "INTERNAL_ERROR" in res[1][2].decode()
        assert o.connections == 1

        # GOAWAY with three streams open: the first finishes, the second is cut off when
        # the connection closes, the third (unprocessed) goes to a new connection.
        with ThreadPoolExecutor(3) as ex:
            futs = [ex.submit(request, p, "GET", f"{base}/g{i}") for i in range(3)]
            res = sorted((f.result() for f in futs), key=lambda r: r[2])
        assert [(r[0], r[2][:7]) for r in res] == [(200, b"drained"), (200, b"retried"), (500, b"transpo")], res
        text = res[2][2].decode()
        assert text.startswith(f"transport 127.0.0.1:{o.port} {base}/g") and "GOAWAY" in text, text
        assert o.connections == 2
        # New requests go to a connection other than the one that sent GOAWAY (the
        # sweeper may have closed the second one meanwhile).
        assert_serves(p, base, "/ok3")
        assert o.connections in (2, 3)
    finally:
        o.close()


def test_stream_queued_behind_a_broken_write_is_retried_after_goaway(tmp_path, pki):
    """A request queued behind a write that cannot finish (the origin stopped reading during
    an upload) when the origin sends GOAWAY and resets the connection never left the proxy:
    it goes to a new connection instead of failing as if it had been processed."""
    go = threading.Event()
    stopped = {}

    def handle(o, conn, sid, path, send, state):
        if path == "/get":
            answer(conn, sid, b"fine")
        elif path == "/up":
            stopped["sock"] = state["sock"]
            # A wide window, then no more reading: the upload fills the socket buffers and the
            # proxy's write stalls.
            conn.increment_flow_control_window(1 << 30)
            conn.increment_flow_control_window(1 << 30, stream_id=sid)
            send()
            go.wait(30)
            send(frame(0x7, 0, 0, sid.to_bytes(4, "big") + (0).to_bytes(4, "big")))
            raise OSError("closed with the upload unread")  # the close then resets

    o = H2Origin(pki, handle)
    try:
        mport = hwtest.free_port()
        p = start(tmp_path, pki, "-metrics-address", f"http://127.0.0.1:{mport}")
        base = f"https://127.0.0.1:{o.port}"

        def streams():
            with urllib.request.urlopen(f"http://127.0.0.1:{mport}/metrics", timeout=5) as r:
                line = [ln for ln in r.read().decode().splitlines() if ln.startswith("hopwarden_h2_streams_total")]
            return int(float(line[0].split()[-1]))

        def wait_streams(n):
            until = time.monotonic() + 20
            while streams() < n:
                assert time.monotonic() < until, f"fewer than {n} h2 streams opened"
                time.sleep(0.05)

        def upload():
            try:
                return request(p, "POST", base + "/up", body=b"x" * (64 * MB), timeout=30)[0]
            except OSError as e:
                return repr(e)

        def unread():
            return struct.unpack("i", fcntl.ioctl(stopped["sock"].fileno(), termios.FIONREAD, b"\0" * 4))[0]

        def wait_stalled():
            # The upload has filled what the sockets hold once the origin's queue stops growing.
            until = time.monotonic() + 20
            last, since = -1, time.monotonic()
            while time.monotonic() - since < 0.5:
                assert time.monotonic() < until, "the upload never stalled"
                n = unread() if "sock" in stopped else -1
                if n != last:
                    last, since = n, time.monotonic()
                time.sleep(0.05)

        with ThreadPoolExecutor(2) as ex:
            up = ex.submit(upload)
            wait_streams(1)
            wait_stalled()
            got = ex.submit(request, p, "GET", base + "/get")
            wait_streams(2)
            go.set()
            st, _, body = got.result()
            up.result()
        assert (st, body) == (200, b"fine"), body[:200]
        assert o.connections == 2
    finally:
        go.set()
        o.close()


FLOODS = {
    "settings": lambda sid: frame(0x4, 0, 0) * 20000,
    "ping": lambda sid: frame(0x6, 0, 0, b"12345678") * 20000,
    "empty-data": lambda sid: frame(0x0, 0, sid) * 20000,
    "reset": lambda sid: frame(0x3, 0, sid, (8).to_bytes(4, "big")) * 20000,
    "continuation": lambda sid: frame(0x1, 0, sid, b"\x88") + frame(0x9, 0, sid) * 20000,
}


@pytest.mark.parametrize("kind", sorted(FLOODS))
def test_floods_close_the_connection(tmp_path, pki, kind):
    def flood(conn, sid, send, state):
        send()
        if kind == "empty-data":
            conn.send_headers(sid, [(":status", "200")])
            send()
        try:
            send(FLOODS[kind](sid))
        except OSError:
            pass

    with scripted_origin(tmp_path, pki, "/flood", flood) as (p, o, base):
        t0 = time.time()
        st, h, body = request(p, "GET", base + "/flood", timeout=20)
        # With empty-data the head came, but the body broke off before its first byte.
        assert st == 500, body
        assert body.decode().startswith(failed_prefix(o, base, "/flood")), body
        assert o.closed.wait(10), "the proxy kept the flooded connection open"
        assert time.time() - t0 < 10
        assert_serves(p, base, "/after")


def test_oversized_header_block_is_refused(tmp_path, pki):
    def huge(conn, sid, send, state):
        conn.max_outbound_frame_size = 16384
        hdrs = [(":status", "200")] + [(f"x-h{i}", "v" * 8000) for i in range(160)]
        conn.send_headers(sid, hdrs, end_stream=True)

    with scripted_origin(tmp_path, pki, "/huge", huge) as (p, o, base):
        st, h, body = request(p, "GET", base + "/huge")
        assert st == 500
        assert body.decode().startswith(failed_prefix(o, base, "/huge")), body
        assert_serves(p, base)


@pytest.mark.parametrize("tls", [False, True], ids=["tcp", "tls"])
def test_h2_through_upstream_tunnel(tmp_path, pki, nginx, tls):
    env = {"SSL_CERT_FILE": str(pki / "cert.pem")}
    up = hwtest.start_proxy(tmp_path / "up", mode="local", tls=tls)
    scheme = "https" if tls else "http"
    front = hwtest.start_proxy(tmp_path / "front", "-remote-address", f"{scheme}://127.0.0.1:{up.port}",
                               mode="proxy", env=env)
    marker = f"/index.html?up-{tls}-{time.time_ns()}"
    base = f"https://127.0.0.1:{nginx['port']}"
    with ThreadPoolExecutor(8) as ex:
        res = list(ex.map(lambda i: request(front, "GET", f"{base}{marker}-{i}"), range(8)))
    assert all(r[0] == 200 and r[2] == b"hello over h2\n" for r in res)
    assert len(nginx_connections(nginx, marker)) == 1
    assert f"GET {marker}-0 HTTP/2.0" in (nginx["dir"] / "access.log").read_text()


def test_silent_destination_is_found_dead_by_ping(tmp_path, pki):
    def hang(conn, sid, send, state):
        state["mute"] = True  # no answer, no PING acknowledgement from here on

    with scripted_origin(tmp_path, pki, "/hang", hang) as (p, o, base):
        t0 = time.time()
        st, h, body = request(p, "GET", base + "/hang", timeout=30)
        assert st == 500
        assert body.decode() == failed_prefix(o, base, "/hang") + "http2: the destination did not answer PING\n"
        assert time.time() - t0 < 20
        assert_serves(p, base)
        assert o.connections == 2


def test_client_leaving_mid_answer_keeps_the_connection(tmp_path, pki, nginx):
    p = start(tmp_path, pki)
    marker = f"/big.bin?leave-{time.time_ns()}"
    base = f"https://127.0.0.1:{nginx['port']}"
    c = http.client.HTTPConnection("127.0.0.1", p.port, timeout=30)
    c.request("GET", base + marker)
    r = c.getresponse()
    assert r.status == 200 and len(r.read(1 << 20)) == 1 << 20
    c.close()
    st, h, body = request(p, "GET", f"{base}/index.html?leave-{marker}")
    assert (st, body) == (200, b"hello over h2\n")
    assert len(nginx_connections(nginx, "leave-")) == 1

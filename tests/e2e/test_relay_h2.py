"""Two instances in a relay whose remote picks HTTP/2 by ALPN: tunnels and plain requests
as streams on few shared connections, behaving towards clients as the same pair does over
HTTP/1.1 (the reference pair: a plain-TCP remote, which speaks only HTTP/1.1)."""
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request

import pytest

import hwtest
from hwtest import Origin, TcpServer, curl, read_http_response, start_proxy, wait_for

BIG = 20 << 20


class Pair:
    """front (mode proxy) -> up (mode local, a TLS listener when h2); the front's metrics
    tell how many HTTP/2 streams it opened towards up."""

    def __init__(self, workdir, h2=True, up_args=(), front_args=(), up_mode="local", front_port=None, up_wrap=()):
        self.h2 = h2
        self.workdir = workdir
        self.up_args = list(up_args)
        self.up_mode = up_mode
        self.up_wrap = up_wrap
        self.mport = hwtest.free_port()
        self.up = self.start_up()
        scheme = "https" if h2 else "http"
        self.front = start_proxy(workdir / "front", "-remote-address", f"{scheme}://127.0.0.1:{self.up.port}",
                                 "-metrics-address", f"http://127.0.0.1:{self.mport}", *front_args, mode="proxy",
                                 port=front_port)
        self.url = self.front.proxy_url

    def start_up(self, port=None):
        n = len(list(self.workdir.glob("up*")))
        return start_proxy(self.workdir / f"up{n}", *self.up_args, mode=self.up_mode, tls=self.h2, port=port,
                           wrap=self.up_wrap)

    def streams(self):
        text = urllib.request.urlopen(f"http://127.0.0.1:{self.mport}/metrics", timeout=10).read().decode()
        return int(float(re.search(r"^hopwarden_h2_streams_total (\S+)$", text, re.M).group(1)))

    def links(self):
        """Local ports of the front's established TCP connections to up."""
        out = subprocess.run(["ss", "-Htn", "state", "established", f"( dport = :{self.up.port} )"],
                             capture_output=True, text=True, timeout=10).stdout
        return sorted(int(line.split()[2].rsplit(":", 1)[1]) for line in out.splitlines() if line.strip())


@pytest.fixture(scope="module")
def relay(tmp_path_factory):
    p = Pair(tmp_path_factory.mktemp("relay"))
    for proc in (p.front.proc, p.up.proc):  # kept across this module's tests
        hwtest._live.remove(proc)
    yield p
    for proc in (p.front.proc, p.up.proc):
        hwtest.end_group(proc)


def echo_conn(c):
    while True:
        d = c.recv(65536)
        if not d:
            return
        c.sendall(d)


@pytest.fixture(scope="module")
def echo():
    with TcpServer(echo_conn) as s:
        yield s


PAYLOAD = os.urandom(BIG)
SHA = hashlib.sha256(PAYLOAD).hexdigest()


held = threading.Event()  # /slow answers once it is set


def serve(req):
    path = req.path.split("?")[0]
    if path == "/sum":
        return 200, {"Content-Type": "text/plain"}, hashlib.sha256(req.body).hexdigest().encode()
    if path == "/big":
        return 200, {"Content-Type": "application/octet-stream"}, PAYLOAD
    if path == "/chunked":
        return 200, {"Transfer-Encoding": "chunked"}, b"5\r\nhello\r\n7\r\n chunks\r\n0\r\n\r\n"
    if path == "/slow":
        held.wait(20)
    return 200, {"Content-Type": "text/plain"}, b"hello " + req.method.encode() + b" " + req.body


@pytest.fixture(scope="module")
def origins(tmp_path_factory):
    """A plain origin and an https one, both answering serve()."""
    d = tmp_path_factory.mktemp("origin")
    with Origin(serve) as plain, Origin(serve, tls=hwtest.self_signed(d)) as tls:
        yield plain, tls


def lurl(origin, path):
    """Plain requests for loopback literals skip the upstream; this name goes through it."""
    return f"http://LOCALHOST:{origin.port}{path}"


def open_tunnel(port, authority, timeout=10):
    """A CONNECT through the proxy on port: (socket, status, head, body read with the head)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(connect_text(authority).encode())
    status, head, body = read_http_response(s, timeout)
    return s, status, head, body


def roundtrip(s, data):
    s.sendall(data)
    got = b""
    while len(got) < len(data):
        d = s.recv(65536)
        if not d:
            break
        got += d
    return got


def read_to_end(s, timeout=10):
    """Everything until the peer ends the connection; None when it does not within timeout."""
    s.settimeout(timeout)
    out = b""
    try:
        while True:
            d = s.recv(65536)
            if not d:
                return out
            out += d
    except ConnectionResetError:
        return out
    except socket.timeout:
        return None


# -- tunnels -------------------------------------------------------------------------------

def test_curl_tunnels_to_an_https_origin_carry_20_mib_each_way(relay, origins, tmp_path):
    _, tls = origins
    before = relay.streams()
    (tmp_path / "up.bin").write_bytes(PAYLOAD)
    r = curl("-p", "-x", relay.url, "-k", "--data-binary", f"@{tmp_path / 'up.bin'}",
             f"https://127.0.0.1:{tls.port}/sum", timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == SHA
    r = curl("-p", "-x", relay.url, "-k", "-o", tmp_path / "down.bin", f"https://127.0.0.1:{tls.port}/big",
             timeout=60)
    assert r.returncode == 0, r.stderr
    assert hashlib.sha256((tmp_path / "down.bin").read_bytes()).hexdigest() == SHA
    assert relay.streams() - before == 2  # each tunnel a stream
    relay.up.wait_log(rf"CONNECT //127\.0\.0\.1:{tls.port} ")


def test_tunnel_carries_20_mib_both_ways_at_once(relay, echo):
    before = relay.streams()
    s, status, _, _ = open_tunnel(relay.front.port, f"127.0.0.1:{echo.port}", timeout=60)
    assert status == 200 and relay.streams() - before == 1
    got = hashlib.sha256()
    n = [0]

    def reader():
        while n[0] < BIG:
            d = s.recv(1 << 20)
            if not d:
                return
            got.update(d)
            n[0] += len(d)
    t = threading.Thread(target=reader)
    t.start()
    s.sendall(PAYLOAD)
    t.join(60)
    s.close()
    assert (n[0], got.hexdigest()) == (BIG, SHA)


def test_held_tunnels_share_few_connections(relay, echo):
    before = relay.streams()
    tunnels = []
    try:
        for i in range(100):
            s, status, _, _ = open_tunnel(relay.front.port, f"127.0.0.1:{echo.port}")
            assert status == 200, i
            tunnels.append(s)
        for i, s in enumerate(tunnels):
            msg = f"tunnel {i}\n".encode()
            assert roundtrip(s, msg) == msg
        # Over HTTP/1.1 each would hold a connection of its own.
        assert 1 <= len(relay.links()) <= 16, relay.links()
        assert relay.streams() - before == 100
    finally:
        for s in tunnels:
            s.close()


def ender(kind, seen):
    """The origin's side of each way a tunnel ends; seen gets what it read before its end."""
    def run(c):
        if kind == "origin-close":
            seen.append(c.recv(100))
            c.sendall(b"bye")
            return
        data = b""
        while True:
            d = c.recv(65536)
            if not d:
                break
            data += d
        seen.append(data)
    return run


# case, what the client sends, then does, what it gets before the end, what the origin read;
# a tunnel ends as a whole when either side ends its half
END_CASES = [
    ("client-half-close", b"half", "shutdown", b"", b"half"),
    ("client-close", b"gone", "close", None, b"gone"),
    ("origin-close", b"hi", None, b"bye", b"hi"),
]


@pytest.mark.parametrize("kind,send,then,want,origin_read", END_CASES, ids=[c[0] for c in END_CASES])
def test_tunnel_ends_on_both_instances(relay, kind, send, then, want, origin_read):
    seen = []
    with TcpServer(ender(kind, seen)) as o:
        before = relay.streams()
        s, status, _, _ = open_tunnel(relay.front.port, f"127.0.0.1:{o.port}")
        assert status == 200 and relay.streams() - before == 1
        client = s.getsockname()[1]
        s.sendall(send)
        if then == "shutdown":
            s.shutdown(socket.SHUT_WR)
        elif then == "close":
            assert wait_for(lambda: relay.up.log_text().count(f"CONNECT //127.0.0.1:{o.port} ") == 1)
            time.sleep(0.1)  # the bytes on their way before the close
            s.close()
        if want is not None:
            assert read_to_end(s) == want
            s.close()
        assert wait_for(lambda: seen == [origin_read]), seen
        relay.front.wait_log(rf"connect 127\.0\.0\.1:{client} <-> 127\.0\.0\.1:{relay.up.port} close")
        relay.up.wait_log(rf"connect 127\.0\.0\.1:\d+ <-> 127\.0\.0\.1:{o.port} close")


# -- plain requests ------------------------------------------------------------------------

# id, curl arguments besides the URL, path, what the output holds
PLAIN_CASES = [
    ("get", [], "/get?a=1", b"hello GET "),
    ("post", ["--data-binary", "form=1&b=2"], "/post", b"hello POST form=1&b=2"),
    ("head", ["-I"], "/head", b"Content-Length: 11\r\n"),
    ("chunked", [], "/chunked", b"hello chunks"),
]


@pytest.mark.parametrize("name,args,path,want", PLAIN_CASES, ids=[c[0] for c in PLAIN_CASES])
def test_plain_requests_are_streams(relay, origins, name, args, path, want):
    plain, _ = origins
    before = relay.streams()
    r = curl("-x", relay.url, *args, lurl(plain, path))
    assert r.returncode == 0, r.stderr
    if name == "head":
        assert r.stdout.startswith(b"HTTP/1.1 200 OK\r\n") and want in r.stdout, r.stdout
    else:
        assert r.stdout == want
    assert relay.streams() - before == 1
    method = {"post": "POST", "head": "HEAD"}.get(name, "GET")
    line = rf"\[I\]  127\.0\.0\.1:\d+ LOCALHOST:{plain.port} http {method} http://LOCALHOST:{plain.port}{re.escape(path)} "
    relay.front.wait_log(line)
    relay.up.wait_log(line)


def test_large_answer_and_body(relay, origins, tmp_path):
    plain, _ = origins
    before = relay.streams()
    r = curl("-x", relay.url, "-o", tmp_path / "big", lurl(plain, "/big"), timeout=60)
    assert r.returncode == 0, r.stderr
    assert hashlib.sha256((tmp_path / "big").read_bytes()).hexdigest() == SHA
    (tmp_path / "body").write_bytes(PAYLOAD)
    r = curl("-x", relay.url, "--data-binary", f"@{tmp_path / 'body'}", lurl(plain, "/sum"), timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == SHA
    assert relay.streams() - before == 2


def test_requests_in_flight_share_a_connection(relay, origins):
    plain, _ = origins
    held.clear()
    n = 20
    start = len([q for q in plain.requests if q.path == "/slow"])
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    procs = [subprocess.Popen(["curl", "-s", "-S", "--max-time", "30", "-x", relay.url, lurl(plain, "/slow")],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env) for _ in range(n)]
    try:
        assert wait_for(lambda: len([q for q in plain.requests if q.path == "/slow"]) - start == n, 20)
        # All n wait at the origin at once: over HTTP/1.1 that is n connections.
        assert 1 <= len(relay.links()) <= 16, relay.links()
    finally:
        held.set()
        outs = [p.communicate(timeout=30) for p in procs]
    assert [o for o, _ in outs] == [b"hello GET "] * n, outs


# -- the same answers as over HTTP/1.1 -----------------------------------------------------

def exchange(pair, text):
    """Sends text to the front: (status, head fields but Date, body)."""
    with socket.create_connection(("127.0.0.1", pair.front.port), timeout=15) as s:
        s.sendall(text.encode())
        status, head, body = read_http_response(s, 15)
    lines = [line for line in head.split("\r\n") if not line.lower().startswith("date:")]
    return status, lines, body


def both_ways(tmp_path, run, **kw):
    """run(pair) on an HTTP/1.1 pair, then on an HTTP/2 one: both results, the second pair."""
    out = []
    for h2 in (False, True):
        pair = Pair(tmp_path / ("h2" if h2 else "h1"), h2=h2, **kw)
        out.append(run(pair))
        assert (pair.streams() > 0) == h2
        pair.front.stop()
        pair.up.stop()
    return out[0], out[1], pair


def connect_text(authority):
    return f"CONNECT {authority} HTTP/1.1\r\nHost: {authority}\r\n\r\n"


def get_text(url):
    host = url.split("/")[2]
    return f"GET {url} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n"


CRED = "relay user:pa ss"


# id, the front's credentials, the expected statuses (plain, tunnel)
CRED_CASES = [
    ("right", ["-remote-auth", CRED], (200, 200)),
    ("wrong", ["-remote-auth", CRED + "x"], (407, 500)),
    ("none", [], (407, 500)),
]


@pytest.mark.parametrize("name,front_args,want", CRED_CASES, ids=[c[0] for c in CRED_CASES])
def test_credentials_answer_as_over_http1(tmp_path, origins, echo, name, front_args, want):
    plain, _ = origins

    def run(pair):
        got = [exchange(pair, get_text(lurl(plain, "/cred")))]
        got.append(exchange(pair, connect_text(f"LOCALHOST:{echo.port}")))
        return got

    h1, h2, pair = both_ways(tmp_path, run, up_args=["-local-auth", CRED], front_args=front_args)
    assert (h2[0][0], h2[1][0]) == want, h2
    assert h2 == h1
    if name != "right":
        assert "auth success" not in pair.up.log_text()
        pair.front.wait_log(rf"\[E\]  can't forward hostname LOCALHOST:{echo.port} read from remote proxy fail, "
                            r"rsponse\[HTTP/2 407")


def hang_up(c):
    hwtest.read_head(c)


# id, the request (given a port that refuses and one that hangs up unanswered), the status
ERROR_CASES = [
    ("tunnel-refused", lambda closed, mute: connect_text(f"LOCALHOST:{closed}"), 500),
    ("plain-refused", lambda closed, mute: get_text(f"http://LOCALHOST:{closed}/x"), 500),
    ("plain-unanswered", lambda closed, mute: get_text(f"http://LOCALHOST:{mute}/x"), 500),
]


@pytest.mark.parametrize("name,text,want", ERROR_CASES, ids=[c[0] for c in ERROR_CASES])
def test_error_answers_from_the_remote_as_over_http1(tmp_path, name, text, want):
    with TcpServer(hang_up) as mute:
        req = text(hwtest.free_port(), mute.port)
        h1, h2, _ = both_ways(tmp_path, lambda pair: exchange(pair, req))
    assert h2[0] == want, h2
    assert h2 == h1


def test_loop_guard_across_the_pair(tmp_path, origins):
    """A remote whose upstream is the front again: the request comes back to the front,
    which refuses it, and the refusal travels back through the pair."""
    plain, _ = origins
    out = []
    for h2 in (False, True):
        fport = hwtest.free_port()
        pair = Pair(tmp_path / ("h2" if h2 else "h1"), h2=h2, up_mode="proxy", front_port=fport,
                    up_args=["-remote-address", f"http://127.0.0.1:{fport}"])
        out.append(exchange(pair, get_text(lurl(plain, "/loop"))))
        assert (pair.streams() > 0) == h2
        pair.front.wait_log(rf"127\.0\.0\.1:\d+ LOCALHOST:{plain.port} http GET http://LOCALHOST:{plain.port}/loop .*"
                            r"\[Hopwarden:\[\S+ \S+\]\]")
        # A tunnel comes back with both ids on one line: refused on its first return, not
        # sent round again.
        status, _, _ = exchange(pair, connect_text(f"LOCALHOST:{plain.port}"))
        assert status == 500
        pair.front.wait_log(rf"\[Hopwarden:\[\S+ \S+\]\]")
        assert len(re.findall(r" CONNECT ", pair.front.log_text())) == 2, pair.front.log_text()
        pair.front.stop()
        pair.up.stop()
    assert out[1][0] == 400 and out[1][2] == b"loop request\n", out[1]
    assert out[1] == out[0]
    assert not [q for q in plain.requests if q.path == "/loop"]


# -- the remote going away -----------------------------------------------------------------

def test_remote_restarted_mid_run(tmp_path, echo):
    pair = Pair(tmp_path)
    a, status, _, _ = open_tunnel(pair.front.port, f"127.0.0.1:{echo.port}")
    assert status == 200 and roundtrip(a, b"one") == b"one"
    first = pair.links()
    assert len(first) == 1
    pair.up.stop(signal.SIGKILL)
    assert read_to_end(a) is not None  # the open tunnel fails
    a.close()
    pair.up = pair.start_up(port=pair.up.port)
    b, status, _, _ = open_tunnel(pair.front.port, f"127.0.0.1:{echo.port}")
    assert status == 200 and roundtrip(b, b"two") == b"two"
    now = pair.links()
    assert len(now) == 1 and now != first
    assert pair.streams() == 2
    b.close()


def test_remote_stopped_finishes_requests_in_progress(tmp_path, origins, echo):
    plain, _ = origins
    held.clear()
    pair = Pair(tmp_path)
    t, status, _, _ = open_tunnel(pair.front.port, f"127.0.0.1:{echo.port}")
    assert status == 200 and roundtrip(t, b"x") == b"x"
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    slow = subprocess.Popen(["curl", "-s", "-S", "--max-time", "30", "-x", pair.url, lurl(plain, "/slow")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        assert wait_for(lambda: "/slow " in pair.up.log_text())
        assert pair.streams() == 2
        pair.up.proc.send_signal(signal.SIGTERM)
        pair.up.wait_log(r"recv signal terminated")
        # After GOAWAY no new stream goes on that connection: the next tunnel needs a new one,
        # which the stopping remote no longer takes.
        s, status, _, body = open_tunnel(pair.front.port, f"127.0.0.1:{echo.port}")
        s.close()
        assert (status, body) == (500, f"can't forward hostname 127.0.0.1:{echo.port}\n".encode())
        assert slow.poll() is None and pair.up.proc.poll() is None
    finally:
        held.set()
    out, err = slow.communicate(timeout=30)
    assert (slow.returncode, out) == (0, b"hello GET "), err
    assert pair.up.proc.wait(timeout=20) == 255
    assert read_to_end(t) is not None  # the tunnel ends with the process, not waited for
    t.close()


# -- a browser in front of the pair --------------------------------------------------------

def named_remote(workdir):
    """How to run the remote so that it resolves origin.relay.test to 127.0.0.1 (a browser
    sends loopback names past the pair): its own mount namespace with its own hosts file;
    None where that can't be had."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return None
    hosts = workdir / "hosts"
    hosts.write_text("127.0.0.1 localhost\n127.0.0.1 origin.relay.test\n")
    wrap = ["unshare", "-m", "sh", "-c", f'mount --bind {hosts} /etc/hosts && exec "$@"', "sh"]
    r = subprocess.run(wrap + ["getent", "hosts", "origin.relay.test"], capture_output=True, timeout=30)
    return wrap if r.returncode == 0 else None


@pytest.mark.skipif(shutil.which("chromium") is None, reason="chromium is not installed")
def test_chromium_through_the_pair(tmp_path):
    from test_browser import ONLOAD, dump_dom, png, script, site
    wrap = named_remote(tmp_path)
    if wrap is None:
        pytest.skip("needs root and unshare(1) for the remote's own hosts file")
    page = (b"<!doctype html><html><body><div id='out'></div><img src='/a.png'>"
            b"<script src='/a.js'></script>" + ONLOAD.encode() + b"</body></html>")
    pages = {"/": ("text/html", page), "/a.js": ("application/javascript", script("relayed script ran")),
             "/a.png": ("image/png", png(40, 20, (30, 160, 40)))}
    os.makedirs(tmp_path / "tls")
    with Origin(site(pages)) as plain, Origin(site(pages), tls=hwtest.self_signed(tmp_path / "tls")) as tls:
        pair = Pair(tmp_path, up_wrap=wrap)
        doms = []
        for url in (f"http://origin.relay.test:{plain.port}/", f"https://origin.relay.test:{tls.port}/"):
            with tempfile.TemporaryDirectory() as prof:
                doms.append(dump_dom(pair.front.port, url, prof))
    for dom in doms:
        assert "relayed script ran" in dom and "images 1/1" in dom, dom[-2000:]
    assert {"/", "/a.js", "/a.png"} <= {r.path for r in plain.requests}
    assert {"/", "/a.js", "/a.png"} <= {r.path for r in tls.requests}
    # Three requests and at least one tunnel, each a stream towards the remote.
    assert pair.streams() >= 4
    pair.up.wait_log(rf"GET http://origin\.relay\.test:{plain.port}/a\.js ")
    pair.up.wait_log(rf"CONNECT //origin\.relay\.test:{tls.port} ")

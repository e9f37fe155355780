"""Two instances in a relay (mode proxy -> mode local) over TCP and TLS, upstreams that
misbehave, and Squid as the upstream."""
import os
import pathlib
import shutil
import signal
import re
import socket
import subprocess
import tempfile
import time

import pytest

import hwtest
from hwtest import Origin, TcpServer, curl, read_head, read_http_response, start_proxy

SQUID = "/usr/sbin/squid"


def instance_id(proxy):
    return re.search(r"instance (\S+) running mode", proxy.wait_log(r"running mode")).group(1)


def keep(proxy):
    """Leaves the proxy running across this module's tests (stopped by the fixture)."""
    hwtest._live.remove(proxy.proc)
    return proxy


def kill(proxy):
    if proxy.proc.poll() is None:
        proxy.proc.kill()
        proxy.proc.wait()


def start_pair(workdir, tls, up_args=(), front_args=()):
    up = start_proxy(workdir / "up", *up_args, mode="local", tls=tls)
    scheme = "https" if tls else "http"
    front = start_proxy(workdir / "front", "-remote-address", f"{scheme}://127.0.0.1:{up.port}", *front_args,
                        mode="proxy")
    return front, up


@pytest.fixture(scope="module", params=[False, True], ids=["tcp", "tls"])
def pair(request, tmp_path_factory):
    front, up = start_pair(tmp_path_factory.mktemp("pair"), request.param)
    keep(front)
    keep(up)
    yield front, up
    kill(front)
    kill(up)


@pytest.fixture(scope="module")
def origin():
    o = Origin(lambda req: (200, {"Content-Type": "text/plain"}, b"hello " + req.body))
    yield o
    o.close()


def lurl(origin, path):
    """The origin under a name that is not exactly "localhost": plain requests for loopback
    literals and "localhost" skip the upstream, this one goes through it."""
    return f"http://LOCALHOST:{origin.port}{path}"


def curl_with_input(data, *args):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    return subprocess.run(["curl", "-s", "-S", "--max-time", "30", *args], input=data, capture_output=True,
                          timeout=35, env=env)


def values(req, name):
    """All values of a header field at the origin, in order, whether sent as lines or joined."""
    out = []
    for line in req.headers.get_all(name) or []:
        out += [v for v in re.split(r"[,\s]+", line) if v]
    return out


def test_plain_get_and_post(pair, origin):
    front, up = pair
    r = curl("-x", front.proxy_url, lurl(origin, "/get?a=1"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"hello "
    got = origin.requests[-1]
    assert (got.method, got.path) == ("GET", "/get?a=1")
    # Each instance adds its id: this front's first, then the upstream's.
    assert values(got, "Hopwarden") == [instance_id(front), instance_id(up)]

    body = bytes(range(256)) * 64
    r = curl_with_input(body, "-x", front.proxy_url, "-H", "Content-Type: application/octet-stream",
                        "--data-binary", "@-", lurl(origin, "/post"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"hello " + body
    assert origin.requests[-1].method == "POST"
    assert origin.requests[-1].body == body


def test_absolute_form_is_sent_with_the_url_authority_as_host(pair, origin):
    front, up = pair
    # Straight to the upstream (direct to the origin) and through the pair: the Host field
    # the client sent is replaced by the URL's authority on every hop.
    for n, proxy in enumerate((up, front)):
        path = f"/authority/{front.port}/{n}"
        r = curl("-x", proxy.proxy_url, "--proxy-insecure", "-H", "Host: 127.0.0.1:9", lurl(origin, path))
        assert r.returncode == 0, r.stderr
        got = [q for q in origin.requests if q.path == path]
        assert [q.headers.get_all("Host") for q in got] == [[f"LOCALHOST:{origin.port}"]]
        proxy.wait_log(rf"\[I\]  127\.0\.0\.1:\d+ LOCALHOST:{origin.port} http GET http://LOCALHOST:{origin.port}{path} ")
    # An origin-form request is relayed to the host its Host field names, with that field.
    with socket.create_connection(("127.0.0.1", front.port), timeout=10) as s:
        s.sendall(f"GET /authority/origin-form HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n"
                  "Connection: close\r\n\r\n".encode())
        st, head, body = read_http_response(s)
    assert st == 200, head
    assert origin.requests[-1].headers.get_all("Host") == [f"127.0.0.1:{origin.port}"]


def test_tunnel(pair, origin):
    front, up = pair
    # A tunnel to a loopback address still goes through the upstream.
    r = curl("-x", front.proxy_url, "--proxytunnel", "--data-binary", "through", origin.url("/t"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"hello through"
    assert origin.requests[-1].path == "/t"
    # Inside the tunnel the origin sees the client's own request, untouched.
    assert origin.requests[-1].headers.get("Hopwarden") is None
    front.wait_log(rf"connect 127\.0\.0\.1:\d+ <-> 127\.0\.0\.1:{up.port} close", timeout=10)


USER = "us er@%+\u00e9"
PASSWORD = "p a ss@%+\u00e9~"


def ec_files(d):
    """A quick EC certificate and key (key generation for RSA 4096 takes seconds)."""
    cert, key = hwtest.self_signed(d, cn="relay")
    return ["-cert-file", cert, "-key-file", key]


@pytest.mark.parametrize("tls", [False, True], ids=["tcp", "tls"])
@pytest.mark.parametrize("first", ["tunnel", "plain"])
def test_credentials_reach_the_upstream_intact(tmp_path, origin, tls, first):
    files = ec_files(str(tmp_path)) if tls else []
    front, up = start_pair(tmp_path, tls, up_args=["-local-auth", f"{USER}:{PASSWORD}"] + files,
                           front_args=["-remote-auth", f"{USER}:{PASSWORD}"] + files)
    # The start line names the upstream without user info.
    line = front.wait_log(r"proxy \S+ init success")
    assert line.endswith(f"proxy {'https' if tls else 'http'}://127.0.0.1:{up.port} init success")
    # Only the first path is judged on its credentials: the lease it earns lets the other pass.
    paths = {"tunnel": ["--proxytunnel", lurl(origin, "/tunnel")], "plain": [lurl(origin, "/plain")]}
    for name in (first, "plain" if first == "tunnel" else "tunnel"):
        r = curl("-x", front.proxy_url, *paths[name])
        assert r.returncode == 0, (name, r.stderr)
        assert r.stdout == b"hello ", name
    assert up.log_text().count("auth success") == 1
    assert PASSWORD not in front.log_text() and PASSWORD not in up.log_text()


def test_wrong_credentials_are_refused_by_the_upstream(tmp_path, origin):
    front, up = start_pair(tmp_path, False, up_args=("-local-auth", f"{USER}:{PASSWORD}"),
                           front_args=("-remote-auth", f"{USER}:{PASSWORD}x"))
    r = curl("-x", front.proxy_url, "-o", "/dev/null", "-w", "%{http_code}", lurl(origin, "/plain"))
    assert r.stdout == b"407"
    r = curl("-x", front.proxy_url, "--proxytunnel", lurl(origin, "/tunnel"))
    assert r.returncode != 0
    front.wait_log(r"\[E\]  can't forward hostname LOCALHOST:\d+ read from remote proxy fail, rsponse\[HTTP/1\.1 407")


def raw_request(port, text, timeout=10):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(text.encode())
        return read_http_response(s, timeout)


def test_loopback_destinations_go_direct(tmp_path, origin):
    with Origin(lambda req: (200, {}, b"from upstream")) as fake_up:
        front = start_proxy(tmp_path, "-remote-address", f"http://127.0.0.1:{fake_up.port}", mode="proxy")
        cases = [("127.0.0.1", b"hello "), ("localhost", b"hello "), ("LOCALHOST", b"from upstream")]
        for host, want in cases:
            url = f"http://{host}:{origin.port}/x"
            status, head, body = raw_request(front.port, f"GET {url} HTTP/1.1\r\nHost: {host}:{origin.port}\r\n\r\n")
            assert (host, status, body) == (host, 200, want)
        assert [q.path for q in fake_up.requests] == [f"http://LOCALHOST:{origin.port}/x"]


def connect_through(front_port, target="dest.example:443"):
    s = socket.create_connection(("127.0.0.1", front_port), timeout=10)
    s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
    return s


def test_upstream_407_naming_200_is_refused(tmp_path):
    def refuse(c):
        read_head(c)
        c.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nX-Info: 200\r\nContent-Length: 0\r\n\r\n")

    with TcpServer(refuse) as up:
        front = start_proxy(tmp_path, "-remote-address", f"http://127.0.0.1:{up.port}", mode="proxy")
        with connect_through(front.port) as s:
            status, head, body = read_http_response(s)
        assert status == 500
        assert body == b"can't forward hostname dest.example:443\n"
        front.wait_log(r"can't forward hostname dest\.example:443 read from remote proxy fail, "
                       r"rsponse\[HTTP/1\.1 407 Proxy Authentication Required")


def test_split_reply_head_opens_the_tunnel(tmp_path):
    seen = []

    def split_then_echo(c):
        seen.append(read_head(c))
        c.sendall(b"HTTP/1.1 2")
        time.sleep(0.2)
        c.sendall(b"00 Connection established\r\n\r\n")
        while True:
            data = c.recv(4096)
            if not data:
                return
            c.sendall(data)

    with TcpServer(split_then_echo) as up:
        front = start_proxy(tmp_path, "-remote-address", f"http://127.0.0.1:{up.port}", mode="proxy")
        with connect_through(front.port, "dest.example:7") as s:
            assert read_head(s) == b"HTTP/1.1 200 Connection Established\r\n\r\n"
            s.sendall(b"ping")
            assert s.recv(4096) == b"ping"
        assert seen[0].startswith(b"CONNECT dest.example:7 HTTP/1.1\r\nHost: dest.example:7\r\n")
        assert re.search(rb"\r\nHopwarden: \S+\r\n", seen[0])


CLIENT_CREDS = "Basic Y2xpZW50OnNlY3JldA=="  # client:secret


@pytest.mark.parametrize("args, want", [
    ([], [CLIENT_CREDS]),
    (["-remote-auth", "up:pw"], ["Basic dXA6cHc="]),
    (["-local-auth", "client:secret"], []),
], ids=["client-line-kept", "ours-replaces", "checked-here-stays-here"])
def test_connect_text_towards_the_upstream(tmp_path, args, want):
    seen = []

    def record(c):
        seen.append(read_head(c))
        c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")

    with TcpServer(record) as up:
        front = start_proxy(tmp_path, "-remote-address", f"http://127.0.0.1:{up.port}", *args, mode="proxy")
        with socket.create_connection(("127.0.0.1", front.port), timeout=10) as s:
            s.sendall(b"CONNECT dest.example:8443 HTTP/1.1\r\nHost: other.example\r\nhopwarden: aaa\r\n"
                      b"HOPWARDEN: bbb\r\nX-Two: 1\r\nx-two: 2\r\nProxy-Authenticate: x\r\n"
                      b"Proxy-Authorization: " + CLIENT_CREDS.encode() + b"\r\n\r\n")
            assert read_head(s) == b"HTTP/1.1 200 Connection Established\r\n\r\n"
    lines = seen[0].decode().split("\r\n")
    assert lines[:2] == ["CONNECT dest.example:8443 HTTP/1.1", "Host: dest.example:8443"]
    assert lines[-2:] == ["", ""]
    fields = lines[2:-2]
    assert f"Hopwarden: aaa bbb {instance_id(front)}" in fields
    assert "X-Two: 1 2" in fields
    assert [f[len("Proxy-Authorization: "):] for f in fields if f.startswith("Proxy-Authorization:")] == want
    assert not any(f.lower().startswith(("proxy-authenticate", "host")) for f in fields)


@pytest.fixture
def squid():
    if not os.path.exists(SQUID):
        pytest.skip("squid is not installed")
    # Squid drops to its own user, which cannot enter pytest's private temp tree.
    d = pathlib.Path(tempfile.mkdtemp(prefix="hw-squid-"))
    os.chmod(d, 0o777)
    port = hwtest.free_port()
    conf = d / "squid.conf"
    conf.write_text(f"""http_port 127.0.0.1:{port}
http_access allow all
cache deny all
cache_mem 8 MB
pid_filename {d}/squid.pid
access_log stdio:{d}/access.log
cache_log {d}/cache.log
cache_store_log none
coredump_dir {d}
pinger_enable off
shutdown_lifetime 0 seconds
""")
    proc = subprocess.Popen([SQUID, "-N", "-f", str(conf)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        hwtest.wait_port(port, timeout=20)
        yield port
    finally:
        hwtest.end_group(proc, signal.SIGTERM)
        shutil.rmtree(d, ignore_errors=True)


def test_squid_as_upstream(tmp_path, origin, squid):
    front = start_proxy(tmp_path, "-remote-address", f"http://127.0.0.1:{squid}", mode="proxy")
    r = curl("-x", front.proxy_url, lurl(origin, "/via-squid"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"hello "
    assert origin.requests[-1].path == "/via-squid"
    assert origin.requests[-1].headers.get("Via")  # squid was on the way
    r = curl("-x", front.proxy_url, "--proxytunnel", lurl(origin, "/tunnel-squid"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"hello "
    assert origin.requests[-1].path == "/tunnel-squid"

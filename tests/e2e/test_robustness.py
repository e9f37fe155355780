"""Hostile and broken clients: the process survives, keeps serving, and refuses bad framing itself.

Every input is fixed or drawn from a seeded generator, so a failure repeats with the same bytes.
"""
import base64
import concurrent.futures as cf
import random
import re
import socket
import ssl
import struct
import time

import pytest

import hwtest

SEED = 20261220
READ_TIMEOUT = 3.0
# Reports a sanitizer build writes to stderr.
SANITIZER = re.compile(r"AddressSanitizer|LeakSanitizer|ThreadSanitizer|runtime error:")

TLS_CLIENT = ssl.create_default_context()
TLS_CLIENT.check_hostname = False
TLS_CLIENT.verify_mode = ssl.CERT_NONE


def exchange(port, chunks, tls=False, gap=0.0, close_after_send=False, half_close=False, reset=False,
             read_max=1 << 22, timeout=READ_TIMEOUT):
    """Sends chunks (with a pause between them), then reads until close, timeout or read_max bytes."""
    out = b""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        if tls:
            s = TLS_CLIENT.wrap_socket(s)
    except (OSError, ssl.SSLError):
        return None
    try:
        for c in chunks:
            s.sendall(c)
            if gap:
                time.sleep(gap)
        if close_after_send:
            return b""
        if half_close:
            s.shutdown(socket.SHUT_WR)
        end = time.time() + timeout
        while time.time() < end and len(out) < read_max:
            d = s.recv(65536)
            if not d:
                break
            out += d
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            if reset:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        except OSError:
            pass
    return out


def status(out):
    m = re.match(rb"HTTP/1\.[01] (\d{3}) ", out or b"")
    return int(m.group(1)) if m else None


def get(origin_port, path="/ok", auth=""):
    return (f"GET http://127.0.0.1:{origin_port}{path} HTTP/1.1\r\nHost: 127.0.0.1:{origin_port}\r\n{auth}"
            f"\r\n").encode()


def assert_serving(proxy, origin, tls=False, auth=""):
    assert proxy.proc.poll() is None, f"proxy exited {proxy.proc.returncode}: {proxy.stderr()[-3000:]}"
    req = get(origin.port, "/health", auth).replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n")
    out = exchange(proxy.port, [req], tls=tls, timeout=10)
    assert status(out) == 200 and out.endswith(b"hello"), out
    err = proxy.stderr()
    assert not SANITIZER.search(err), err[-6000:]


def sessions_settle(proxy, timeout=15):
    """The last session count of the status line, once it reads 0 or the time is up."""
    end = time.time() + timeout
    last = None
    while time.time() < end:
        found = re.findall(r"session: (-?\d+)", proxy.stdout())
        last = found[-1] if found else None
        if last == "0":
            break
        time.sleep(0.3)
    return last


def handler(req):
    if req.path.startswith("/big"):
        return 200, {"Content-Type": "application/octet-stream"}, b"b" * (4 << 20)
    return 200, {"Content-Type": "text/plain"}, b"hello"


def echo(sock):
    sock.settimeout(10)
    while True:
        d = sock.recv(65536)
        if not d:
            return
        sock.sendall(d)


@pytest.fixture(scope="module")
def origin():
    o = hwtest.Origin(handler)
    yield o
    o.close()


@pytest.fixture(scope="module")
def echo_server():
    with hwtest.TcpServer(echo) as e:
        yield e


@pytest.fixture(scope="module")
def proxy(tmp_path_factory):
    # A short timeout bounds the clients that stop half-way.
    p = hwtest.start_proxy(tmp_path_factory.mktemp("robust"), "-timeout", "5")
    hwtest._live.remove(p.proc)  # lives for the module, not one test
    yield p
    p.stop(timeout=10)
    if p.proc.poll() is None:
        p.proc.kill()


# --- Framing and syntax the server refuses itself ------------------------------------

FRAMING = [
    ("cl-negative", "Content-Length: -1\r\n"),
    ("cl-overflow", "Content-Length: 99999999999999999999999\r\n"),
    ("cl-two-values", "Content-Length: 5\r\nContent-Length: 6\r\n"),
    ("cl-list", "Content-Length: 5, 6\r\n"),
    ("cl-hex", "Content-Length: 0x10\r\n"),
    ("cl-plus", "Content-Length: +5\r\n"),
    ("cl-empty", "Content-Length: \r\n"),
    ("cl-and-chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"),
    ("te-gzip", "Transfer-Encoding: gzip\r\n"),
    ("te-gzip-chunked", "Transfer-Encoding: gzip, chunked\r\n"),
    ("te-chunked-gzip", "Transfer-Encoding: chunked, gzip\r\n"),
    ("te-twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
    ("te-identity", "Transfer-Encoding: identity\r\n"),
    ("te-control-byte", "Transfer-Encoding: \x01chunked\r\n"),
    ("two-hosts", "Host: other\r\n"),
    ("field-without-colon", "Foo\r\n"),
    ("blank-in-name", "Foo Bar: x\r\n"),
    ("blank-before-colon", "Foo : x\r\n"),
    ("nul-in-value", "Foo: a\x00b\r\n"),
    ("cr-in-value", "Foo: a\rb\r\n"),
    ("bare-lf", "Foo: a\nBar: b\r\n"),
]

BAD_HOSTS = ["a\x00b", "a\rb", "a%2fb", "a b", "u@h", "[::g]", "[::1", "h:0", "h:65536", "h:99999999999", "h:-1",
             ":", "::1", "a" * 300, "[fe80::1%25eth0]"]

BAD_TARGETS = ["http://127.0.0.1:{o}/a\x00b", "http://127.0.0.1%3a{o}/", "file:///etc/passwd", "javascript:alert(1)",
               "http:127.0.0.1:{o}/", "http://[::zz]:80/", "http://[::1/", "http://127.0.0.1:0/",
               "http://127.0.0.1:65536/", "http://127.0.0.1:99999999999/", "http://127.0.0.1:/", "http:///x", "*",
               "://x/", "http://" + "a" * 70000 + "/"]

BAD_AUTHORITIES = ["127.0.0.1:0", "h:65536", "h:99999999999", "http://127.0.0.1:{e}/", "/x", "[::1:80",
                   "u:p@127.0.0.1:{e}", "a\x00b:80", "a%20b:80", ":80", "*", "a" * 5000 + ":80"]


def refusal_cases():
    cases = []
    for name, fields in FRAMING:
        cases.append((f"framing-{name}", "POST http://127.0.0.1:{o}/refused/%s HTTP/1.1\r\nHost: 127.0.0.1:{o}\r\n"
                      "%s\r\nhello" % (name, fields), 400))
    for i, h in enumerate(BAD_HOSTS):
        cases.append((f"host-{i}", "GET /refused/host%d HTTP/1.1\r\nHost: %s\r\n\r\n" % (i, h), 400))
    for i, t in enumerate(BAD_TARGETS):
        cases.append((f"target-{i}", "GET %s HTTP/1.1\r\nHost: 127.0.0.1:{o}\r\n\r\n" % t, 400))
    for i, a in enumerate(BAD_AUTHORITIES):
        cases.append((f"connect-{i}", "CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (a, a), 400))
    cases += [
        ("http09", "GET /\r\n", 400),
        ("h2-preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + "\x00" * 30, 505),
        ("http2-version", "GET http://127.0.0.1:{o}/refused/h2 HTTP/2.0\r\nHost: x\r\n\r\n", 505),
        ("version-junk", "GET http://127.0.0.1:{o}/refused/v HTTP/1.1x\r\nHost: x\r\n\r\n", 400),
        ("origin-form-without-host", "GET /refused/nohost HTTP/1.0\r\n\r\n", 400),
        ("control-in-method", "G\x00T http://127.0.0.1:{o}/refused/m HTTP/1.1\r\nHost: x\r\n\r\n", 400),
        ("tls-hello-on-plain", "\x16\x03\x01\x00\x2a\x01\x00\x00\x26\x03\x03" + "Z" * 40, 400),
        ("only-line-ends", "\r\n" * 100, 400),
        ("head-over-limit", "GET http://127.0.0.1:{o}/refused/big HTTP/1.1\r\nHost: x\r\nX-Big: %s\r\n\r\n"
         % ("a" * (2 << 20)), 431),
    ]
    return cases


REFUSALS = refusal_cases()


@pytest.mark.parametrize("name,data,want", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refused_by_the_server(proxy, origin, echo_server, name, data, want):
    data = data.replace("{o}", str(origin.port)).replace("{e}", str(echo_server.port))
    out = exchange(proxy.port, [data.encode("latin-1")])
    assert status(out) == want, out[:300]
    assert "Connection: close" in out.decode("latin-1"), out[:300]
    assert not [r.path for r in origin.requests if r.path.startswith("/refused")]


def test_refusals_left_the_proxy_serving(proxy, origin):
    assert_serving(proxy, origin)


# --- Seeded random and mutated input ----------------------------------------------------

SPECIALS = [b"\x00", b"\r", b"\n", b"\r\n", b"%", b"%00", b"%zz", b":", b"[", b"]", b"@", b" ", b"\t", b"\xff",
            b"-1", b"99999999999999999999", b"0x", b"chunked", b"Content-Length: 3\r\n", b"\r\n\r\n", b"HTTP/1.1",
            b"Expect: 100-continue\r\n", b"Transfer-Encoding: chunked\r\n", b"CONNECT "]


def mutated_cases(rng, o, e, auth=""):
    seeds = [
        get(o, "/m", auth),
        f"CONNECT 127.0.0.1:{e} HTTP/1.1\r\nHost: 127.0.0.1:{e}\r\n{auth}\r\nping".encode(),
        f"POST http://127.0.0.1:{o}/m HTTP/1.1\r\nHost: x\r\n{auth}Content-Length: 5\r\n\r\nhello".encode(),
        f"POST http://127.0.0.1:{o}/m HTTP/1.1\r\nHost: x\r\n{auth}Transfer-Encoding: chunked\r\n\r\n"
        f"5\r\nhello\r\n0\r\n\r\n".encode(),
        f"GET /m HTTP/1.1\r\nHost: 127.0.0.1:{o}\r\n{auth}\r\n".encode(),
        f"GET http://u:p@[::1]:{o}/m?q#f HTTP/1.0\r\n{auth}\r\n".encode(),
    ]
    cases = []
    for _ in range(40):
        n = rng.choice([1, 16, 300, 5000])
        cases.append(dict(chunks=[bytes(rng.getrandbits(8) for _ in range(n))]))
    for _ in range(200):
        d = bytearray(rng.choice(seeds))
        for _ in range(rng.randint(1, 5)):
            op = rng.randrange(5)
            p = rng.randrange(len(d) + 1)
            if op == 0 and d:
                d[min(p, len(d) - 1)] = rng.getrandbits(8)
            elif op == 1:
                d[p:p] = rng.choice(SPECIALS)
            elif op == 2:
                del d[p:p + rng.randint(1, 10)]
            elif op == 3:
                d = d[:p]
            else:
                d[p:p] = d[rng.randrange(len(d) + 1):][:rng.randint(1, 40)]
        r = rng.random()
        cases.append(dict(chunks=[bytes(d)], close_after_send=r < 0.1, half_close=0.1 <= r < 0.4,
                          reset=0.4 <= r < 0.5))
    return cases


def run_all(port, cases, tls=False, workers=32):
    with cf.ThreadPoolExecutor(workers) as ex:
        return list(ex.map(lambda c: exchange(port, tls=tls, timeout=2.0, **c), cases))


def test_seeded_mutations_leave_the_proxy_serving(proxy, origin, echo_server):
    cases = mutated_cases(random.Random(SEED), origin.port, echo_server.port)
    run_all(proxy.port, cases)
    assert_serving(proxy, origin)


# --- Clients that misbehave over time ---------------------------------------------------

def test_clients_that_stop_or_vanish(proxy, origin, echo_server):
    o, e = origin.port, echo_server.port
    H = f"Host: 127.0.0.1:{o}\r\n"
    tunnel = f"CONNECT 127.0.0.1:{e} HTTP/1.1\r\nHost: 127.0.0.1:{e}\r\n\r\n".encode()
    post = f"POST http://127.0.0.1:{o}/p HTTP/1.1\r\n{H}"
    cases = [
        dict(chunks=[get(o, "/big")], read_max=1000, reset=True),  # mid-answer
        dict(chunks=[get(o, "/big")], read_max=1000),
        dict(chunks=[tunnel, b"x" * 100000], close_after_send=True),  # mid-tunnel
        dict(chunks=[tunnel, b"x" * 100000], reset=True, read_max=100),
        dict(chunks=[tunnel, b"abc"], half_close=True),
        dict(chunks=[(post + "Content-Length: 100\r\n\r\nabc").encode()], close_after_send=True),  # mid-body
        dict(chunks=[(post + "Content-Length: 100\r\n\r\nabc").encode()], half_close=True),
        dict(chunks=[(post + "Content-Length: 1000000000000\r\n\r\n" + "x" * 50000).encode()], reset=True,
             read_max=10),
        dict(chunks=[(post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel").encode()], half_close=True),
        dict(chunks=[(post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n").encode()]),
        dict(chunks=[(post + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\nx\r\n").encode()]),
        dict(chunks=[(post + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n").encode()]),  # never sends it
        dict(chunks=[(post + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n").encode(), b"hello"], gap=0.3),
        dict(chunks=[get(o)[:20]], close_after_send=True),  # mid-head
        dict(chunks=[get(o)[:30]], reset=True, read_max=0),
        dict(chunks=[bytes([b]) for b in get(o)[:40]], gap=0.02),  # slow head, bounded
        dict(chunks=[get(o) * 30], close_after_send=True),  # pipelined, then gone
        dict(chunks=[b"GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"], close_after_send=True),
    ]
    run_all(proxy.port, cases)
    assert_serving(proxy, origin)
    assert sessions_settle(proxy) == "0"


def test_pipelined_requests_answered_in_order(proxy, origin):
    reqs = b"".join(get(origin.port, f"/pipe{i}") for i in range(20))
    out = exchange(proxy.port, [reqs + b"\x00\x01junk\r\n\r\n"], timeout=10)
    assert out.count(b"HTTP/1.1 200 OK") == 20, out[-500:]
    assert out.endswith(b"400 Bad Request"), out[-200:]


def test_many_concurrent_connections(proxy, origin):
    idle = []
    try:
        for i in range(200):
            s = socket.create_connection(("127.0.0.1", proxy.port), timeout=5)
            s.sendall(get(origin.port, f"/half{i}")[:25])
            idle.append(s)
        with cf.ThreadPoolExecutor(50) as ex:
            outs = list(ex.map(lambda i: exchange(proxy.port, [get(origin.port, f"/c{i}").replace(
                b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n")], timeout=20), range(150)))
        assert all(status(o) == 200 for o in outs)
    finally:
        for s in idle:
            s.close()
    assert_serving(proxy, origin)
    assert sessions_settle(proxy) == "0"


# --- Other listeners and modes ----------------------------------------------------------

def test_credentials_garbage(tmp_path, origin):
    p = hwtest.start_proxy(tmp_path, "-timeout", "5", "-local-auth", "user:pw")
    values = ["", "Basic ", "Basic !!!!", "Basic dXNlcg==", "Basic " + "A" * 60000, "Bearer x", "Basic dQB4OnB3",
              "Basic ====", "Basic dXNlcjpwdw==, Basic eA==", "Basic \xff\xfe",
              "Basic " + base64.b64encode(b"user:pw\x00").decode(), "Basic " + base64.b64encode(b"user:").decode(),
              "Basic " + base64.b64encode(b":pw").decode()]
    cases = [dict(chunks=[get(origin.port, "/pa", f"Proxy-Authorization: {v}\r\n")]) for v in values]
    outs = run_all(p.port, cases)
    assert [status(o) for o in outs] == [407] * len(values)
    good = "Proxy-Authorization: Basic " + base64.b64encode(b"user:pw").decode() + "\r\n"
    assert_serving(p, origin, auth=good)


def test_tls_listener_garbage_and_tunnels(tmp_path, origin, echo_server):
    p = hwtest.start_proxy(tmp_path, "-timeout", "5", tls=True)
    rng = random.Random(SEED + 1)
    # garbage in place of a handshake, and garbage inside one
    plain = [dict(chunks=[bytes(rng.getrandbits(8) for _ in range(rng.choice([1, 100, 3000])))]) for _ in range(20)]
    plain.append(dict(chunks=[b"\x16\x03\x01\xff\xff" + b"\x01" * 200]))
    plain.append(dict(chunks=[get(origin.port)]))
    run_all(p.port, plain)
    inner = mutated_cases(rng, origin.port, echo_server.port)[::6]
    run_all(p.port, inner, tls=True)
    tunnel = f"CONNECT 127.0.0.1:{echo_server.port} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
    out = exchange(p.port, [tunnel + b"ping"], tls=True, timeout=3, read_max=43)
    assert out == b"HTTP/1.1 200 Connection Established\r\n\r\nping"
    run_all(p.port, [dict(chunks=[tunnel, b"x" * 50000], close_after_send=True)] * 4, tls=True)
    assert_serving(p, origin, tls=True)
    assert sessions_settle(p) == "0"


def test_upstream_mode_refuses_before_relaying(tmp_path, origin, echo_server):
    up = hwtest.start_proxy(tmp_path / "up", "-timeout", "5")
    front = hwtest.start_proxy(tmp_path / "front", "-timeout", "5", "-remote-address",
                               f"http://127.0.0.1:{up.port}", mode="proxy")
    # A name, not a loopback literal: those go direct.
    name = f"LOCALHOST:{origin.port}"
    for _, fields in FRAMING[:10]:
        out = exchange(front.port, [(f"POST http://{name}/refused HTTP/1.1\r\nHost: {name}\r\n{fields}\r\nhi")
                                    .encode("latin-1")])
        assert status(out) == 400
    cases = [dict(c, chunks=[x.replace(b"127.0.0.1:", b"LOCALHOST:") for x in c["chunks"]])
             for c in mutated_cases(random.Random(SEED + 2), origin.port, echo_server.port)[::4]]
    run_all(front.port, cases)
    assert not [r.path for r in origin.requests if r.path.startswith("/refused")]
    assert "/refused" not in up.log_text()
    for p in (front, up):
        assert_serving(p, origin)
    assert sessions_settle(front) == "0" and sessions_settle(up) == "0"


# The parser's field storage can't hold a value of 64 KiB or more; such a field must be
# refused, never end the process.
LONG_VALUES = [
    ("request-field", "GET http://127.0.0.1:{o}/lv HTTP/1.1\r\nHost: x\r\nX-Long: %s\r\n\r\n"),
    ("request-trailer", "POST http://127.0.0.1:{o}/lv HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "5\r\nhello\r\n0\r\nX-Long: %s\r\n\r\n"),
    ("credentials", "GET http://127.0.0.1:{o}/lv HTTP/1.1\r\nHost: x\r\nProxy-Authorization: Basic %s\r\n\r\n"),
]


@pytest.mark.parametrize("name,data", LONG_VALUES, ids=[c[0] for c in LONG_VALUES])
def test_long_field_values(tmp_path, origin, name, data):
    p = hwtest.start_proxy(tmp_path, "-timeout", "5")
    out = exchange(p.port, [(data.replace("{o}", str(origin.port)) % ("a" * 65534)).encode()])
    # A trailer arrives with the body, after the request went onward: the server refuses
    # the body itself, before anything of an answer went out.
    allowed = (400,) if name == "request-trailer" else (400, 431)
    assert status(out) in allowed, out[:200]
    assert_serving(p, origin)


def test_long_field_value_from_the_origin(tmp_path, origin):
    def answer(sock):
        sock.recv(65536)
        sock.sendall(b"HTTP/1.1 200 OK\r\nX-Long: " + b"a" * 70000 + b"\r\nContent-Length: 2\r\n\r\nhi")
    with hwtest.TcpServer(answer) as bad:
        p = hwtest.start_proxy(tmp_path, "-timeout", "5")
        out = exchange(p.port, [f"GET http://127.0.0.1:{bad.port}/ HTTP/1.1\r\nHost: x\r\n\r\n".encode()])
        assert status(out) == 500, out[:200]
        assert_serving(p, origin)

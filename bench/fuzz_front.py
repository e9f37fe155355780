"""Bounded, seeded campaign of malformed input against the binary, all on loopback.

    /usr/bin/python3 bench/fuzz_front.py --bin build/<you>-asan/src/hopwarden --variant local|auth|tls|proxy --seed N

Starts an origin, a sink, an echo server and the proxy (mode proxy: a second instance in mode local
behind it), throws some 680 cases at it in batches, and after each batch checks that the process
lives, still relays a plain request and wrote no sanitizer report; at the end 400 held connections
and 400 concurrent requests, the session count back to 0, no refused request at the origin and exit
status 255. Prints the problems found; exit status 1 when there are any.
"""
import argparse
import base64
import concurrent.futures as cf
import os
import random
import re
import socket
import ssl
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import hwtest  # noqa: E402

CTX = ssl.create_default_context()
CTX.check_hostname = False
CTX.verify_mode = ssl.CERT_NONE


def sink(sock):
    sock.settimeout(10)
    try:
        while sock.recv(65536):
            pass
    except OSError:
        pass


def echo(sock):
    sock.settimeout(10)
    try:
        while True:
            d = sock.recv(65536)
            if not d:
                return
            sock.sendall(d)
    except OSError:
        pass


def connect(port, tls, timeout):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    if tls:
        s = CTX.wrap_socket(s)
    return s


def run_case(port, tls, case, timeout=4.0):
    """case: dict(chunks=[bytes], gap=float, close_after_send=bool, read_max=int). Returns bytes read."""
    out = b""
    try:
        s = connect(port, tls, timeout)
    except (OSError, ssl.SSLError) as e:
        return b"<connect-fail " + str(e).encode() + b">"
    try:
        for c in case["chunks"]:
            s.sendall(c)
            if case.get("gap"):
                time.sleep(case["gap"])
        if case.get("close_after_send"):
            return b""
        if case.get("half_close"):
            try:
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        end = time.time() + timeout
        while time.time() < end and len(out) < case.get("read_max", 1 << 22):
            try:
                d = s.recv(65536)
            except socket.timeout:
                break
            if not d:
                break
            out += d
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            if case.get("rst"):
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        except OSError:
            pass
    return out


def gen_cases(rng, o, sk, ec, auth):
    """Yields (name, case, expect) where expect is a set of allowed first status codes or None."""
    A = auth
    H = f"Host: 127.0.0.1:{o}\r\n"
    base = f"GET http://127.0.0.1:{o}/ok HTTP/1.1\r\n{H}{A}\r\n".encode()
    bad400 = {400}
    cases = []

    def add(name, data, expect=None, **kw):
        if isinstance(data, str):
            data = data.encode("latin-1")
        c = dict(chunks=[data] if isinstance(data, bytes) else data)
        c.update(kw)
        cases.append((name, c, expect))

    # framing that must be refused before anything is relayed
    for name, fields in [
        ("cl-neg", "Content-Length: -1\r\n"),
        ("cl-huge", "Content-Length: 99999999999999999999999\r\n"),
        ("cl-two", "Content-Length: 5\r\nContent-Length: 6\r\n"),
        ("cl-list", "Content-Length: 5, 6\r\n"),
        ("cl-hex", "Content-Length: 0x10\r\n"),
        ("cl-plus", "Content-Length: +5\r\n"),
        ("cl-space", "Content-Length: 5 5\r\n"),
        ("cl-empty", "Content-Length: \r\n"),
        ("cl-te", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"),
        ("te-gzip", "Transfer-Encoding: gzip\r\n"),
        ("te-gzip-chunked", "Transfer-Encoding: gzip, chunked\r\n"),
        ("te-chunked-gzip", "Transfer-Encoding: chunked, gzip\r\n"),
        ("te-two", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
        ("te-identity", "Transfer-Encoding: identity\r\n"),
        ("te-junk", "Transfer-Encoding: \x01chunked\r\n"),
        ("host-two", "Host: a\r\n"),
        ("hdr-nocolon", "Foo\r\n"),
        ("hdr-space-name", "Foo Bar: x\r\n"),
        ("hdr-space-before-colon", "Foo : x\r\n"),
        ("hdr-nul", "Foo: a\x00b\r\n"),
        ("hdr-cr", "Foo: a\rb\r\n"),
        ("hdr-lf-only", "Foo: a\nBar: b\r\n"),
    ]:
        tag = f"/badframe/{name}"
        add("frame-" + name, f"POST http://127.0.0.1:{o}{tag} HTTP/1.1\r\n{H}{A}{fields}\r\nhello", bad400)
    # Host problems
    for name, h in [("nul", "a\x00b"), ("cr", "a\rb"), ("pct", "a%2fb"), ("space", "a b"), ("at", "u@h"),
                    ("v6-bad", "[::g]"), ("v6-open", "[::1"), ("port0", "h:0"), ("port65536", "h:65536"),
                    ("portbig", "h:99999999999"), ("portneg", "h:-1"), ("colon-only", ":"), ("bare-v6", "::1"),
                    ("long", "a" * 300), ("zone", "[fe80::1%25eth0]")]:
        add("host-" + name, f"GET /badhost/{name} HTTP/1.1\r\nHost: {h}\r\n{A}\r\n", bad400)
    # Targets
    for name, t in [
        ("nul", f"http://127.0.0.1:{o}/a\x00b"),
        ("pct-host", f"http://127.0.0.1%3a{o}/"),
        ("pct-path", f"http://127.0.0.1:{o}/%00%ff%zz%"),
        ("odd-scheme", f"gopher://127.0.0.1:{o}/"),
        ("ftp", f"ftp://127.0.0.1:{o}/"),
        ("file", "file:///etc/passwd"),
        ("js", "javascript:alert(1)"),
        ("noslash", f"http:127.0.0.1:{o}/"),
        ("userinfo", f"http://user:pw@127.0.0.1:{o}/ui"),
        ("userinfo-at", f"http://a@b@127.0.0.1:{o}/ui2"),
        ("v6", f"http://[::1]:{o}/"),
        ("v6-bad", "http://[::zz]:80/"),
        ("v6-noport", "http://[::1]/"),
        ("v6-open", "http://[::1/"),
        ("port0", "http://127.0.0.1:0/"),
        ("port65536", "http://127.0.0.1:65536/"),
        ("portbig", "http://127.0.0.1:99999999999/"),
        ("port-empty", "http://127.0.0.1:/"),
        ("no-host", "http:///x"),
        ("star", "*"),
        ("empty-scheme", "://x/"),
        ("long", f"http://127.0.0.1:{o}/" + "a" * 100000),
        ("long-host", "http://" + "a" * 70000 + "/"),
        ("frag", f"http://127.0.0.1:{o}/x#frag"),
        ("query-only", f"http://127.0.0.1:{o}?q=1"),
        ("https-scheme", f"https://127.0.0.1:{o}/"),
        ("ws", f"ws://127.0.0.1:{o}/"),
        ("unicode", f"http://127.0.0.1:{o}/\xe9\xff"),
    ]:
        add("target-" + name, f"GET {t} HTTP/1.1\r\n{H}{A}\r\n")
    # CONNECT with bad authorities
    for name, t in [("empty", ""), ("noport", "127.0.0.1"), ("port0", "127.0.0.1:0"), ("port65536", "h:65536"),
                    ("portbig", "h:99999999999"), ("url", f"http://127.0.0.1:{sk}/"), ("slash", "/x"),
                    ("v6", f"[::1]:{sk}"), ("v6-bad", "[::1:80"), ("userinfo", f"u:p@127.0.0.1:{sk}"),
                    ("nul", "a\x00b:80"), ("pct", "a%20b:80"), ("colon", ":80"), ("star", "*"),
                    ("long", "a" * 5000 + ":80")]:
        add("connect-" + name, f"CONNECT {t} HTTP/1.1\r\nHost: {t}\r\n{A}\r\n")
    # CONNECT good, then abuse
    good_connect = f"CONNECT 127.0.0.1:{ec} HTTP/1.1\r\nHost: 127.0.0.1:{ec}\r\n{A}\r\n".encode()
    add("connect-early-bytes", [good_connect + b"ping" * 1000])
    add("connect-close-mid", [good_connect, b"x" * 10000], close_after_send=True)
    add("connect-rst-mid", [good_connect, b"x" * 10000], rst=True, read_max=50)
    add("connect-half-close", [good_connect, b"abc"], half_close=True)
    add("connect-refused", f"CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\n{A}\r\n")
    add("connect-body", f"CONNECT 127.0.0.1:{sk} HTTP/1.1\r\nContent-Length: 10\r\n{A}\r\n0123456789")
    add("connect-chunked", f"CONNECT 127.0.0.1:{sk} HTTP/1.1\r\nTransfer-Encoding: chunked\r\n{A}\r\n5\r\nhello\r\n0\r\n\r\n")
    add("connect-http10", f"CONNECT 127.0.0.1:{sk} HTTP/1.0\r\n{A}\r\n")
    add("connect-lower", f"connect 127.0.0.1:{sk} HTTP/1.1\r\n{A}\r\n")
    # versions and prefaces
    add("http09", "GET /\r\n")
    add("http09-abs", f"GET http://127.0.0.1:{o}/\r\n\r\n")
    add("h2-preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes(30))
    add("h2-preface-host", f"PRI * HTTP/2.0\r\n{H}\r\nSM\r\n\r\n")
    add("http20", f"GET http://127.0.0.1:{o}/ HTTP/2.0\r\n{H}{A}\r\n")
    add("http12", f"GET http://127.0.0.1:{o}/ HTTP/1.2\r\n{H}{A}\r\n")
    add("http3", f"GET http://127.0.0.1:{o}/ HTTP/3\r\n{H}{A}\r\n")
    add("http-lower", f"GET http://127.0.0.1:{o}/ http/1.1\r\n{H}{A}\r\n")
    add("http10-nohost", f"GET http://127.0.0.1:{o}/h10 HTTP/1.0\r\n{A}\r\n")
    add("http10-origin-nohost", f"GET /h10 HTTP/1.0\r\n{A}\r\n")
    add("tls-hello-on-plain", bytes.fromhex("160301002a0100002603035a") + os.urandom(40))
    add("method-junk", f"G\x00T http://127.0.0.1:{o}/ HTTP/1.1\r\n{H}{A}\r\n")
    add("method-long", "A" * 10000 + f" http://127.0.0.1:{o}/ HTTP/1.1\r\n{H}{A}\r\n")
    add("method-custom", f"FOO http://127.0.0.1:{o}/ HTTP/1.1\r\n{H}{A}\r\n")
    add("only-crlf", b"\r\n" * 100)
    add("leading-crlf", b"\r\n\r\n" + base)
    add("empty-close", b"", close_after_send=True)
    # Expect
    add("expect-body", [f"POST http://127.0.0.1:{o}/exp HTTP/1.1\r\n{H}{A}Expect: 100-continue\r\nContent-Length: 5\r\n\r\n".encode(), b"hello"], gap=0.3)
    add("expect-nobody", f"POST http://127.0.0.1:{o}/exp HTTP/1.1\r\n{H}{A}Expect: 100-continue\r\nContent-Length: 5\r\n\r\n")
    add("expect-zero", f"POST http://127.0.0.1:{o}/exp HTTP/1.1\r\n{H}{A}Expect: 100-continue\r\nContent-Length: 0\r\n\r\n")
    add("expect-chunked-nobody", f"POST http://127.0.0.1:{o}/exp HTTP/1.1\r\n{H}{A}Expect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n")
    add("expect-junk", f"POST http://127.0.0.1:{o}/exp HTTP/1.1\r\n{H}{A}Expect: 999-foo\r\nContent-Length: 2\r\n\r\nhi")
    # chunked bodies with bad sizes
    for name, body in [("bad-size", "zz\r\nhello\r\n0\r\n\r\n"), ("huge-size", "ffffffffffffffffffff\r\nx\r\n"),
                       ("big-size", "7fffffffffffffff\r\nx"), ("neg", "-5\r\nhello\r\n0\r\n\r\n"),
                       ("no-crlf", "5\r\nhelloXX0\r\n\r\n"), ("lf-only", "5\nhello\n0\n\n"),
                       ("ext", "5;a=b;c\r\nhello\r\n0\r\n\r\n"), ("ext-long", "5;" + "a" * 100000 + "\r\nhello\r\n0\r\n\r\n"),
                       ("trailer", "5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n"), ("trailer-bad", "5\r\nhello\r\n0\r\nbad trailer\r\n\r\n"),
                       ("cut", "5\r\nhel"), ("space-size", " 5\r\nhello\r\n0\r\n\r\n"), ("empty-size", "\r\nhello\r\n0\r\n\r\n"),
                       ("many-small", "1\r\na\r\n" * 5000 + "0\r\n\r\n")]:
        add("chunk-" + name, f"POST http://127.0.0.1:{o}/chunk/{name} HTTP/1.1\r\n{H}{A}Transfer-Encoding: chunked\r\n\r\n{body}",
            half_close=name == "cut")
    # bodies cut short
    add("body-short-close", f"POST http://127.0.0.1:{o}/short HTTP/1.1\r\n{H}{A}Content-Length: 100\r\n\r\nabc", close_after_send=True)
    add("body-short-half", f"POST http://127.0.0.1:{o}/short HTTP/1.1\r\n{H}{A}Content-Length: 100\r\n\r\nabc", half_close=True)
    add("body-big-cl-close", f"POST http://127.0.0.1:{o}/big HTTP/1.1\r\n{H}{A}Content-Length: 1000000000000\r\n\r\n" + "x" * 50000, close_after_send=True)
    add("body-big-cl-rst", f"POST http://127.0.0.1:{o}/big HTTP/1.1\r\n{H}{A}Content-Length: 1000000000000\r\n\r\n" + "x" * 50000, rst=True, read_max=10)
    # pipelining
    add("pipeline-3", base * 3)
    add("pipeline-50", base * 50)
    add("pipeline-then-junk", base + b"\x00\x01garbage\r\n\r\n")
    add("pipeline-post", (f"POST http://127.0.0.1:{o}/p HTTP/1.1\r\n{H}{A}Content-Length: 3\r\n\r\nabc".encode()) * 5)
    add("pipeline-connect-after-get", base + good_connect + b"tunnel")
    add("pipeline-close-mid", base * 20, close_after_send=True)
    # clients that go away
    add("close-mid-answer-big", f"GET http://127.0.0.1:{o}/big HTTP/1.1\r\n{H}{A}\r\n", read_max=1000, rst=True)
    add("close-mid-head", base[:20], close_after_send=True)
    add("rst-mid-head", base[:30], rst=True, read_max=0)
    add("close-mid-answer-err", f"GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n{A}\r\n", close_after_send=True)
    # auth garbage
    for name, v in [("empty", ""), ("basic-empty", "Basic "), ("basic-bad64", "Basic !!!!"), ("basic-nocolon", "Basic dXNlcg=="),
                    ("basic-long", "Basic " + "A" * 100000), ("bearer", "Bearer x"), ("basic-nul", "Basic dQB4OnB3"),
                    ("basic-pad", "Basic ===="), ("basic-space", "Basic    dXNlcjpwdw==   "), ("lower", "basic dXNlcjpwdw=="),
                    ("two", "Basic dXNlcjpwdw==, Basic eA=="), ("unicode", "Basic \xff\xfe")]:
        add("pauth-" + name, f"GET http://127.0.0.1:{o}/pa HTTP/1.1\r\n{H}Proxy-Authorization: {v}\r\n\r\n")
    # sizes
    add("many-headers", f"GET http://127.0.0.1:{o}/many HTTP/1.1\r\n{H}{A}" + "".join(f"X-H{i}: v\r\n" for i in range(5000)) + "\r\n")
    add("hdr-2mib", f"GET http://127.0.0.1:{o}/huge HTTP/1.1\r\n{H}{A}X-Big: " + "a" * (2 << 20) + "\r\n\r\n", {431, 400})
    add("hdr-just-under", f"GET http://127.0.0.1:{o}/under HTTP/1.1\r\n{H}{A}X-Big: " + "a" * ((1 << 20) - 400) + "\r\n\r\n")
    add("loop-id-garbage", f"GET http://127.0.0.1:{o}/loop HTTP/1.1\r\n{H}{A}Hopwarden: \x01\x02, ,,,\r\nHopwarden: " + "x" * 10000 + "\r\n\r\n")
    # slowloris (bounded)
    add("slow-head", [bytes([b]) for b in base[:60]], gap=0.02)
    add("slow-whole", [base[i:i + 7] for i in range(0, len(base), 7)], gap=0.05)
    # random bytes and mutated heads
    for i in range(120):
        n = rng.choice([1, 8, 64, 512, 4096, 70000])
        add(f"random-{i}", bytes(rng.getrandbits(8) for _ in range(n)))
    seeds = [base, good_connect,
             f"POST http://127.0.0.1:{o}/m HTTP/1.1\r\n{H}{A}Content-Length: 5\r\n\r\nhello".encode(),
             f"POST http://127.0.0.1:{o}/m HTTP/1.1\r\n{H}{A}Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n".encode(),
             f"GET /m HTTP/1.1\r\nHost: 127.0.0.1:{o}\r\n{A}\r\n".encode()]
    specials = [b"\x00", b"\r", b"\n", b"\r\n", b"%", b"%00", b"%zz", b":", b"[", b"]", b"@", b" ", b"\t", b"\xff",
                b"-1", b"99999999999999999999", b"0x", b"chunked", b"Content-Length: 3\r\n", b"\r\n\r\n", b"HTTP/1.1"]
    for i in range(400):
        d = bytearray(rng.choice(seeds))
        for _ in range(rng.randint(1, 6)):
            op = rng.randrange(5)
            p = rng.randrange(len(d) + 1)
            if op == 0 and d:
                d[min(p, len(d) - 1)] = rng.getrandbits(8)
            elif op == 1:
                d[p:p] = rng.choice(specials)
            elif op == 2 and d:
                del d[p:p + rng.randint(1, 10)]
            elif op == 3:
                d = d[:p]  # cut head
            else:
                d[p:p] = d[rng.randrange(len(d) + 1):][:rng.randint(1, 40)]
        add(f"mut-{i}", bytes(d), close_after_send=rng.random() < 0.1, half_close=rng.random() < 0.3)
    return cases


def health(port, tls, o, auth, timeout=8):
    req = f"GET http://127.0.0.1:{o}/health HTTP/1.1\r\nHost: 127.0.0.1:{o}\r\n{auth}Connection: close\r\n\r\n".encode()
    r = run_case(port, tls, dict(chunks=[req]), timeout=timeout)
    return r.startswith(b"HTTP/1.1 200") and r.endswith(b"hello"), r[:200]


SAN = re.compile(r"AddressSanitizer|LeakSanitizer|runtime error:|ThreadSanitizer|UndefinedBehavior")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=hwtest.BIN)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--variant", default="local")  # local, auth, tls, proxy
    ap.add_argument("--workers", type=int, default=48)
    ap.add_argument("--only", default="")
    ap.add_argument("--skip", default="")
    args = ap.parse_args()
    hwtest.BIN = args.bin
    rng = random.Random(args.seed)
    wd = tempfile.mkdtemp(prefix=f"fuzz-{args.variant}-{args.seed}-")
    os.makedirs(wd, exist_ok=True)
    env = {"ASAN_OPTIONS": "detect_leaks=0:abort_on_error=1", "UBSAN_OPTIONS": "print_stacktrace=1",
           "TSAN_OPTIONS": "halt_on_error=0"}

    def big_handler(req):
        if req.path.startswith("/big"):
            return 200, {"Content-Type": "x"}, b"b" * (8 << 20)
        return 200, {"Content-Type": "text/plain"}, b"hello"
    origin = hwtest.Origin(big_handler)
    snk = hwtest.TcpServer(sink)
    ech = hwtest.TcpServer(echo)
    auth = ""
    extra = ["-timeout", "5"]
    tls = False
    upstream = None
    if args.variant == "auth":
        extra += ["-local-auth", "user:pw"]
        auth = "Proxy-Authorization: Basic " + base64.b64encode(b"user:pw").decode() + "\r\n"
    if args.variant == "tls":
        tls = True
    if args.variant == "proxy":
        upstream = hwtest.start_proxy(wd + "/up", *extra, mode="local", env=env)
        p = hwtest.start_proxy(wd + "/front", *extra, "-remote-address", f"http://127.0.0.1:{upstream.port}",
                               mode="proxy", env=env)
    else:
        p = hwtest.start_proxy(wd, *extra, tls=tls, env=env)
    procs = [p] + ([upstream] if upstream else [])
    cases = gen_cases(rng, origin.port, snk.port, ech.port, auth)
    if args.variant == "proxy":
        # loopback literals skip the upstream; use a name that does not
        cases = [(n, dict(c, chunks=[x.replace(b"127.0.0.1:", b"LOCALHOST:") for x in c["chunks"]]), e)
                 for n, c, e in cases]
    if args.skip:
        cases = [c for c in cases if not re.search(args.skip, c[0])]
    if args.only:
        cases = [c for c in cases if re.search(args.only, c[0])]
    print(f"{len(cases)} cases, variant {args.variant}, proxy port {p.port}", flush=True)
    problems = []
    t0 = time.time()
    batch = 60
    for b in range(0, len(cases), batch):
        chunk = cases[b:b + batch]
        with cf.ThreadPoolExecutor(args.workers) as ex:
            futs = {ex.submit(run_case, p.port, tls, c): (n, c, e) for n, c, e in chunk}
            for f in cf.as_completed(futs):
                n, c, e = futs[f]
                out = f.result()
                m = re.match(rb"HTTP/1\.[01] (\d{3})", out)
                st = int(m.group(1)) if m else None
                if e is not None and st not in e:
                    problems.append(f"WRONG {n}: expected {e} got {out[:300]!r}")
                if os.environ.get("VERBOSE"):
                    print(n, out[:160])
        for q in procs:
            if q.proc.poll() is not None:
                problems.append(f"DIED after batch {b}: rc={q.proc.returncode}\n{q.stderr()[-5000:]}")
                print("\n".join(problems))
                return 1
        ok, r = health(p.port, tls, origin.port, auth)
        if not ok:
            problems.append(f"UNHEALTHY after batch {b}: {r!r}")
        for q in procs:
            err = q._read_err()
            if SAN.search(err):
                problems.append(f"SANITIZER after batch {b}:\n{err[-6000:]}")
                break
        print(f"batch {b}: {time.time() - t0:.1f}s, problems {len(problems)}", flush=True)
    # hundreds of concurrent connections
    socks = []
    for i in range(400):
        try:
            s = connect(p.port, tls, 5)
            s.sendall(f"GET http://127.0.0.1:{origin.port}/c{i} HTTP/1.1\r\nHost: x\r\n{auth}".encode())
            socks.append(s)
        except (OSError, ssl.SSLError) as e:
            problems.append(f"concurrent connect {i} failed: {e}")
            break
    ok, r = health(p.port, tls, origin.port, auth)
    if not ok:
        problems.append(f"UNHEALTHY with 400 open partial heads: {r!r}")
    for s in socks:
        s.close()
    with cf.ThreadPoolExecutor(200) as ex:
        reqs = [ex.submit(health, p.port, tls, origin.port, auth, 20) for _ in range(400)]
        bad = [f.result()[1] for f in reqs if not f.result()[0]]
    if bad:
        problems.append(f"{len(bad)} of 400 concurrent requests failed, e.g. {bad[0]!r}")
    # sessions back to 0
    end = time.time() + 20
    last = ""
    while time.time() < end:
        time.sleep(1.2)
        st = re.findall(r"session: (-?\d+)", p.stdout())
        last = st[-1] if st else "?"
        if last == "0":
            break
    if last != "0":
        problems.append(f"SESSION LEAK: status shows session {last}")
    origin_bad = [r.path for r in origin.requests if r.path.startswith("/badframe") or r.path.startswith("/badhost")]
    if origin_bad:
        problems.append(f"RELAYED bad framing: {origin_bad}")
    for q in procs:
        err = q._read_err()
        if SAN.search(err):
            problems.append(f"SANITIZER:\n{err[-6000:]}")
    for q in procs:
        rc = q.stop()
        if rc != 255:
            problems.append(f"exit status {rc} (expected 255): {q.stderr()[-3000:]}")
    print(f"done in {time.time() - t0:.1f}s")
    print("\n".join(problems) if problems else "NO PROBLEMS")
    hwtest.kill_all()
    return 1 if problems else 0


if __name__ == "__main__":
    try:
        rc = main()
    finally:
        hwtest.kill_all()
    sys.exit(rc)

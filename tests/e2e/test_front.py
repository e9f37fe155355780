"""The front end through the real binary: relaying, loop guard, error answers, framing
refusals, shutdown and the write deadline."""
import gzip
import re
import signal
import socket
import threading
import time

import pytest

import framing
import hwtest
from hwtest import Origin, TcpServer, curl, free_port, raw_exchange, read_head, read_http_response, start_proxy


def instance_id(proxy):
    line = proxy.wait_log(r"instance \S+ running mode")
    return re.search(r"instance (\S+) running mode", line).group(1)


def split(resp):
    head, _, body = resp.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


@pytest.fixture
def origin():
    with Origin() as o:
        yield o


@pytest.fixture
def proxy(tmp_path):
    return start_proxy(tmp_path / "p")


def test_absolute_form_get_and_posts(proxy, origin):
    r = curl("-x", proxy.proxy_url, origin.url("/a?x=1"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"hello"
    r = curl("-x", proxy.proxy_url, "--data-binary", "length-body", origin.url("/len"))
    assert r.stdout == b"hello"
    r = curl("-x", proxy.proxy_url, "-H", "Transfer-Encoding: chunked", "--data-binary", "chunked-body",
             origin.url("/chunk"))
    assert r.stdout == b"hello"
    got = {q.path: q for q in origin.requests}
    assert got["/a?x=1"].method == "GET"
    assert got["/len"].body == b"length-body"
    assert got["/chunk"].body == b"chunked-body"
    for q in origin.requests:
        assert q.headers.get("Proxy-Connection") is None
    assert re.search(r"\[I\]  127\.0\.0\.1:\d+ 127\.0\.0\.1:%d http GET %s " % (origin.port, re.escape(origin.url("/a?x=1"))),
                     proxy.log_text())


def test_origin_form_is_relayed_to_the_host_field(proxy, origin):
    r = curl(f"http://127.0.0.1:{proxy.port}/rel?q=2", "-H", f"Host: 127.0.0.1:{origin.port}")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"hello"
    assert origin.requests[0].path == "/rel?q=2"
    proxy.wait_log(r"\[W\]  the request is not proxy request, transport to local network")


def test_loop_guard_answers_400_after_a_second(proxy, origin):
    pid = instance_id(proxy)
    t0 = time.time()
    r = curl("-x", proxy.proxy_url, "-H", f"Hopwarden: {pid}", "-w", "%{http_code}", origin.url("/"))
    took = time.time() - t0
    assert 0.95 <= took < 5, took
    assert r.stdout == b"loop request\n400"
    # Our id as a later value is refused too: the request went round.
    r = curl("-x", proxy.proxy_url, "-H", "Hopwarden: 00000000-0000000000000000-00000000",
             "-H", f"Hopwarden: {pid}", "-w", "%{http_code}", origin.url("/"))
    assert r.stdout == b"loop request\n400"
    assert origin.requests == []


def test_origin_form_aimed_at_the_listener_is_a_loop(proxy):
    t0 = time.time()
    r = curl(f"http://127.0.0.1:{proxy.port}/self", "-w", "%{http_code}")
    took = time.time() - t0
    assert r.stdout == b"loop request\n400"
    assert 0.95 <= took < 5, took


def loopback_alias():
    """A name other than localhost that resolves to a loopback address: the upstream
    forwarder sends loopback destinations directly, so a chain test needs a name."""
    try:
        with open("/etc/hosts") as f:
            for line in f:
                parts = line.split("#")[0].split()
                if len(parts) >= 2 and parts[0].startswith("127."):
                    for name in parts[1:]:
                        if name != "localhost" and "." not in name:
                            return name
    except OSError:
        pass
    return None


def test_two_instances_in_a_row_add_their_ids_in_order(tmp_path, origin):
    alias = loopback_alias()
    if alias is None:
        pytest.skip("no loopback alias in /etc/hosts")
    inner = start_proxy(tmp_path / "inner")
    outer = start_proxy(tmp_path / "outer", "-remote-address", f"http://127.0.0.1:{inner.port}", mode="proxy")
    r = curl("-x", outer.proxy_url, "-H", "Hopwarden: CLIENT", f"http://{alias}:{origin.port}/two")
    assert r.stdout == b"hello", r.stderr
    assert origin.requests[0].headers.get_all("Hopwarden") == ["CLIENT", instance_id(outer), instance_id(inner)]


def test_refused_destination_gets_500_with_the_forwarder_text(proxy):
    port = free_port()
    url = f"http://127.0.0.1:{port}/x"
    t0 = time.time()
    r = curl("-x", proxy.proxy_url, "-i", url)
    took = time.time() - t0
    assert 0.95 <= took < 5, took
    head, body = split(r.stdout)
    assert head.startswith("HTTP/1.1 500 Internal Server Error")
    assert "Content-Type: text/plain; charset=utf-8" in head
    text = body.decode()
    assert text.startswith(f"transport 127.0.0.1:{port} {url} failed! ")
    assert "connection refused" in text and text.endswith("\n")
    proxy.wait_log(r"\[W\]  transport 127\.0\.0\.1:%d .* failed! .*connection refused" % port)


def test_origin_status_outside_100_to_599_is_a_failed_exchange(proxy):
    def answer(sock):
        sock.recv(65536)
        sock.sendall(b"HTTP/1.1 099 X\r\nContent-Length: 2\r\n\r\nok")
        sock.settimeout(10)
        while sock.recv(65536):  # until the proxy closes
            pass
    with TcpServer(answer) as o:
        url = f"http://127.0.0.1:{o.port}/s"
        r = curl("-x", proxy.proxy_url, "-i", url)
    head, body = split(r.stdout)
    assert head.startswith("HTTP/1.1 500 Internal Server Error"), r.stdout
    want = f'transport 127.0.0.1:{o.port} {url} failed! malformed HTTP status code "099"'
    assert body.decode() == want + "\n"
    proxy.wait_log(r"\[W\]  " + re.escape(want) + "$")


def test_redirect_passes_unchanged(proxy):
    def handler(req):
        return 302, [("Location", "/elsewhere"), ("X-Multi", "1"), ("X-Multi", "2")], b"moved"
    with Origin(handler) as o:
        r = curl("-x", proxy.proxy_url, "-i", o.url("/r"))
    head, body = split(r.stdout)
    assert head.startswith("HTTP/1.1 302 Found")
    assert "\r\nLocation: /elsewhere" in head
    assert "X-Multi: 1\r\nX-Multi: 2" in head
    assert body == b"moved"


def test_gzip_is_decoded_for_a_client_that_asked_for_no_coding(proxy):
    plain = b"squeeze me " * 200

    def handler(req):
        if "gzip" in (req.headers.get("Accept-Encoding") or ""):
            return 200, {"Content-Encoding": "gzip"}, gzip.compress(plain)
        return 200, {}, b"not compressed"
    with Origin(handler) as o:
        r = curl("-x", proxy.proxy_url, "-i", o.url("/z"))
    head, body = split(r.stdout)
    assert body == plain
    assert "content-encoding" not in head.lower()


@pytest.fixture(scope="module")
def framing_proxy(tmp_path_factory):
    p = start_proxy(tmp_path_factory.mktemp("framing"))
    hwtest._live.remove(p.proc)  # lives for the module, not one test
    yield p
    p.stop(timeout=10)
    if p.proc.poll() is None:
        p.proc.kill()


@pytest.mark.parametrize("name,fields", framing.FRAMING, ids=[c[0] for c in framing.FRAMING])
def test_ambiguous_framing_is_refused_before_the_origin(framing_proxy, origin, name, fields):
    data = framing.request_text(name, fields, origin.port).encode("latin-1")
    resp = raw_exchange(framing_proxy.port, data, timeout=5)
    assert resp.startswith(b"HTTP/1.1 400 Bad Request\r\n"), resp
    assert b"Connection: close" in resp
    assert origin.requests == []


@pytest.mark.parametrize("req", [
    b"GET {url} HTTP/1.1\r\nHost: bad%0d%0ahost\r\n\r\n",
    b"GET http://127.0.0.1:0/ HTTP/1.1\r\nHost: {host}\r\n\r\n",
], ids=["escaped-host", "port-0"])
def test_bad_requests_are_refused(proxy, origin, req):
    data = req.replace(b"{url}", origin.url("/f").encode()).replace(b"{host}", f"127.0.0.1:{origin.port}".encode())
    resp = raw_exchange(proxy.port, data, timeout=5)
    assert resp.startswith(b"HTTP/1.1 400 Bad Request\r\n"), resp
    assert b"Connection: close" in resp
    assert origin.requests == []


MALFORMED_CHUNKED = [
    ("open-quote", b'5;a="x\r\nhello\r\n0\r\n\r\n', b""),
    ("bare-lf", b"5\nhello\n0\n\n", b""),
    ("late-open-quote", b'5\r\nhello\r\n3;a="\r\nabc\r\n0\r\n\r\n', b"hello"),
    ("lf-in-quoted-extension", b'5;a="x\ny"\r\nhello\r\n0\r\n\r\n', b""),
]


@pytest.mark.parametrize("body,relayed", [c[1:] for c in MALFORMED_CHUNKED], ids=[c[0] for c in MALFORMED_CHUNKED])
def test_malformed_chunked_body_gets_400_and_ends_the_origin_exchange(proxy, body, relayed):
    received = []  # what each origin connection got before it was closed
    closed = threading.Event()

    def record(sock):
        data = b""
        sock.settimeout(10)
        try:
            while True:
                d = sock.recv(65536)
                if not d:
                    break
                data += d
        finally:
            received.append(data)
            closed.set()
    with TcpServer(record) as o:
        head = (f"POST http://127.0.0.1:{o.port}/c HTTP/1.1\r\nHost: 127.0.0.1:{o.port}\r\n"
                "Transfer-Encoding: chunked\r\n\r\n").encode()
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
            t0 = time.time()
            s.sendall(head + body)  # and keeps its side open
            st, resp_head, _ = read_http_response(s, timeout=10)
            took = time.time() - t0
        assert st == 400, resp_head
        assert "\r\nConnection: close" in resp_head
        assert took < 2  # not the 30 s read timeout
        assert closed.wait(5), "the origin connection stays open"
    assert len(received) == 1
    sent_on = received[0].partition(b"\r\n\r\n")[2]
    if relayed:
        assert received[0].startswith(b"POST /c HTTP/1.1\r\n")
        assert relayed in sent_on and not sent_on.endswith(b"0\r\n\r\n")
    else:
        assert received[0] == b""
    assert b'a="' not in received[0] and b"abc" not in received[0]


@pytest.mark.parametrize("split", [None, 4500], ids=["whole", "split"])
def test_overlong_chunk_line_is_refused_however_it_arrives(proxy, origin, split):
    # A chunk-size line beyond the limit is refused when it comes in pieces (the proxy
    # would otherwise wait on it); arriving in one read must not make it acceptable.
    head = (f"POST {origin.url('/x')} HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n"
            "Transfer-Encoding: chunked\r\n\r\n").encode()
    body = b"5;e=" + b"v" * 5000 + b"\r\nhello\r\n0\r\n\r\n"
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
        if split:
            s.sendall(head + body[:split])
            time.sleep(0.3)
            body = body[split:]
        else:
            body = head + body
        try:
            s.sendall(body)
        except OSError:
            pass  # refused before the rest arrived
        st, resp_head, _ = read_http_response(s, timeout=10)
    assert st == 400, resp_head
    assert origin.requests == []


def test_keep_alive_carries_several_requests(proxy, origin):
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=5) as s:
        for i in range(3):
            s.sendall(f"GET {origin.url(f'/k{i}')} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            status, head, body = hwtest.read_http_response(s)
            assert (status, body) == (200, b"hello")
    assert [q.path for q in origin.requests] == ["/k0", "/k1", "/k2"]


# How a keep-alive client ends: its FIN in the same segment as a request (TCP_CORK holds
# the bytes back until shutdown tacks the FIN onto them), behind two pipelined ones, or on
# its own after an answer was read. The proxy answers what came and closes at once; a FIN
# it missed would leave the connection open until the 30 s read deadline.
@pytest.mark.parametrize("requests,fin", [
    ([1], "with"),
    ([1, 1], "with"),
    ([1, 1, 1, 1], "with"),
    ([1, 1, 2], "with"),
    ([1, 1, 1], "after"),
    ([1], "after"),
], ids=["with-first", "with-second", "with-fourth", "with-two-pipelined", "after-third", "after-first"])
def test_keep_alive_client_that_half_closes_is_answered_and_closed(proxy, origin, requests, fin):
    n = 0
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
        for k, batch in enumerate(requests):
            last = k == len(requests) - 1
            data = b""
            for _ in range(batch):
                data += f"GET {origin.url(f'/h{n}')} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
                n += 1
            if last and fin == "with":
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
                s.sendall(data)
                s.shutdown(socket.SHUT_WR)
            else:
                s.sendall(data)
            for _ in range(batch):
                status, head, body = hwtest.read_http_response(s)
                assert (status, body) == (200, b"hello"), head
        if fin == "after":
            s.shutdown(socket.SHUT_WR)
        s.settimeout(5)
        t0 = time.monotonic()
        assert s.recv(1) == b"", "the proxy sent more than the answers"
        assert time.monotonic() - t0 < 5
    assert [q.path for q in origin.requests] == [f"/h{i}" for i in range(n)]


def test_request_in_progress_completes_during_shutdown(proxy):
    entered = threading.Event()

    def handler(req):
        entered.set()
        time.sleep(1.0)
        return 200, {}, b"finished"
    with Origin(handler) as o:
        out = {}
        t = threading.Thread(target=lambda: out.setdefault("r", curl("-x", proxy.proxy_url, o.url("/slow"))))
        t.start()
        assert entered.wait(5)
        proxy.proc.send_signal(signal.SIGTERM)
        t.join(15)
        assert out["r"].stdout == b"finished", out["r"].stderr
        assert proxy.stop() == 255
    proxy.wait_log(r"\[E\]  http server  http: Server closed")
    assert "ready to shut down fail" not in proxy.log_text()


def test_write_deadline_spares_a_slow_answer_that_keeps_flowing(tmp_path):
    # Three times the timeout to deliver, with bytes every 0.3 s: never cut.
    proxy = start_proxy(tmp_path / "p", "-timeout", "1")

    def dribble(c):
        c.settimeout(5)
        if read_head(c) is None:
            return
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"x" * 100)
        for _ in range(9):
            time.sleep(0.3)
            c.sendall(b"x" * 100)
    with TcpServer(dribble) as srv:
        t0 = time.time()
        r = curl("-x", proxy.proxy_url, f"http://127.0.0.1:{srv.port}/slow", timeout=10)
        took = time.time() - t0
    assert r.returncode == 0, (r.returncode, r.stderr)
    assert r.stdout == b"x" * 1000
    assert 2.5 <= took < 8, took


def test_connect_answers_exactly_and_carries_bytes_sent_early(proxy, origin):
    # The inner request rides in the same packet as the CONNECT head.
    data = (f"CONNECT 127.0.0.1:{origin.port} HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n\r\n"
            f"GET /inside HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").encode()
    resp = raw_exchange(proxy.port, data, timeout=5)
    established = b"HTTP/1.1 200 Connection Established\r\n\r\n"
    assert resp.startswith(established), resp
    assert resp[len(established):].startswith(b"HTTP/1.1 200 ")
    assert resp.endswith(b"hello")
    assert origin.requests[0].path == "/inside"
    proxy.wait_log(r"\[I\]  connect 127\.0\.0\.1:\d+ <-> 127\.0\.0\.1:%d close" % origin.port)


def test_connect_to_a_refused_port_gets_500_naming_the_address(proxy):
    port = free_port()
    data = f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    resp = raw_exchange(proxy.port, data, timeout=5)
    head, body = split(resp)
    assert head.startswith("HTTP/1.1 500 Internal Server Error")
    assert body == f"can't forward hostname 127.0.0.1:{port}\n".encode()
    proxy.wait_log(r"\[E\]  can't forward hostname 127\.0\.0\.1:%d .*refused" % port)


def test_large_bodies_stream_both_ways(proxy, tmp_path):
    big = bytes(range(256)) * (12 * 1024)  # 3 MiB

    def handler(req):
        return 200, {}, big if req.method == "GET" else str(len(req.body)).encode()
    upload = tmp_path / "up.bin"
    upload.write_bytes(big)
    with Origin(handler) as o:
        r = curl("-x", proxy.proxy_url, "--data-binary", f"@{upload}", o.url("/up"))
        assert r.stdout == str(len(big)).encode(), r.stderr
        r = curl("-x", proxy.proxy_url, "-H", "Transfer-Encoding: chunked", "--data-binary", f"@{upload}", o.url("/up"))
        assert r.stdout == str(len(big)).encode(), r.stderr
        r = curl("-x", proxy.proxy_url, o.url("/down"))
        assert r.stdout == big
    assert o.requests[0].body == big

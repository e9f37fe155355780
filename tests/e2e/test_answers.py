"""Reading origins' answers: trailers from nginx over HTTP/1.1 and HTTP/2, transfer codings
kept or undone, hostile chunked answers cut off with the proxy's memory bounded, and a POST
never sent twice when a kept connection drops it."""
import shutil
import socket
import threading
import time
import zlib

import pytest

import hwtest

needs_nginx = pytest.mark.skipif(not shutil.which("nginx"), reason="nginx is needed")


def exchange(port, request, timeout=15):
    """Sends request to the proxy, reads until it closes: (status, head text, raw body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        data = b""
        end = time.time() + timeout
        while time.time() < end:
            try:
                chunk = s.recv(65536)
            except (socket.timeout, ConnectionResetError):
                break
            if not chunk:
                break
            data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if len(lines[0].split()) > 1 else 0
    return status, head.decode("latin-1"), rest


def field(head, name):
    for line in head.split("\r\n")[1:]:
        k, _, v = line.partition(":")
        if k.strip().lower() == name.lower():
            return v.strip()
    return None


def dechunk(raw):
    """A chunked body: (data, trailer lines, complete)."""
    data = b""
    while True:
        line, sep, raw = raw.partition(b"\r\n")
        if not sep:
            return data, [], False
        size = int(line.split(b";")[0], 16)
        if size == 0:
            trailers = []
            while True:
                t, sep, raw = raw.partition(b"\r\n")
                if not sep:
                    return data, trailers, False
                if not t:
                    return data, trailers, True
                trailers.append(t.decode("latin-1"))
        if len(raw) < size + 2:
            return data + raw[:size], [], False
        data += raw[:size]
        raw = raw[size + 2:]


def get(url, version="1.1", extra=""):
    host = url.split("/")[2]
    return (f"GET {url} HTTP/{version}\r\nHost: {host}\r\n{extra}Connection: close\r\n\r\n").encode()


@pytest.fixture(scope="module")
def nginx(tmp_path_factory):
    """nginx with trailers on every answer: HTTP/1.1 on one port, HTTP/2 over TLS on another."""
    d = hwtest.localhost_cert(tmp_path_factory.mktemp("nginx-trailers"), rsa=True)
    www = d / "www"
    www.mkdir()
    (www / "index.html").write_text("hello with trailers\n")
    plain = tls = hwtest.free_port()
    while tls == plain:
        tls = hwtest.free_port()
    with hwtest.nginx(d, f"""
    access_log off;
    server {{
        listen 127.0.0.1:{plain};
        listen 127.0.0.1:{tls} ssl http2;
        ssl_certificate {d}/cert.pem;
        ssl_certificate_key {d}/key.pem;
        root {www};
        add_header Trailer "X-Check, grpc-status";
        add_trailer X-Check abc123 always;
        add_trailer grpc-status 0 always;
    }}""", [plain, tls], connections=256):
        yield {"plain": plain, "tls": tls, "dir": d}


@needs_nginx
@pytest.mark.parametrize("scheme", ["http", "https"])
def test_trailers_from_nginx_reach_the_client(tmp_path, nginx, scheme):
    p = hwtest.start_proxy(tmp_path / "hw", env={"SSL_CERT_FILE": str(nginx["dir"] / "cert.pem")})
    port = nginx["plain"] if scheme == "http" else nginx["tls"]
    st, head, raw = exchange(p.port, get(f"{scheme}://127.0.0.1:{port}/index.html"))
    assert st == 200, head
    assert field(head, "Transfer-Encoding") == "chunked", head
    data, trailers, complete = dechunk(raw)
    assert complete and data == b"hello with trailers\n"
    assert trailers == ["X-Check: abc123", "Grpc-Status: 0"]


def coded_origin(answers):
    """A raw origin: each connection reads one request head and sends answers[path]."""
    def on_conn(c):
        data = hwtest.read_head(c)
        if data is None:
            return
        path = data.split(b" ")[1].decode()
        c.sendall(answers[path])
    return hwtest.TcpServer(on_conn)


def chunk(data):
    return b"%x\r\n%s\r\n0\r\n\r\n" % (len(data), data)


def gzipped(data):
    z = zlib.compressobj(wbits=31)
    return z.compress(data) + z.flush()


def test_transfer_codings_kept_or_undone(tmp_path):
    answers = {
        "/deflate": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: deflate, chunked\r\n\r\n" + chunk(b"coded bytes"),
        "/gzip": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunk(gzipped(b"plain text")),
        "/bad": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\nxyz",
    }
    with coded_origin(answers) as o:
        p = hwtest.start_proxy(tmp_path / "hw")
        base = f"http://127.0.0.1:{o.port}"
        st, head, raw = exchange(p.port, get(base + "/deflate"))
        assert st == 200 and field(head, "Transfer-Encoding") == "deflate, chunked", head
        assert dechunk(raw)[0] == b"coded bytes"
        st, head, raw = exchange(p.port, get(base + "/gzip"))
        assert st == 200 and field(head, "Transfer-Encoding") == "chunked", head
        assert dechunk(raw)[0] == b"plain text"
        # An HTTP/1.0 client cannot be told of the coding: the error answer instead.
        st, head, raw = exchange(p.port, get(base + "/deflate", version="1.0"))
        assert st == 500, head
        assert raw.decode().startswith(f"transport 127.0.0.1:{o.port} {base}/deflate"), raw
        st, head, raw = exchange(p.port, get(base + "/bad"))
        assert st == 500 and b"bad Transfer-Encoding" in raw, (head, raw)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


HOSTILE = {
    "extension": (b"1;", b"a" * 65536),
    "zeros": (b"", b"0" * 65536),
    "trailer-field": (b"0\r\nX-T: ", b"v" * 65536),
    "trailer-fields": (b"0\r\n", b"X-T: v\r\n" * 8192),
    "after-data": (b"5\r\nhello\r\n", b"0" * 65536),
}


@pytest.mark.parametrize("kind", sorted(HOSTILE))
def test_endless_chunk_lines_and_trailers_are_cut_off(tmp_path, kind):
    prefix, filler = HOSTILE[kind]
    sent = [0]
    cut = threading.Event()

    def on_conn(c):
        if hwtest.read_head(c) is None:
            return
        c.settimeout(10)
        c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + prefix)
        try:
            while sent[0] < (512 << 20):
                c.sendall(filler)
                sent[0] += len(filler)
        except OSError:
            cut.set()

    with hwtest.TcpServer(on_conn) as o:
        p = hwtest.start_proxy(tmp_path / "hw")
        url = f"http://127.0.0.1:{o.port}/endless"
        st, head, raw = exchange(p.port, get(url), timeout=30)
        assert cut.wait(10), "the proxy kept reading"
        assert sent[0] < (32 << 20)
        assert rss_kib(p.proc.pid) < 200 * 1024
        if kind == "after-data":
            # Part of the body went out: the client's connection ends without the last chunk.
            assert st == 200, head
            data, _, complete = dechunk(raw)
            assert data == b"hello" and not complete
        else:
            assert st == 500, head
            assert raw.decode().startswith(f"transport 127.0.0.1:{o.port} {url}"), raw


def test_post_is_not_sent_again_on_a_fresh_connection(tmp_path):
    """A kept connection that the origin closes after reading a POST whole: the client gets
    the error answer, the origin saw the POST once; a GET in its place is sent again."""
    seen = []
    lock = threading.Lock()

    def on_conn(c):
        buf = b""
        for n in range(2):
            while b"\r\n\r\n" not in buf:
                more = c.recv(65536)
                if not more:
                    return
                buf += more
            head, _, buf = buf.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                k, _, v = line.partition(b":")
                if k.strip().lower() == b"content-length":
                    length = int(v)
            while len(buf) < length:
                buf += c.recv(65536)
            body, buf = buf[:length], buf[length:]
            with lock:
                seen.append(head.split(b" ")[0] + b" " + body)
            if n == 1:
                return  # the origin restarts, the second request unanswered
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")

    with hwtest.TcpServer(on_conn) as o:
        p = hwtest.start_proxy(tmp_path / "hw")
        base = f"http://127.0.0.1:{o.port}"
        with socket.create_connection(("127.0.0.1", p.port), timeout=15) as s:
            s.sendall(f"GET {base}/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            st, _, body = hwtest.read_http_response(s)
            assert st == 200 and body == b"ok"
            s.sendall(f"POST {base}/pay HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc".encode())
            st, _, body = hwtest.read_http_response(s)
        assert st == 500, body
        assert seen.count(b"POST abc") == 1, seen
        with socket.create_connection(("127.0.0.1", p.port), timeout=15) as s:
            s.sendall(f"GET {base}/a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            assert hwtest.read_http_response(s)[0] == 200
            s.sendall(f"GET {base}/b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            st, _, body = hwtest.read_http_response(s)
        assert st == 200 and body == b"ok"  # sent again on a fresh connection

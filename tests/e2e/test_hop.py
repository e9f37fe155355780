"""Fields of one connection stay on it: those a Connection field names, Keep-Alive, TE,
Upgrade and Proxy-Connection never reach the next hop, in requests and in answers, over
HTTP/1.1 and HTTP/2, directly and through an upstream instance. An HTTP/1.0 request
with a transfer coding is refused."""
import base64
import re
import socket

import pytest

import hwtest
from hwtest import Origin, raw_exchange, read_http_response, start_proxy


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return hwtest.localhost_cert(tmp_path_factory.mktemp("pki"))


class H2Recorder:
    """A TLS HTTP/2 origin that records each request's fields and answers "ok". The h2
    library refuses a request carrying connection fields, which fails the exchange."""

    def __init__(self, pki):
        self.ctx = hwtest.h2_server_context(pki)
        self.requests = []  # [(name, value)] per request, pseudo-fields left out
        self.server = hwtest.TcpServer(self._serve)
        self.port = self.server.port

    def _serve(self, raw):
        import h2.config
        import h2.connection
        import h2.events
        try:
            s = self.ctx.wrap_socket(raw, server_side=True)
            conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
            conn.initiate_connection()
            s.sendall(conn.data_to_send())
            while True:
                data = s.recv(65536)
                if not data:
                    return
                for ev in conn.receive_data(data):
                    if isinstance(ev, h2.events.RequestReceived):
                        self.requests.append([(k, v) for k, v in ev.headers if not k.startswith(":")])
                        conn.send_headers(ev.stream_id, [(":status", "200"), ("content-length", "2")])
                        conn.send_data(ev.stream_id, b"ok", end_stream=True)
                s.sendall(conn.data_to_send())
        except Exception:
            raw.close()

    def close(self):
        self.server.close()


def route(tmp_path, pki, via):
    env = {"SSL_CERT_FILE": str(pki / "cert.pem")}
    if via == "direct":
        return start_proxy(tmp_path / "hw", env=env), "127.0.0.1"
    up = start_proxy(tmp_path / "up", mode="local", env=env)
    front = start_proxy(tmp_path / "front", "-remote-address", f"http://127.0.0.1:{up.port}", mode="proxy", env=env)
    return front, "LOCALHOST"  # loopback names would skip the upstream


def get(proxy, url, fields=""):
    host = url.split("/")[2]
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=15) as s:
        s.sendall(f"GET {url} HTTP/1.1\r\nHost: {host}\r\n{fields}X-End: kept\r\n\r\n".encode())
        return read_http_response(s)


# id, the client's fields, names that must not arrive, TE an HTTP/2 origin gets (it is
# always told that trailers are taken: they are relayed)
REQUEST_CASES = [
    ("named", "Connection: keep-alive, X-Hop\r\nX-Hop: secret\r\n", ["x-hop", "keep-alive"], "trailers"),
    ("two-fields-any-case", "Connection: x-a\r\nconnection: X-B ,, \r\nX-A: 1\r\nx-b: 2\r\n", ["x-a", "x-b"], "trailers"),
    ("fixed", "Keep-Alive: timeout=5\r\nTE: deflate\r\nUpgrade: foo/1\r\nProxy-Connection: keep-alive\r\n",
     ["keep-alive", "te", "upgrade", "proxy-connection"], "trailers"),
    ("te-trailers", "TE: deflate;q=0.5, Trailers\r\nConnection: TE\r\n", ["te"], "trailers"),
    ("host-named", "Connection: Host, X-Hop\r\nX-Hop: 1\r\n", ["x-hop"], "trailers"),
]


@pytest.mark.parametrize("via", ["direct", "upstream"])
@pytest.mark.parametrize("proto", ["http1", "h2"])
def test_request_keeps_its_connection_fields(tmp_path, pki, via, proto):
    o = H2Recorder(pki) if proto == "h2" else Origin()
    try:
        p, host = route(tmp_path, pki, via)
        scheme = "https" if proto == "h2" else "http"
        for i, (name, fields, gone, h2_te) in enumerate(REQUEST_CASES):
            status, head, body = get(p, f"{scheme}://{host}:{o.port}/{name}", fields)
            assert status == 200, (name, head, body)
            assert len(o.requests) == i + 1, name
            if proto == "h2":
                got = o.requests[-1]
                names = [k for k, _ in got]
                assert [v for k, v in got if k == "te"] == ([h2_te] if h2_te else []), (name, got)
            else:
                got = o.requests[-1].headers
                names = [k.lower() for k in got.keys()]
                assert got.get_all("Host") == [f"{host}:{o.port}"], (name, got.items())
            assert "x-end" in names, (name, names)
            for g in gone:
                if not (proto == "h2" and g == "te" and h2_te):
                    assert g not in names, (name, g, names)
            assert "connection" not in names, (name, names)
    finally:
        o.close()


# Fields a Connection field names are for the proxy itself: it still uses them (the
# credentials, the loop guard) before they go.
def test_named_fields_still_serve_the_proxy(tmp_path):
    with Origin() as o:
        p = start_proxy(tmp_path / "hw", "-local-auth", "user:secret")
        cred = base64.b64encode(b"user:secret").decode()
        status, head, _ = get(p, o.url("/in"), f"Connection: Proxy-Authorization\r\nProxy-Authorization: Basic {cred}\r\n")
        assert status == 200, head
        assert o.requests[0].headers.get("Proxy-Authorization") is None
        own = re.search(r"instance (\S+) running mode", p.wait_log("running mode")).group(1)
        status, _, body = get(p, o.url("/again"), f"Connection: Hopwarden\r\nHopwarden: {own}\r\n")
        assert (status, body) == (400, b"loop request\n")
        assert len(o.requests) == 1


# id, the origin's fields, names the client must not see
ANSWER_CASES = [
    ("named", [("Connection", "X-Internal"), ("X-Internal", "secret")], ["x-internal"]),
    ("two-fields-any-case", [("Connection", "x-a"), ("connection", "X-B"), ("X-A", "1"), ("x-b", "2")],
     ["x-a", "x-b"]),
    ("fixed", [("Keep-Alive", "timeout=5, max=100"), ("Upgrade", "foo/1"), ("Proxy-Connection", "keep-alive"),
               ("TE", "trailers")], ["keep-alive", "upgrade", "proxy-connection", "te"]),
    # Naming the length field does not unframe the answer.
    ("length-named", [("Connection", "Content-Length"), ("Content-Length", "5")], []),
]


@pytest.mark.parametrize("via", ["direct", "upstream"])
def test_answer_keeps_its_connection_fields(tmp_path, pki, via):
    cases = {name: fields for name, fields, _ in ANSWER_CASES}
    with Origin(lambda req: (200, cases[req.path[1:]] + [("X-End", "kept")], b"hello")) as o:
        p, host = route(tmp_path, pki, via)
        for name, _, gone in ANSWER_CASES:
            status, head, body = get(p, f"http://{host}:{o.port}/{name}")
            assert (status, body) == (200, b"hello"), (name, head)
            names = [line.split(":")[0].strip().lower() for line in head.split("\r\n")[1:]]
            assert "x-end" in names, (name, head)
            for g in gone:
                assert g not in names, (name, g, head)


# id, the request's version line and fields, whether the proxy refuses it
HTTP10_CASES = [
    ("chunked", "HTTP/1.0", "Transfer-Encoding: chunked\r\n", True),
    ("chunked-keep-alive", "HTTP/1.0", "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n", True),
    ("chunked-any-case", "HTTP/1.0", "transfer-encoding: Chunked\r\n", True),
    ("length", "HTTP/1.0", "Content-Length: 5\r\n", False),
    ("http11-chunked", "HTTP/1.1", "Transfer-Encoding: chunked\r\n", False),
]


@pytest.mark.parametrize("name,version,fields,refused", HTTP10_CASES, ids=[c[0] for c in HTTP10_CASES])
def test_http10_with_a_transfer_coding_is_refused(tmp_path, name, version, fields, refused):
    with Origin(lambda req: (200, {}, b"got " + req.body)) as o:
        p = start_proxy(tmp_path / "hw")
        body = "5\r\nhello\r\n0\r\n\r\n" if "chunked" in fields.lower() else "hello"
        text = f"POST {o.url('/up')} {version}\r\nHost: 127.0.0.1:{o.port}\r\n{fields}\r\n{body}".encode()
        if refused:
            # The answer, then the end of the connection.
            out = raw_exchange(p.port, text)
            head, _, rest = out.partition(b"\r\n\r\n")
            assert head.startswith(b"HTTP/1.1 400 Bad Request\r\n"), out
            assert b"\r\nConnection: close" in head, out
            assert rest == b"400 Bad Request", out
            assert o.requests == []
        else:
            with socket.create_connection(("127.0.0.1", p.port), timeout=15) as s:
                s.sendall(text)
                status, head, got = read_http_response(s)
            assert (status, got) == (200, b"got hello"), head

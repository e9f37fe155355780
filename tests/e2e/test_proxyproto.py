"""-proxy-protocol on one instance, driven by hand-made headers: the header's source as
the client's address, the TLS listener, LOCAL, refusals without an answer and their
rate-limited warnings; and the option off."""
import re
import socket
import ssl
import struct
import time

import pytest

import hwtest

SIG = b"\r\n\r\n\x00\r\nQUIT\n"


def v2(cmd, fam, body):
    return SIG + bytes([0x20 | cmd, fam]) + struct.pack("!H", len(body)) + body


def v2_inet(src, sport, dst, dport, tlvs=b""):
    return v2(1, 0x11, socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!HH", sport, dport) + tlvs)


def v2_inet6(src, sport, dst, dport):
    return v2(1, 0x21, socket.inet_pton(socket.AF_INET6, src) + socket.inet_pton(socket.AF_INET6, dst)
              + struct.pack("!HH", sport, dport))


@pytest.fixture
def origin():
    with hwtest.Origin() as o:
        yield o


def get(origin):
    return (f"GET {origin.url('/x')} HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n"
            "Connection: close\r\n\r\n").encode()


def exchange(port, data, timeout=10):
    """Sends data and reads to the end; a reset counts as the end (no answer)."""
    try:
        return hwtest.raw_exchange(port, data, timeout=timeout)
    except ConnectionResetError:
        return b""


def log_lines(p, regex):
    return [l for l in p.log_text().splitlines() if re.search(regex, l)]


def test_header_source_is_the_client(tmp_path, origin):
    p = hwtest.start_proxy(tmp_path, "-proxy-protocol")
    # The origin is on loopback: a client of the header from elsewhere is refused it, one
    # on this host's loopback is served, whatever the balancer's own address.
    cases = [
        (b"PROXY TCP4 192.0.2.10 127.0.0.1 51000 80\r\n", "192.0.2.10:51000", 403),
        (b"PROXY TCP6 2001:db8::7 ::1 443 80\r\n", "[2001:db8::7]:443", 403),
        (v2_inet("198.51.100.4", 4000, "127.0.0.1", 80, tlvs=b"\x01\x00\x02h2\x04\x00\x01\x00"),
         "198.51.100.4:4000", 403),
        (v2_inet6("2001:db8::9", 9, "::1", 80), "[2001:db8::9]:9", 403),
        (b"PROXY TCP4 127.0.0.9 127.0.0.1 51000 80\r\n", "127.0.0.9:51000", 200),
        (v2_inet6("::1", 9, "::1", 80), "[::1]:9", 200),
    ]
    for header, client, status in cases:
        out = exchange(p.port, header + get(origin))
        assert out.startswith(b"HTTP/1.1 %d " % status), (client, out)
        p.wait_log(re.escape(f"[I]  {client} 127.0.0.1:{origin.port} http GET "))
        if status == 200:
            assert out.endswith(b"hello")
        else:
            p.wait_log(re.escape(f"[W]  loopback destination 127.0.0.1:{origin.port} refused for client {client}"))

    # A tunnel: its close line names the client of the header.
    with socket.create_connection(("127.0.0.1", p.port), timeout=10) as s:
        s.sendall(b"PROXY TCP4 127.0.0.5 127.0.0.1 6000 80\r\n"
                  + f"CONNECT 127.0.0.1:{origin.port} HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n\r\n".encode())
        assert hwtest.read_http_response(s)[0] == 200
        s.sendall(f"GET /t HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\nConnection: close\r\n\r\n".encode())
        assert hwtest.read_http_response(s)[2] == b"hello"
    p.wait_log(re.escape(f"connect 127.0.0.5:6000 <-> 127.0.0.1:{origin.port} close"))


def test_local_and_unknown_keep_the_peer(tmp_path, origin):
    p = hwtest.start_proxy(tmp_path, "-proxy-protocol")
    for header in (v2(0, 0x00, b""), v2(0, 0x11, b"\x00" * 12), b"PROXY UNKNOWN\r\n"):
        with socket.create_connection(("127.0.0.1", p.port), timeout=10) as s:
            me = "%s:%d" % s.getsockname()
            s.sendall(header + get(origin))
            status, _, body = hwtest.read_http_response(s)
            assert status == 200 and body == b"hello"
        p.wait_log(re.escape(f"[I]  {me} 127.0.0.1:{origin.port} http GET "))


def test_header_before_the_tls_handshake(tmp_path, origin):
    p = hwtest.start_proxy(tmp_path, "-proxy-protocol", tls=True)
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    raw = socket.create_connection(("127.0.0.1", p.port), timeout=10)
    raw.sendall(v2_inet("127.0.0.77", 7777, "127.0.0.1", 443))
    with ctx.wrap_socket(raw) as s:
        s.sendall(get(origin))
        status, _, body = hwtest.read_http_response(s)
    assert status == 200 and body == b"hello"
    p.wait_log(re.escape(f"[I]  127.0.0.77:7777 127.0.0.1:{origin.port} http GET "))

    # A TLS hello without the header is refused before any handshake byte goes out.
    raw = socket.create_connection(("127.0.0.1", p.port), timeout=10)
    with pytest.raises((ssl.SSLError, OSError)):
        ctx.wrap_socket(raw).close()
    p.wait_log(r"\[W\]  proxy protocol header from 127\.0\.0\.1:\d+ refused: no PROXY header")


def test_refused_without_an_answer(tmp_path, origin):
    p = hwtest.start_proxy(tmp_path, "-proxy-protocol", "-timeout", "1")
    cases = [
        (get(origin), "no PROXY header"),
        (b"PROXY TCP4 1.2.3.4 5.6.7.8 65536 80\r\n" + get(origin), "bad port"),
        (b"PROXY TCP4 1.2.3.999 5.6.7.8 1 80\r\n" + get(origin), "bad address"),
        (b"PROXY UNKNOWN " + b"a" * 120 + b"\r\n", "line too long"),
        (v2(1, 0x11, b"\x01\x02\x03"), "length too short for the addresses"),
    ]
    for data, reason in cases:
        assert exchange(p.port, data) == b"", reason
        p.wait_log(r"\[W\]  proxy protocol header from 127\.0\.0\.1:\d+ refused: " + re.escape(reason) + "$")
        time.sleep(0.25)  # stays under the warning rate

    # Cut short, and too slow for the read timeout: closed, nothing answered.
    with socket.create_connection(("127.0.0.1", p.port), timeout=10) as s:
        s.sendall(b"PROXY TCP4 1.2.3.4 ")
        s.shutdown(socket.SHUT_WR)
        assert s.recv(100) == b""
    p.wait_log(r"refused: truncated header$")
    with socket.create_connection(("127.0.0.1", p.port), timeout=10) as s:
        t0 = time.time()
        s.sendall(b"PROXY TCP4 1.2.3.4 ")
        try:
            assert s.recv(100) == b""
        except ConnectionResetError:
            pass
        assert 0.8 < time.time() - t0 < 5
    p.wait_log(r"refused: i/o timeout$")
    # Nothing of it reached the request side.
    assert not log_lines(p, r" http GET ")


def test_shutdown_does_not_wait_for_a_header(tmp_path):
    p = hwtest.start_proxy(tmp_path, "-proxy-protocol")
    with socket.create_connection(("127.0.0.1", p.port), timeout=10) as s:
        s.sendall(b"PROXY TCP4 1.2.3.4")
        time.sleep(0.2)
        t0 = time.time()
        assert p.stop(timeout=20) == 255
        assert time.time() - t0 < 10
    assert "context deadline exceeded" not in p.log_text()


def test_refusal_warnings_are_rate_limited(tmp_path):
    p = hwtest.start_proxy(tmp_path, "-proxy-protocol")
    t0 = time.time()
    for _ in range(40):
        exchange(p.port, b"GET / HTTP/1.1\r\n\r\n")
    elapsed = time.time() - t0
    time.sleep(0.3)
    shown = len(log_lines(p, r"proxy protocol header from .* refused"))
    assert 1 <= shown <= 5 * (int(elapsed) + 2), shown
    # The count of those not shown comes with the next line shown.
    time.sleep(1.1)
    exchange(p.port, b"GET / HTTP/1.1\r\n\r\n")
    line = p.wait_log(r"refused: no PROXY header \(\d+ more not shown\)$")
    hidden = int(re.search(r"\((\d+) more", line).group(1))
    assert shown + hidden >= 40 - 5


def test_off_a_header_is_a_bad_request(tmp_path, origin):
    p = hwtest.start_proxy(tmp_path)
    out = exchange(p.port, b"PROXY TCP4 192.0.2.10 127.0.0.1 51000 80\r\n" + get(origin))
    assert out.startswith(b"HTTP/1.1 400 "), out
    assert "192.0.2.10" not in p.log_text()

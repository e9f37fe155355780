"""The front end's deadlines through the real binary: error answers after a connect
timeout, answers that flow or start late, clients that stop reading, and clients that go
away while their exchange waits on a silent origin."""
import re
import select
import signal
import socket
import ssl
import struct
import threading
import time

import pytest

import hwtest
from hwtest import TcpServer, curl, read_head, start_proxy


def split(resp):
    head, _, body = resp.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


class BlackHole:
    """A loopback listener whose accept queue is full: further SYNs are dropped, so a
    connect to it never completes (nothing leaves the machine)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.fillers = []
        for _ in range(3):
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", self.port))
            except BlockingIOError:
                pass
            self.fillers.append(s)
        time.sleep(0.2)

    def close(self):
        for s in self.fillers + [self.sock]:
            s.close()


@pytest.fixture
def black_hole():
    b = BlackHole()
    yield b
    b.close()


def last_sessions(proxy):
    found = re.findall(r"session: (-?\d+)", proxy.stdout())
    return int(found[-1]) if found else None


def wait_sessions(proxy, want, timeout=4):
    end = time.time() + timeout
    while time.time() < end:
        if last_sessions(proxy) == want:
            return True
        time.sleep(0.1)
    return False


# --- The proxy's own answers after a connect that timed out ----------------------------

def test_error_answers_after_a_connect_timeout_arrive(tmp_path, black_hole):
    proxy = start_proxy(tmp_path / "p", "-timeout", "2")
    port = black_hole.port
    out = {}

    def plain():
        t0 = time.time()
        r = curl("-x", proxy.proxy_url, "-i", f"http://127.0.0.1:{port}/x", timeout=15)
        out["plain"] = (r, time.time() - t0)

    def tunnel():
        t0 = time.time()
        data = f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
        out["connect"] = (hwtest.raw_exchange(proxy.port, data, timeout=15), time.time() - t0)

    threads = [threading.Thread(target=plain), threading.Thread(target=tunnel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    r, took = out["plain"]
    assert r.returncode == 0, r.stderr
    head, body = split(r.stdout)
    assert head.startswith("HTTP/1.1 500 Internal Server Error"), r.stdout
    text = body.decode()
    assert text.startswith(f"transport 127.0.0.1:{port} http://127.0.0.1:{port}/x failed! "), text
    assert "timeout" in text and text.endswith("\n")
    assert 2.8 <= took < 6, took  # the dial timeout, then the one-second pause
    resp, took = out["connect"]
    head, body = split(resp)
    assert head.startswith("HTTP/1.1 500 Internal Server Error"), resp
    assert body == f"can't forward hostname 127.0.0.1:{port}\n".encode()
    assert 2.8 <= took < 6, took


# --- Answers that flow or start late, and clients that stop reading --------------------

def test_an_answer_after_twice_the_timeout_gets_through(tmp_path):
    proxy = start_proxy(tmp_path / "p", "-timeout", "1")

    def late(c):
        c.settimeout(10)
        if read_head(c) is None:
            return
        time.sleep(2.0)
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate")
    with TcpServer(late) as srv:
        r = curl("-x", proxy.proxy_url, f"http://127.0.0.1:{srv.port}/late", timeout=10)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"late"


def test_a_client_that_stops_reading_is_cut_a_timeout_later(tmp_path):
    t = 2
    proxy = start_proxy(tmp_path / "p", "-timeout", str(t))
    failed = {}

    def endless(c):
        c.settimeout(30)
        if read_head(c) is None:
            return
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n")
        piece = b"e" * 65536
        try:
            while True:
                c.sendall(piece)
        except OSError:
            failed["at"] = time.time()
    with TcpServer(endless) as srv:
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        s.connect(("127.0.0.1", proxy.port))
        s.settimeout(5)
        s.sendall(f"GET http://127.0.0.1:{srv.port}/big HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        # Reads steadily for longer than t, then stops.
        taken = 0
        stop_at = time.time() + 1.5 * t
        while time.time() < stop_at:
            d = s.recv(16384)
            assert d, f"cut while reading, after {taken} bytes"
            taken += len(d)
            time.sleep(0.01)
        stopped = time.time()
        end = time.time() + 10
        while "at" not in failed and time.time() < end:
            time.sleep(0.05)
        s.close()
    assert "at" in failed, "never cut"
    assert t - 0.5 <= failed["at"] - stopped < t + 2, failed["at"] - stopped
    assert wait_sessions(proxy, 0)


# --- A client that goes away while its exchange waits ---------------------------------

class SilentOrigin:
    """Accepts, reads the request head and never answers nor reads more; notes when the
    proxy closes the connection."""

    def __init__(self):
        self.got = threading.Event()
        self.closed_at = None
        self.srv = TcpServer(self._conn)
        self.port = self.srv.port

    def _conn(self, c):
        c.settimeout(60)
        if read_head(c) is None:
            return
        self.got.set()
        p = select.poll()
        p.register(c, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
        while not p.poll(60000):
            pass
        self.closed_at = time.time()

    def close(self):
        self.srv.close()


# read-deadline: an upload the origin never takes; the client stalls with it and the
# proxy's read deadline closes the client while the exchange waits on the origin.
GONE = ["close", "reset", "read-deadline", "tls-close"]


@pytest.mark.parametrize("how", GONE)
def test_a_client_that_goes_away_cancels_its_exchange(tmp_path, how):
    tls = how.startswith("tls")
    proxy = start_proxy(tmp_path / "p", "-timeout", "2", tls=tls)
    origin = SilentOrigin()
    try:
        assert wait_sessions(proxy, 0)
        s = socket.create_connection(("127.0.0.1", proxy.port), timeout=10)
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            s = ctx.wrap_socket(s)
        target = f"http://127.0.0.1:{origin.port}/silent"
        cut = {}
        if how == "read-deadline":
            s.sendall(f"POST {target} HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n".encode())

            def upload():
                try:
                    while True:
                        s.sendall(b"u" * 65536)
                except OSError:
                    cut["at"] = time.time()
            threading.Thread(target=upload, daemon=True).start()
        else:
            s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        assert origin.got.wait(5)
        assert wait_sessions(proxy, 1)
        if how == "read-deadline":
            end = time.time() + 10
            while "at" not in cut and time.time() < end:
                time.sleep(0.02)
            assert "at" in cut, "the stalled upload was never cut"
            gone = cut["at"]
            s.close()
        else:
            if how == "reset":
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
            gone = time.time()
        end = time.time() + 5
        while origin.closed_at is None and time.time() < end:
            time.sleep(0.02)
        assert origin.closed_at is not None, "origin connection left open"
        assert origin.closed_at - gone < 1.0
        assert wait_sessions(proxy, 0)
        t0 = time.time()
        assert proxy.stop() == 255
        assert time.time() - t0 < 2
        assert "ready to shut down fail" not in proxy.log_text()
    finally:
        origin.close()

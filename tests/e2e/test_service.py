"""Running under a service manager: readiness, status and stopping reports on NOTIFY_SOCKET."""
import os
import re
import signal
import socket
import tempfile
import time

import pytest

import hwtest
from hwtest import Origin, curl, start_proxy

STATUS = re.compile(r"^STATUS=session: (\d+), throughput: (\d+(?:\.\d\d)? (?:B|KB|MB|GB))$")


class NotifySocket:
    """A Unix datagram socket standing in for the service manager's."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="hwn")
        self.path = os.path.join(self.dir, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)

    def recv(self, timeout):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(4096).decode()
        except socket.timeout:
            return None

    def wait_for(self, pred, timeout, what):
        """Messages up to and including the first one pred accepts."""
        seen, end = [], time.time() + timeout
        while True:
            left = end - time.time()
            msg = self.recv(left) if left > 0 else None
            if msg is None:
                raise TimeoutError(f"no {what} within {timeout}s; got {seen}")
            seen.append(msg)
            if pred(msg):
                return seen

    def close(self):
        self.sock.close()
        os.unlink(self.path)
        os.rmdir(self.dir)


@pytest.fixture
def notify():
    n = NotifySocket()
    yield n
    n.close()


# (id, listener over TLS, upstream over TLS): key generation makes the TLS start-ups slow.
CASES = [
    ("local-http", False, None),
    ("local-https", True, None),
    ("proxy-tls-upstream", False, True),
]


@pytest.mark.parametrize("tls,upstream_tls", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_ready_status_stopping(tmp_path, notify, tls, upstream_tls):
    with Origin() as origin:
        args, mode = [], "local"
        if upstream_tls is not None:
            up = start_proxy(tmp_path / "up", mode="local", tls=upstream_tls)
            args, mode = ["-remote-address", f"https://127.0.0.1:{up.port}"], "proxy"
        p = start_proxy(tmp_path / "p", *args, mode=mode, tls=tls, wait_banner=False,
                        env={"NOTIFY_SOCKET": notify.path})
        msg = notify.recv(60)
        # READY=1 is the first message, and the banner is logged by then.
        assert msg == "READY=1", msg
        assert "running mode" in p.log_text(), p.log_text()
        # A request right after readiness finds the forward selector in place. The name is
        # not a loopback literal, so in mode proxy it goes through the upstream.
        tls_args = ["--proxy-insecure"] if tls else []
        r = curl("-x", p.proxy_url, *tls_args, "-o", "/dev/null", "-w", "%{http_code}",
                 f"http://LOCALHOST:{origin.port}/ready")
        assert r.stdout == b"200", (r.stdout, r.stderr, p.log_text()[-2000:])
        assert "forward handler is null" not in p.log_text()

        # STATUS= once a second with the status line's figures: the bytes just relayed.
        seen = notify.wait_for(lambda m: (s := STATUS.match(m)) and s.group(2) != "0 B", 5,
                               "STATUS= with relayed bytes")
        assert all(STATUS.match(m) for m in seen), seen
        # The same figures as the status line on standard output (its own thread, its own tick).
        sessions = STATUS.match(seen[-1]).group(1)
        end = time.time() + 5
        while not re.search(rf"session: {sessions}, throughput: [1-9][^\]]*\]", p.stdout()):
            assert time.time() < end, p.stdout()[-300:]
            time.sleep(0.1)

        p.proc.send_signal(signal.SIGTERM)
        seen = notify.wait_for(lambda m: m == "STOPPING=1", 10, "STOPPING=1")
        assert all(STATUS.match(m) for m in seen[:-1]), seen
        assert p.stop() == 255
        assert "recv signal terminated" in p.log_text()
        # Nothing but a status report that was already on its way follows.
        late = list(iter(lambda: notify.recv(0.3), None))
        assert all(STATUS.match(m) for m in late), late



def test_manager_that_stops_reading_holds_up_nothing(tmp_path, notify):
    p = start_proxy(tmp_path, env={"NOTIFY_SOCKET": notify.path})
    assert notify.recv(10) == "READY=1"
    # Fill the manager's queue: the process's next report would block.
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        s.setblocking(False)
        with pytest.raises(BlockingIOError):
            for _ in range(10000):
                s.sendto(b"X=1", notify.path)
    started = time.time()
    assert p.stop(timeout=15) == 255
    assert time.time() - started < 10
    assert "recv signal terminated" in p.log_text()

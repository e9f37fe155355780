"""Three instances with -proxy-protocol and -local-auth behind HAProxy in TCP mode
(send-proxy-v2, health checks): spreading, per-client logins, client addresses in the
log, the loss of one instance, and a direct connection without a header."""
import concurrent.futures
import os
import re
import shutil
import socket
import subprocess
import time

import pytest

import hwtest

HAPROXY = shutil.which("haproxy") or ("/usr/sbin/haproxy" if os.path.exists("/usr/sbin/haproxy") else None)

# The README's example, with the test's ports. The balancer connects from 127.0.0.3, so
# an instance that took the connection's peer for the client would show that address.
CONFIG = """\
global
    maxconn 1000

defaults
    mode tcp
    timeout connect 2s
    timeout client 60s
    timeout server 60s
    retries 2
    option redispatch 1

frontend hopwarden_in
    bind 127.0.0.1:{front}
    default_backend hopwarden

backend hopwarden
    balance roundrobin
    source 127.0.0.3
    server hw1 127.0.0.1:{p0} send-proxy-v2 check inter 200ms fall 1 rise 2
    server hw2 127.0.0.1:{p1} send-proxy-v2 check inter 200ms fall 1 rise 2
    server hw3 127.0.0.1:{p2} send-proxy-v2 check inter 200ms fall 1 rise 2
"""

AUTH = "u:secret"


def request(front, origin, source, creds=False, tunnel=False):
    """One request through the balancer from the given source address; gives the status."""
    proxy = f"http://{AUTH + '@' if creds else ''}127.0.0.1:{front}"
    args = ["--interface", source, "-x", proxy, "-o", "/dev/null", "-w", "%{http_code}"]
    if tunnel:
        args.append("-p")
    r = hwtest.curl(*args, origin.url("/spread"), timeout=20)
    return int(r.stdout or b"0")


def batch(n, *a, **kw):
    """n requests at once (each waits out its own 407 pause); their statuses."""
    with concurrent.futures.ThreadPoolExecutor(n) as ex:
        return list(ex.map(lambda _: request(*a, **kw), range(n)))


def client_lines(p, source):
    """Request log lines of p whose client is source."""
    pat = re.compile(r"\[I\]  " + re.escape(source) + r":\d+ 127\.0\.0\.1:")
    return [l for l in p.log_text().splitlines() if pat.search(l)]


@pytest.fixture
def topology(tmp_path):
    if HAPROXY is None:
        pytest.skip("haproxy is not installed (scripts/install-deps installs it)")
    origin = hwtest.Origin()
    instances = [hwtest.start_proxy(tmp_path / f"hw{i}", "-proxy-protocol", "-local-auth", AUTH) for i in range(3)]
    front = hwtest.free_port()
    cfg = tmp_path / "haproxy.cfg"
    cfg.write_text(CONFIG.format(front=front, p0=instances[0].port, p1=instances[1].port, p2=instances[2].port))
    lb = subprocess.Popen([HAPROXY, "-db", "-f", str(cfg)], stdin=subprocess.DEVNULL,
                          stdout=open(tmp_path / "haproxy.out", "wb"), stderr=subprocess.STDOUT,
                          start_new_session=True)
    hwtest._live.append(lb)
    hwtest.wait_port(front)
    yield front, origin, instances
    origin.close()


def test_three_instances_behind_haproxy(topology):
    front, origin, hw = topology

    # Health checks (LOCAL headers) reach every instance and are no refusals.
    time.sleep(0.5)
    for p in hw:
        assert "refused" not in p.log_text()

    # 127.0.0.1 logs in; the round robin spreads its requests, so each instance has its lease.
    assert batch(3, front, origin, "127.0.0.1") == [407] * 3
    assert [request(front, origin, "127.0.0.1", creds=True) for _ in range(6)] == [200] * 6
    # The other client is not let through by that lease on any instance; the first one is.
    assert batch(6, front, origin, "127.0.0.2") == [407] * 6
    assert [request(front, origin, "127.0.0.1") for _ in range(6)] == [200] * 6
    assert [request(front, origin, "127.0.0.1", tunnel=True) for _ in range(6)] == [200] * 6
    # 127.0.0.2 logs in on its own.
    assert [request(front, origin, "127.0.0.2", creds=True, tunnel=True) for _ in range(3)] == [200] * 3
    assert [request(front, origin, "127.0.0.2") for _ in range(3)] == [200] * 3

    for p in hw:
        # Plain requests and tunnels reached all three, under the clients' own addresses.
        assert client_lines(p, "127.0.0.1") and client_lines(p, "127.0.0.2"), p.log_text()[-2000:]
        p.wait_log(rf"\[I\]  127\.0\.0\.[12]:\d+ 127\.0\.0\.1:{origin.port} http GET ")
        p.wait_log(rf"\[I\]  127\.0\.0\.[12]:\d+ 127\.0\.0\.1:{origin.port}  CONNECT ")
        p.wait_log(r"connect 127\.0\.0\.[12]:\d+ <-> 127\.0\.0\.1:\d+ close")
        p.wait_log(r"Request authentication failed\. RemoteAddr:  127\.0\.0\.2:\d+$")
        assert "127.0.0.3" not in p.log_text()

    # One instance lost mid-run: new requests keep succeeding through the other two.
    hw[1].proc.kill()
    hw[1].proc.wait()
    assert [request(front, origin, "127.0.0.1") for _ in range(6)] == [200] * 6
    assert [request(front, origin, "127.0.0.2", tunnel=True) for _ in range(6)] == [200] * 6
    assert batch(3, front, origin, "127.0.0.2", creds=False) == [200] * 3

    # Straight to an instance, past the balancer: no header, no answer.
    with socket.create_connection(("127.0.0.1", hw[0].port), timeout=10) as s:
        s.sendall(f"GET {origin.url('/direct')} HTTP/1.1\r\nHost: x\r\nProxy-Authorization: Basic dTpzZWNyZXQ=\r\n\r\n".encode())
        try:
            assert s.recv(100) == b""
        except ConnectionResetError:
            pass
    hw[0].wait_log(r"\[W\]  proxy protocol header from 127\.0\.0\.1:\d+ refused: no PROXY header$")
    assert not any(r.path == "/direct" for r in origin.requests)

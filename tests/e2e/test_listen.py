"""The listening socket: a port held by another socket, and accepts when descriptors run out."""
import os
import resource
import socket
import time

import pytest

import hwtest
from hwtest import run_binary


# A port that another socket holds fails the start the same way whatever that socket's
# options: also one that allows its port to be shared (same user, SO_REUSEPORT).
@pytest.mark.parametrize("holder", ["listening", "listening-reuseport", "bound-reuseport"])
def test_port_held_elsewhere(tmp_path, holder):
    with socket.socket() as busy:
        if "reuseport" in holder:
            busy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        busy.bind(("127.0.0.1", 0))
        if holder.startswith("listening"):
            busy.listen(8)
        port = busy.getsockname()[1]
        r = run_binary(["-mode", "local", "-local-address", f"http://127.0.0.1:{port}", "-logfile", "hw.log"],
                       tmp_path)
        if holder.startswith("listening"):
            # Nothing of the proxy took a connection meant for the holder.
            with socket.create_connection(("127.0.0.1", port), timeout=5):
                busy.settimeout(5)
                c, _ = busy.accept()
                c.close()
    assert r.returncode == 2
    assert r.stderr.decode() == f"listen tcp 127.0.0.1:{port}: bind: address already in use\n"


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def settle(pid, timeout=10):
    """The count of open descriptors once it has not moved for half a second."""
    last, since, end = open_fds(pid), time.monotonic(), time.monotonic() + timeout
    while time.monotonic() < end:
        time.sleep(0.05)
        n = open_fds(pid)
        if n != last:
            last, since = n, time.monotonic()
        elif time.monotonic() - since >= 0.5:
            break
    return last


# Out of descriptors, the proxy waits instead of spinning on the connections that wait
# to be accepted, and takes them once descriptors are free again.
@pytest.mark.skipif(hwtest.sanitized(),
                    reason="a sanitizer runtime needs descriptors of its own (its checks open pipes)")
def test_out_of_descriptors_waits_then_serves(tmp_path):
    with hwtest.Origin() as origin:
        p = hwtest.start_proxy(tmp_path)
        try:
            pid = p.proc.pid
            base = open_fds(pid)
            limit = base + 6
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, limit))
            idle = [socket.create_connection(("127.0.0.1", p.port), timeout=10) for _ in range(10)]
            assert settle(pid) >= limit - 2  # near the limit, some clients still queued
            t0, c0 = time.monotonic(), cpu_seconds(pid)
            time.sleep(1.5)
            busy = (cpu_seconds(pid) - c0) / (time.monotonic() - t0)
            assert busy < 0.3, f"{busy:.2f} CPU seconds per second while out of descriptors"
            last = idle.pop()  # waits in the queue: accepted once descriptors are back
            for s in idle:
                s.close()
            # Room for the dial too: the closed ones are accepted and let go first.
            assert settle(pid) <= limit - 2
            last.settimeout(10)
            last.sendall(f"GET {origin.url('/')} HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n"
                         "Connection: close\r\n\r\n".encode())
            status, _, body = hwtest.read_http_response(last, timeout=10)
            assert status == 200, body
            last.close()
        finally:
            p.stop()

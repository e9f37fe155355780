"""Services on the proxy host's loopback are not reachable through it from elsewhere.

The proxy, its origins and its clients run in a network namespace of the test's own, whose
loopback also holds 10.253.0.1: a client that connects from that address is not on
loopback, one that connects to 127.0.0.1 is."""
import concurrent.futures
import itertools
import os
import re
import shutil
import subprocess
import time

import pytest

import hwtest

OUTSIDE = "10.253.0.1"  # exists only inside the test's namespace
REFUSED = "destination on the proxy host's loopback refused\n"
_seq = itertools.count()


class Netns:
    def __init__(self, name):
        self.name = name
        self.wrap = ["ip", "netns", "exec", name]

    def run(self, *args, timeout=30):
        return subprocess.run(self.wrap + [str(a) for a in args], capture_output=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)

    def origin(self, tmp_path, addr, port):
        """python's file server on addr:port inside the namespace, serving secret.txt."""
        d = tmp_path / f"origin-{port}"
        d.mkdir()
        (d / "secret.txt").write_text("loopback only\n")
        proc = subprocess.Popen(self.wrap + ["/usr/bin/python3", "-m", "http.server", "--bind", addr, str(port),
                                             "--directory", str(d)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        hwtest._live.append(proc)
        end = time.time() + 10
        while self.curl("-o", "/dev/null", "-w", "%{http_code}", f"http://{addr}:{port}/").stdout != b"200":
            if time.time() > end:
                raise TimeoutError(f"origin {addr}:{port} not serving")
            time.sleep(0.05)

    def curl(self, *args, timeout=20):
        return self.run("curl", "-s", "--max-time", timeout, *args, timeout=timeout + 5)


@pytest.fixture
def netns():
    if os.geteuid() != 0 or not shutil.which("ip"):
        pytest.skip("needs root and ip(8) for a network namespace")
    name = f"hwt-{os.getpid()}-{next(_seq)}"
    r = subprocess.run(["ip", "netns", "add", name], capture_output=True, timeout=30)
    if r.returncode != 0:
        pytest.skip("no network namespace: " + r.stderr.decode())
    try:
        for cmd in (["link", "set", "lo", "up"], ["addr", "add", f"{OUTSIDE}/32", "dev", "lo"]):
            subprocess.run(["ip", "-n", name] + cmd, check=True, capture_output=True, timeout=30)
        yield Netns(name)
    finally:
        hwtest.kill_all()
        subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=30)


def status_of(ns, args):
    """(status of the CONNECT or of the request, body) for one curl run inside ns."""
    r = ns.curl("-w", "\n%{http_connect} %{http_code}", *args)
    body, _, codes = r.stdout.decode().rpartition("\n")
    connect, code = (int(c) for c in codes.split())
    return (connect if connect not in (0, 200) or code == 0 else code), body


LO = "127.0.0.1"
# (id, address the client reaches the proxy at, curl arguments with {proxy}, status)
CASES = [
    ("plain-127", OUTSIDE, ["-x", "{proxy}", "http://127.0.0.1:8000/secret.txt"], 403),
    ("plain-127/8", OUTSIDE, ["-x", "{proxy}", "http://127.1.2.3:8000/secret.txt"], 403),
    ("plain-localhost", OUTSIDE, ["-x", "{proxy}", "http://localhost:8000/secret.txt"], 403),
    ("plain-LOCALHOST", OUTSIDE, ["-x", "{proxy}", "http://LOCALHOST:8000/secret.txt"], 403),
    ("plain-v6", OUTSIDE, ["-x", "{proxy}", "http://[::1]:8000/secret.txt"], 403),
    ("plain-v4-mapped", OUTSIDE, ["-x", "{proxy}", "http://[::ffff:127.0.0.1]:8000/secret.txt"], 403),
    ("plain-unspecified", OUTSIDE, ["-x", "{proxy}", "http://0.0.0.0:8000/secret.txt"], 403),
    ("origin-form", OUTSIDE, ["-H", "Host: 127.0.0.1:8000", "{proxy}/secret.txt"], 403),
    ("connect-127", OUTSIDE, ["-p", "-x", "{proxy}", "http://127.0.0.1:8000/secret.txt"], 403),
    ("connect-localhost", OUTSIDE, ["-p", "-x", "{proxy}", "http://localhost:8000/secret.txt"], 403),
    ("connect-v6", OUTSIDE, ["-p", "-x", "{proxy}", "http://[::1]:8000/secret.txt"], 403),
    ("plain-elsewhere", OUTSIDE, ["-x", "{proxy}", f"http://{OUTSIDE}:8001/secret.txt"], 200),
    ("connect-elsewhere", OUTSIDE, ["-p", "-x", "{proxy}", f"http://{OUTSIDE}:8001/secret.txt"], 200),
    ("plain-127-from-loopback", LO, ["-x", "{proxy}", "http://127.0.0.1:8000/secret.txt"], 200),
    ("connect-localhost-from-loopback", LO, ["-p", "-x", "{proxy}", "http://localhost:8000/secret.txt"], 200),
    ("origin-form-from-loopback", LO, ["-H", "Host: 127.0.0.1:8000", "{proxy}/secret.txt"], 200),
]


def test_loopback_destinations_refused_to_clients_from_elsewhere(tmp_path, netns):
    netns.origin(tmp_path, LO, 8000)
    netns.origin(tmp_path, OUTSIDE, 8001)
    p = hwtest.start_proxy(tmp_path / "proxy", "-local-address", "http://0.0.0.0:8080", port=8080,
                           wrap=netns.wrap)

    def one(case):
        _, at, args, _ = case
        return status_of(netns, [a.replace("{proxy}", f"http://{at}:8080") for a in args])

    with concurrent.futures.ThreadPoolExecutor(len(CASES)) as pool:
        results = list(pool.map(one, CASES))
    for (cid, _, _, want), (status, body) in zip(CASES, results):
        assert status == want, (cid, status, body)
        if want == 200:
            assert body == "loopback only\n", cid
        elif "-p" not in CASES[[c[0] for c in CASES].index(cid)][2]:
            assert body == REFUSED, (cid, body)

    refused = sum(1 for c in CASES if c[3] == 403)
    warn = re.compile(r"\[W\]  loopback destination (\S+) refused for client 10\.253\.0\.1:\d+"
                      r"(?: \((\d+) more not shown\))?$")
    end = time.time() + 5
    while True:
        lines = [m for m in map(warn.search, p.log_text().splitlines()) if m]
        shown = len(lines) + sum(int(m.group(2) or 0) for m in lines)
        # at most five lines a second; the ones left out are counted by the next line shown
        if shown == refused or time.time() > end:
            break
        time.sleep(0.05)
    assert 1 <= len(lines) <= refused, p.log_text()[-3000:]
    assert len(lines) == refused or lines, p.log_text()[-3000:]
    # The refusal is no failed forward: the upstream is not told, nothing is logged as an error.
    assert "[E]" not in p.log_text(), p.log_text()[-3000:]


def test_modes_with_an_upstream_refuse_what_they_connect_to_directly(tmp_path, netns):
    netns.origin(tmp_path, LO, 8000)
    # An upstream that refuses every connection: a CONNECT for loopback goes there.
    p = hwtest.start_proxy(tmp_path / "proxy", "-local-address", "http://0.0.0.0:8080",
                           "-remote-address", "http://127.0.0.1:1", port=8080, mode="proxy", wrap=netns.wrap)
    proxy = f"http://{OUTSIDE}:8080"
    status, body = status_of(netns, ["-x", proxy, "http://127.0.0.1:8000/secret.txt"])
    assert (status, body) == (403, REFUSED)
    status, _ = status_of(netns, ["-p", "-x", proxy, "http://127.0.0.1:8000/secret.txt"])
    assert status == 500
    p.wait_log(r"\[E\]  can't forward hostname 127\.0\.0\.1:8000 .*127\.0\.0\.1:1")

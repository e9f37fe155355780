"""Running it as a service: reload on SIGHUP, the metrics endpoint scraped by a real
Prometheus, the access log read by GoAccess."""
import json
import os
import shutil
import signal
import socket
import subprocess
import time
import urllib.parse
import urllib.request

import pytest

import hwtest
from hwtest import Origin, TcpServer, curl, free_port, start_proxy, wait_port

HUP_LINE = "recv signal hangup, log files reopened"


def _wait(pred, timeout, what):
    end = time.time() + timeout
    while True:
        got = pred()
        if got:
            return got
        if time.time() > end:
            raise TimeoutError(what)
        time.sleep(0.05)


def _closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def _echo(c):
    while True:
        d = c.recv(65536)
        if not d:
            return
        c.sendall(d)


def _tunnel_echo(proxy_port, target_port, payload):
    """One CONNECT tunnel to an echo server; gives what came back."""
    s = socket.create_connection(("127.0.0.1", proxy_port), timeout=10)
    s.sendall(f"CONNECT 127.0.0.1:{target_port} HTTP/1.1\r\nHost: 127.0.0.1:{target_port}\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        d = s.recv(1)
        assert d, head
        head += d
    assert head.startswith(b"HTTP/1.1 200"), head
    s.sendall(payload)
    # A tunnel ends as soon as either side closes: read the echo whole first.
    back = b""
    while len(back) < len(payload):
        d = s.recv(65536)
        if not d:
            break
        back += d
    s.close()
    return back


# ---------------------------------------------------------------- SIGHUP


def test_sighup_keeps_serving_and_reopens_moved_logs(tmp_path):
    p = start_proxy(tmp_path, "-access-log", "access.log")
    with Origin() as origin:
        assert curl("-x", p.proxy_url, origin.url("/before")).stdout == b"hello"
        access = tmp_path / "access.log"
        _wait(lambda: "/before" in access.read_text(), 5, "access line before the move")
        os.rename(p.log_path, tmp_path / "moved.log")
        os.rename(access, tmp_path / "moved-access.log")

        p.proc.send_signal(signal.SIGHUP)
        # The line goes to a new file at the configured name, not into the moved one.
        p.wait_log(HUP_LINE + "$", timeout=5)
        assert p.proc.poll() is None
        assert HUP_LINE not in (tmp_path / "moved.log").read_text()

        assert curl("-x", p.proxy_url, origin.url("/after")).stdout == b"hello"
        _wait(lambda: access.exists() and "/after" in access.read_text(), 5, "access line after the reload")
        assert "/after" not in (tmp_path / "moved-access.log").read_text()
        assert "/before" in (tmp_path / "moved-access.log").read_text()

        # Again and again: never an exit (signals sent together may merge into one).
        for n in range(2, 5):
            p.proc.send_signal(signal.SIGHUP)
            hwtest.wait_count(p, HUP_LINE, n)
        assert p.proc.poll() is None
    assert p.stop() == 255


def test_sighup_rereads_the_domain_list(tmp_path, upstream):
    d = tmp_path / "front"
    d.mkdir()
    dom = d / "domain.json"
    dom.write_text('["a.test"]')
    front = start_proxy(d, "-remote-address", f"http://127.0.0.1:{upstream.port}", mode="domain")
    front.wait_log(r"sync 1 from domain file success")
    # A change the poller cannot see: same modification time.
    st = os.stat(dom)
    dom.write_text('["a.test", "b.test", "c.test"]')
    os.utime(dom, ns=(st.st_atime_ns, st.st_mtime_ns))
    front.proc.send_signal(signal.SIGHUP)
    front.wait_log(r"recv signal hangup, log files reopened, domain list re-read$", timeout=5)
    front.wait_log(r"sync 3 from domain file success", timeout=5)
    assert front.proc.poll() is None


# ---------------------------------------------------------------- metrics


def _metrics_text(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as r:
        assert r.headers["Content-Type"].startswith("text/plain; version=0.0.4")
        return r.read().decode()


def test_metrics_endpoint_paths(tmp_path):
    mport = free_port()
    p = start_proxy(tmp_path, "-metrics-address", f"http://127.0.0.1:{mport}")
    text = _metrics_text(mport)
    for name in ("hopwarden_sessions_open", "hopwarden_requests_total", "hopwarden_tunnels_opened_total",
                 "hopwarden_tunnels_open", "hopwarden_bytes_total", "hopwarden_dial_failures_total",
                 "hopwarden_tls_handshakes_total", "hopwarden_tls_failures_total", "hopwarden_h2_streams_total",
                 "hopwarden_log_lines_dropped_total", "hopwarden_login_leases"):
        assert f"\n# TYPE {name} " in "\n" + text, name
    cases = [("/", 404), ("/metrics/x", 404), ("/metrics?x=1", 200)]
    for path, status in cases:
        r = curl("-o", "/dev/null", "-w", "%{http_code}", f"http://127.0.0.1:{mport}{path}")
        assert r.stdout.decode() == str(status), path
    r = curl("-X", "POST", "-o", "/dev/null", "-w", "%{http_code}", f"http://127.0.0.1:{mport}/metrics")
    assert r.stdout.decode() == "405"
    assert p.proc.poll() is None


@pytest.mark.parametrize("value,message", [
    ("https://127.0.0.1:9464", "the scheme must be http"),
    ("1.2.3.4:80", ""),
])
def test_metrics_address_refused(tmp_path, value, message):
    r = hwtest.run_binary(["-mode", "local", "-local-address", f"http://127.0.0.1:{free_port()}",
                           "-metrics-address", value], tmp_path)
    assert r.returncode == 2
    assert message in r.stderr.decode()


def test_metrics_address_in_use_is_a_start_up_error(tmp_path):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    try:
        r = hwtest.run_binary(["-mode", "local", "-local-address", f"http://127.0.0.1:{free_port()}",
                               "-metrics-address", f"http://127.0.0.1:{s.getsockname()[1]}"], tmp_path)
    finally:
        s.close()
    assert r.returncode == 2
    assert "metrics: listen tcp" in r.stderr.decode()


@pytest.mark.skipif(not shutil.which("prometheus"), reason="Debian's prometheus is not installed")
def test_prometheus_scrapes_counts_that_match_the_traffic(tmp_path):
    mport = free_port()
    p = start_proxy(tmp_path / "hw", "-metrics-address", f"http://127.0.0.1:{mport}")
    pport = free_port()
    conf = tmp_path / "prometheus.yml"
    conf.write_text(
        "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
        "scrape_configs:\n  - job_name: hopwarden\n    static_configs:\n"
        f"      - targets: ['127.0.0.1:{mport}']\n")
    prom = subprocess.Popen(
        ["prometheus", f"--config.file={conf}", f"--storage.tsdb.path={tmp_path / 'tsdb'}",
         f"--web.listen-address=127.0.0.1:{pport}"],
        stdout=subprocess.DEVNULL, stderr=open(tmp_path / "prometheus.err", "wb"), start_new_session=True)
    hwtest._live.append(prom)

    def query(expr):
        url = f"http://127.0.0.1:{pport}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
        try:
            with urllib.request.urlopen(url, timeout=5) as r:
                res = json.load(r)["data"]["result"]
        except OSError:
            return None
        return float(res[0]["value"][1]) if res else None

    with Origin() as origin, TcpServer(_echo) as echo:
        for i in range(3):
            assert curl("-x", p.proxy_url, origin.url(f"/{i}")).stdout == b"hello"
        dead = _closed_port()
        failed_bytes = 0
        for _ in range(2):
            r = curl("-o", "/dev/null", "-w", "%{http_code} %{size_download}", "-x", p.proxy_url,
                     f"http://127.0.0.1:{dead}/")
            code, size = r.stdout.decode().split()
            assert code == "500"
            failed_bytes += int(size)
        payload = b"x" * 1000
        assert _tunnel_echo(p.port, echo.port, payload) == payload
        # Both tunnel directions have ended once the close line is logged.
        hwtest.wait_count(p, "close", 1)

    want = [
        # three plain answers and the tunnel's 200
        ('hopwarden_requests_total{route="direct",code="2xx"}', 4),
        ('hopwarden_requests_total{route="proxy",code="5xx"}', 2),
        ('hopwarden_dial_failures_total{kind="refused"}', 2),
        ("hopwarden_tunnels_opened_total", 1),
        ("hopwarden_tunnels_open", 0),
        # bodies: the three answers, the proxy's two error texts, the tunnel's echo
        ('hopwarden_bytes_total{direction="to_client"}', 3 * 5 + failed_bytes + 1000),
        ('hopwarden_bytes_total{direction="from_client"}', 1000),
        ("hopwarden_sessions_open", 0),
        ('up{job="hopwarden"}', 1),
    ]
    end = time.time() + 60
    while True:
        got = {expr: query(expr) for expr, _ in want}
        if all(got[e] == v for e, v in want):
            break
        if time.time() > end or prom.poll() is not None:
            pytest.fail(f"prometheus saw {got}, wanted {dict(want)}; "
                        f"{(tmp_path / 'prometheus.err').read_text()[-2000:]}")
        time.sleep(0.2)
    prom.terminate()
    prom.wait(timeout=20)


# ---------------------------------------------------------------- access log


def test_access_log_lines(tmp_path):
    p = start_proxy(tmp_path, "-access-log", "logs/access.log", "-local-auth", "alice:s3cret")
    access = tmp_path / "logs" / "access.log"
    with Origin() as origin, TcpServer(_echo) as echo:
        r = curl("-o", "/dev/null", "-w", "%{http_code}", "-x", p.proxy_url, "-U", "bob:wrong",
                 origin.url("/denied"))
        assert r.stdout == b"407"
        assert curl("-x", p.proxy_url, "-U", "alice:s3cret", origin.url("/ok?q=1")).stdout == b"hello"
        # The lease of 127.0.0.1 lets the tunnel through without credentials.
        assert _tunnel_echo(p.port, echo.port, b"y" * 300) == b"y" * 300
        hwtest.wait_count(p, "close", 1)
        lines = _wait(lambda: access.exists() and len(access.read_text().splitlines()) >= 3 and
                      access.read_text().splitlines(), 5, "three access lines")
    assert "s3cret" not in access.read_text() and "wrong" not in access.read_text()
    fields = [l.split() for l in lines]
    assert all(len(f) == 10 for f in fields), lines
    for f in fields:
        sec, ms = f[0].split(".")
        assert len(ms) == 3 and abs(int(sec) - time.time()) < 120
        assert int(f[1]) >= 0 and f[2] == "127.0.0.1"
    by_method = {f[5]: f for f in fields}
    assert by_method["GET"][3:] == ["TCP_MISS/200", "5", "GET", origin.url("/ok?q=1"), "alice",
                                    "HIER_DIRECT/127.0.0.1", "text/plain"]
    denied = [f for f in fields if f[3] == "TCP_DENIED/407"]
    assert denied and denied[0][6:9] == [origin.url("/denied"), "bob", "HIER_NONE/-"]
    assert by_method["CONNECT"][3:] == ["TCP_TUNNEL/200", "300", "CONNECT", f"127.0.0.1:{echo.port}", "-",
                                        "HIER_DIRECT/127.0.0.1", "-"]
    assert stat_mode(access) == 0o660
    assert p.stop() == 255


def stat_mode(path):
    return os.stat(path).st_mode & 0o777


def test_access_log_lines_are_all_written_at_shutdown(tmp_path):
    p = start_proxy(tmp_path, "-access-log", "access.log")
    with Origin() as origin:
        for i in range(20):
            assert curl("-x", p.proxy_url, origin.url(f"/n{i}")).stdout == b"hello"
    assert p.stop() == 255
    text = (tmp_path / "access.log").read_text()
    assert [l.split()[6] for l in text.splitlines()] == [origin.url(f"/n{i}") for i in range(20)]


def test_access_log_that_cannot_be_opened_is_a_start_up_error(tmp_path):
    (tmp_path / "dir").mkdir()
    r = hwtest.run_binary(["-mode", "local", "-local-address", f"http://127.0.0.1:{free_port()}",
                           "-access-log", "dir"], tmp_path)
    assert r.returncode == 2
    assert 'can\'t open access log file "dir"' in r.stderr.decode()


@pytest.mark.skipif(not shutil.which("goaccess"), reason="Debian's goaccess is not installed")
def test_goaccess_reads_the_access_log(tmp_path):
    p = start_proxy(tmp_path, "-access-log", "access.log")
    with Origin() as origin, TcpServer(_echo) as echo:
        for i in range(5):
            assert curl("-x", p.proxy_url, origin.url(f"/page{i}")).stdout == b"hello"
        dead = _closed_port()
        r = curl("-o", "/dev/null", "-w", "%{http_code} %{size_download}", "-x", p.proxy_url,
                 f"http://127.0.0.1:{dead}/")
        code, failed_size = r.stdout.decode().split()
        assert code == "500"
        assert _tunnel_echo(p.port, echo.port, b"z" * 700) == b"z" * 700
        hwtest.wait_count(p, "close", 1)
    assert p.stop() == 255
    out = tmp_path / "report.json"
    # GoAccess's Squid preset begins with a syslog prefix; this is the rest of it, the
    # native access.log layout, with the time as seconds since the epoch.
    r = subprocess.run(["goaccess", str(tmp_path / "access.log"), "--log-format=%x.%^ %~%L %h %^/%s %b %m %U",
                        "--date-format=%s", "--time-format=%s", "--no-global-config", "-o", str(out)],
                       capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr.decode()[-2000:]
    report = json.loads(out.read_text())
    general = report["general"]
    assert general["total_requests"] == 7
    assert general["failed_requests"] == 0
    assert general["bandwidth"] == 5 * 5 + int(failed_size) + 700
    codes = {d["data"]: d["hits"]["count"] for d in report["status_codes"]["data"]}
    assert codes == {"2xx Success": 6, "5xx Server Errors": 1}

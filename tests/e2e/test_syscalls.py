"""The unit's SystemCallFilter=@system-service cannot break the proxy: every system call that a
representative run makes (start-up with generated certificates, plain requests and spliced
tunnels direct and through a TLS upstream, a domain list re-read, the reachability cache, a
log rotation, the signalled shutdown) is one the filter allows."""
import datetime
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

import hwtest
from hwtest import Origin, curl

STRACE = shutil.which("strace")
ANALYZE = shutil.which("systemd-analyze")


pytestmark = [
    pytest.mark.skipif(STRACE is None or ANALYZE is None,
                       reason="needs strace and systemd-analyze (scripts/install-deps installs them)"),
    pytest.mark.skipif(hwtest.sanitized(),
                       reason="a sanitizer runtime makes system calls of its own"),
]


def allowed(group="@system-service"):
    """The group's system calls, nested groups expanded."""
    groups, cur = {}, None
    for line in subprocess.run([ANALYZE, "syscall-filter", "--no-pager"], capture_output=True, text=True,
                               check=True, timeout=30).stdout.splitlines():
        if line.startswith("@"):
            cur = groups.setdefault(line.strip(), [])
        elif cur is not None and line.strip() and not line.strip().startswith("#"):
            cur.append(line.strip())
    out, todo = set(), [group]
    while todo:
        for item in groups[todo.pop()]:
            if item.startswith("@"):
                todo.append(item)
            else:
                out.add(item)
    return out


class Traced(hwtest.Proxy):
    """The proxy under strace -f -c: signals go to the traced process, not to strace."""

    def __init__(self, workdir, args, tls=False, env=None):
        workdir = str(workdir)
        os.makedirs(workdir, exist_ok=True)
        self.summary = os.path.join(workdir, ".strace")
        port = hwtest.free_port()
        argv = [STRACE, "-f", "-c", "-o", self.summary, hwtest.BIN,
                "-local-address", f"{'https' if tls else 'http'}://127.0.0.1:{port}"] + args
        e = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        e.update(env or {})
        with open(os.path.join(workdir, ".stdout"), "wb") as out, \
                open(os.path.join(workdir, ".stderr"), "wb") as err:
            proc = subprocess.Popen(argv, cwd=workdir, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                    env=e, start_new_session=True)
        hwtest._live.append(proc)
        super().__init__(proc, port, workdir, os.path.join(workdir, "hopwarden.log"), tls)
        self.wait_log(r"running mode", timeout=120)

    def tracee(self):
        for task in os.listdir(f"/proc/{self.proc.pid}/task"):
            kids = open(f"/proc/{self.proc.pid}/task/{task}/children").read().split()
            if kids:
                return int(kids[0])
        raise RuntimeError("strace has no child")

    def stop(self, sig=signal.SIGTERM, timeout=60):
        os.kill(self.tracee(), sig)
        self.proc.wait(timeout=timeout)
        return self.proc.returncode

    def syscalls(self):
        names, rows = set(), False
        for line in open(self.summary).read().splitlines():
            if line.startswith("------"):
                rows = not rows
                continue
            if rows and line.strip():
                names.add(line.split()[-1])
        assert names, open(self.summary).read()
        return names


def tz_with_midnight_in(seconds):
    now = datetime.datetime.now(datetime.timezone.utc)
    off = (86400 - seconds - (now.hour * 3600 + now.minute * 60 + now.second)) % 86400
    return "HWT-%02d:%02d:%02d" % (off // 3600, off % 3600 // 60, off % 60)


def test_every_system_call_is_allowed(tmp_path):
    permitted = allowed()
    # the resolver's calls too, which a run on loopback addresses does not make
    assert {"read", "write", "splice", "epoll_wait", "socket", "sendmmsg", "recvfrom"} <= permitted
    # The readiness and status reports go to a socket, as under the service manager.
    notify_dir = tempfile.mkdtemp(prefix="hwn")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(os.path.join(notify_dir, "n"))
    env = {"NOTIFY_SOCKET": os.path.join(notify_dir, "n")}
    reports = []

    def drain():  # as the service manager does
        try:
            while True:
                reports.append(notify.recv(4096))
        except OSError:
            pass
    threading.Thread(target=drain, daemon=True).start()
    with Origin(lambda req: (200, {"Content-Type": "text/plain"}, b"hi " + req.body)) as origin, notify:
        up = Traced(tmp_path / "up", ["-mode", "local", "-local-auth", "u:p"], tls=True, env=env)
        remote = ["-remote-address", f"https://127.0.0.1:{up.port}", "-remote-auth", "u:p"]
        (tmp_path / "front").mkdir()
        (tmp_path / "front" / "domain.json").write_text('["LOCALHOST"]')
        # Local midnight a few seconds after start-up: the log file rotates during the run.
        front = Traced(tmp_path / "front", ["-mode", "domain", *remote],
                       env={**env, "TZ": tz_with_midnight_in(8)})
        auto = Traced(tmp_path / "auto", ["-mode", "auto", *remote], env=env)
        body = os.urandom(1 << 20)
        (tmp_path / "body").write_bytes(body)
        for p in (front, auto):
            for host in ("127.0.0.1", "LOCALHOST"):  # direct, and through the TLS upstream
                url = f"http://{host}:{origin.port}/x"
                r = curl("-x", p.proxy_url, url)
                assert r.returncode == 0 and r.stdout == b"hi ", (url, r.stderr, p.log_text()[-2000:])
                r = curl("-p", "-x", p.proxy_url, "--data-binary", f"@{tmp_path / 'body'}", url)
                assert r.returncode == 0 and r.stdout == b"hi " + body, (url, r.stderr)
        front.wait_log(r"route address LOCALHOST:\d+ match to domain LOCALHOST")
        # An edit of the domain list is picked up by the poller.
        time.sleep(1.1)
        (tmp_path / "front" / "domain.json").write_text('["LOCALHOST", "*.test"]')
        front.wait_log(r"sync 2 from domain file success", timeout=30)
        assert (tmp_path / "auto" / "autocache.json").exists()
        end = time.time() + 60
        while not any(re.match(r"hopwarden\.\d{4}-\d\d-\d\d\.001\.log$", f) for f in os.listdir(front.workdir)):
            assert time.time() < end, os.listdir(front.workdir)
            time.sleep(0.2)
        for p in (front, auto, up):
            assert p.stop() == 255, p.stderr()
        end = time.time() + 20
        while reports.count(b"STOPPING=1") < 3 and time.time() < end:
            time.sleep(0.05)
        assert reports.count(b"READY=1") == 3 and reports.count(b"STOPPING=1") == 3, reports
    shutil.rmtree(notify_dir)
    used = set().union(*(p.syscalls() for p in (up, front, auto)))
    assert "splice" in used and "rename" in used | {"renameat", "renameat2"}
    assert not used - permitted, f"system calls outside @system-service: {sorted(used - permitted)}"

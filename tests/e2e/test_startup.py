"""Command line, start-up order, aborts and the signal-driven shutdown of the real binary."""
import os
import re
import signal
import socket
import subprocess
import time

import pytest

import hwtest
from hwtest import BIN, free_port, run_binary, start_proxy

# The usage text below the first line; the options unit test checks the same file.
with open(os.path.join(hwtest.ROOT, "tests", "support", "usage.txt")) as _f:
    USAGE_BODY = _f.read()
USAGE = f"Usage of {BIN}:\n" + USAGE_BODY
BANNER = re.compile(r"\[I\]  hopwarden v1\.6\.1 instance [0-9A-F]{8}-[0-9A-F]{16}-[0-9A-F]{8} "
                    r"running mode (\S+) success$")


def local_address():
    return f"http://127.0.0.1:{free_port()}"


@pytest.mark.parametrize("args", [["-h"], ["-help"], ["--help"], ["-help=true"],
                                  ["-mode", "local", "-h", "-bogus"]])
def test_help_prints_usage_and_touches_nothing(tmp_path, args):
    r = run_binary(["-local-address", local_address()] + args, tmp_path)
    assert r.returncode == 0
    assert r.stderr.decode() == USAGE
    assert r.stdout == b""
    assert os.listdir(tmp_path) == []  # no log file


def test_usage_names_the_program_as_invoked(tmp_path):
    link = tmp_path / "hw-alias"
    os.symlink(BIN, link)
    r = run_binary(["-h"], tmp_path)  # via BIN
    assert r.stderr.decode().splitlines()[0] == f"Usage of {BIN}:"
    r = subprocess.run(["./hw-alias", "-h"], cwd=tmp_path, capture_output=True, timeout=30)
    assert r.returncode == 0
    assert r.stderr.decode() == "Usage of ./hw-alias:\n" + USAGE_BODY


@pytest.mark.parametrize("args,message", [
    (["-bogus"], "flag provided but not defined: -bogus"),
    (["-timeout", "abc"], 'invalid value "abc" for flag -timeout: parse error'),
    (["-timeout", "4294967296"], 'invalid value "4294967296" for flag -timeout: value out of range'),
    (["-mode"], "flag needs an argument: -mode"),
    (["---mode", "x"], "bad flag syntax: ---mode"),
    (["-help=maybe"], 'invalid boolean value "maybe" for -help: parse error'),
])
def test_bad_command_line_exits_2_with_message_and_usage(tmp_path, args, message):
    r = run_binary(args, tmp_path)
    assert r.returncode == 2
    assert r.stderr.decode() == message + "\n" + USAGE
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("args,message", [
    (["-mode", "local", "-local-auth", "a:b:c"], "Authentication information 'a' is incorrect"),
    (["-mode", "local", "-local-auth", "nocolon"], "Authentication information '' is incorrect"),
    (["-mode", "local", "-local-address", "127.0.0.1:8080"],
     'parse "127.0.0.1:8080": first path segment in URL cannot contain colon'),
    (["-mode", "local", "-local-address", ":8080"], 'parse ":8080": missing protocol scheme'),
    (["-mode", "proxy", "-remote-address", ":1"], 'parse ":1": missing protocol scheme'),
    (["-mode", "proxy", "-remote-auth", "user:pw:x"], "Authentication information 'user' is incorrect"),
])
def test_startup_errors_abort_with_status_2(tmp_path, args, message):
    if "-local-address" not in args:
        args = ["-local-address", local_address()] + args
    r = run_binary(args + ["-logfile", "hw.log"], tmp_path)
    assert r.returncode == 2
    assert r.stderr.decode() == message + "\n"
    log = (tmp_path / "hw.log").read_text() if (tmp_path / "hw.log").exists() else ""
    assert "running mode" not in log


def test_unknown_mode_builds_upstream_first_then_aborts(tmp_path):
    r = run_binary(["-local-address", local_address(), "-mode", "Bogus", "-logfile", "hw.log"], tmp_path)
    assert r.returncode == 2
    assert r.stderr.decode() == "running mode(Bogus) not support\n"
    log = (tmp_path / "hw.log").read_text()
    assert re.search(r"\[I\]  proxy https://upstream\.invalid:8080 init success$", log, re.M), log
    assert "running mode Bogus" not in log


def test_mode_in_capitals_runs_and_banner_keeps_them(tmp_path):
    p = start_proxy(tmp_path, mode="AUTO")
    m = BANNER.search(p.wait_log(r"running mode"))
    assert m and m.group(1) == "AUTO"
    assert p.stop() == 255


def test_local_mode_never_reads_remote_options(tmp_path):
    p = start_proxy(tmp_path, "-remote-address", ":not a url", "-remote-auth", "a:b:c",
                    "-local-auth", ":", mode="local")
    assert BANNER.search(p.wait_log(r"running mode")).group(1) == "local"
    assert not re.search(r"proxy \S+ init success", p.log_text())
    assert p.stop() == 255


@pytest.mark.parametrize("sig,name", [(signal.SIGTERM, "terminated"), (signal.SIGINT, "interrupt")])
def test_signal_shuts_down_with_255(tmp_path, sig, name):
    p = start_proxy(tmp_path, mode="local")
    hwtest.wait_port(p.port)
    assert p.stop(sig) == 255
    log = p.log_text()
    lines = log.splitlines()
    recv = [i for i, l in enumerate(lines) if l.endswith(f"[I]  recv signal {name}, ready to exit")]
    banner = [i for i, l in enumerate(lines) if BANNER.search(l)]
    assert len(recv) == 1 and banner and banner[0] < recv[0], log
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", p.port), timeout=1).close()


def test_second_signal_does_not_cut_shutdown_short(tmp_path):
    p = start_proxy(tmp_path, mode="local")
    p.proc.send_signal(signal.SIGTERM)
    p.wait_log(r"recv signal terminated, ready to exit")
    if p.proc.poll() is None:
        p.proc.send_signal(signal.SIGINT)
    assert p.proc.wait(timeout=40) == 255
    assert p.log_text().count("recv signal") == 1


def test_listen_failure_is_logged_and_aborts(tmp_path):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        r = run_binary(["-mode", "local", "-local-address", f"http://127.0.0.1:{port}",
                        "-logfile", "hw.log"], tmp_path)
    assert r.returncode == 2
    err = r.stderr.decode()
    assert err.endswith("\n") and err.count("\n") == 1
    lines = (tmp_path / "hw.log").read_text().splitlines()
    assert lines[0].endswith(f"[E]  listen address fail 127.0.0.1:{port}"), lines
    assert lines[1].endswith("[E]  " + err[:-1]), lines  # LocalAccessInit logs the same text
    assert len(lines) == 2


def test_fixed_modes_route_direct_and_upstream(tmp_path):
    seen = []

    def first_line(sock):
        head = hwtest.read_head(sock)
        return head and head.split(b"\r\n", 1)[0].decode()

    # Loopback destinations of plain requests bypass the upstream, so a tunnel shows the
    # choice: the fake upstream accepts the CONNECT and answers the request inside.
    def upstream(sock):
        seen.append(first_line(sock))
        sock.sendall(b"HTTP/1.1 200 Connection Established\r\n\r\n")
        seen.append(first_line(sock))
        sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nupstream")

    with hwtest.Origin() as origin, hwtest.TcpServer(upstream) as up:
        direct = start_proxy(tmp_path / "local", mode="Local")
        r = hwtest.curl("-p", "-x", direct.proxy_url, origin.url("/d"))
        assert r.stdout == b"hello" and origin.requests[-1].path == "/d"
        assert direct.stop() == 255

        via = start_proxy(tmp_path / "proxy", "-remote-address", f"http://127.0.0.1:{up.port}",
                          mode="proxy")
        r = hwtest.curl("-p", "-x", via.proxy_url, origin.url("/u"))
        assert r.stdout == b"upstream"
        assert seen == [f"CONNECT 127.0.0.1:{origin.port} HTTP/1.1", "GET /u HTTP/1.1"]
        assert len(origin.requests) == 1
        assert via.stop() == 255


def test_status_line_is_rewritten_in_place_each_second(tmp_path):
    # With a log file, stdout holds the status line alone: CR and 61 blanks, then the line.
    p = start_proxy(tmp_path)
    end = time.time() + 15
    while p.stdout().count("[version:") < 2:
        assert time.time() < end, repr(p.stdout())
        time.sleep(0.1)
    p.stop()
    out = p.stdout()
    one = "\r" + " " * 61 + "\r [version: v1.6.1 session: 0, throughput: 0 B]"
    assert out and out == one * out.count("[version:"), repr(out)


def test_undrained_stdout_blocks_only_the_status_line(tmp_path):
    # A full pipe on stdout that nobody reads: the status line's write blocks for good, while
    # the file poller, the signal and the shutdown go on.
    import fcntl
    r, w = os.pipe()
    try:
        fcntl.fcntl(w, 1031, 4096)  # F_SETPIPE_SZ: one page
        os.set_blocking(w, False)
        try:
            while True:
                os.write(w, b"x" * 4096)
        except BlockingIOError:
            pass
        os.set_blocking(w, True)
        port = free_port()
        proc = subprocess.Popen([BIN, "-mode", "domain", "-remote-address", "http://127.0.0.1:1",
                                 "-local-address", f"http://127.0.0.1:{port}"],
                                cwd=tmp_path, stdout=w, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    finally:
        os.close(w)
    try:
        log = tmp_path / "hopwarden.log"
        end = time.time() + 20
        while (log.read_text() if log.exists() else "").count("stat domain.json") < 4:
            assert time.time() < end, log.read_text() if log.exists() else "no log"
            time.sleep(0.1)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=40) == 255
        assert "recv signal terminated, ready to exit" in log.read_text()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(r)


@pytest.mark.parametrize("closed", [0, 1, 2])
def test_closed_standard_descriptor_is_not_reused(tmp_path, closed):
    # Started with stdin, stdout or stderr closed, the log file must not take that number:
    # the status line (stdout) or an abort message (stderr) would land in it.
    port = free_port()
    proc = subprocess.Popen([BIN, "-mode", "local", "-local-address", f"http://127.0.0.1:{port}"],
                            cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, preexec_fn=lambda: os.close(closed))
    try:
        log = tmp_path / "hopwarden.log"
        end = time.time() + 15
        while "running mode local success" not in (log.read_text() if log.exists() else ""):
            assert proc.poll() is None and time.time() < end
            time.sleep(0.1)
        fd_path = f"/proc/{proc.pid}/fd/{closed}"
        assert os.readlink(fd_path) == "/dev/null"
        time.sleep(1.3)  # at least one status line
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=40) == 255
        assert "[version:" not in log.read_text()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_negative_log_total_aborts(tmp_path):
    r = run_binary(["-mode", "local", "-local-address", local_address(), "-logfile-total", "-1"], tmp_path)
    assert r.returncode == 2
    assert r.stderr.decode() == "invalid -logfile-total -1: a size in MiB, 0 for no limit\n"


def _threads_when_settled(pid, timeout=10):
    """The process's thread count once it holds still for half a second."""
    end = time.time() + timeout
    last, since = None, time.time()
    while time.time() < end:
        n = len(os.listdir(f"/proc/{pid}/task"))
        if n != last:
            last, since = n, time.time()
        elif time.time() - since >= 0.5:
            return n
        time.sleep(0.05)
    return last


def test_workers_follow_the_cpus_the_process_may_use(tmp_path):
    """One worker per CPU of the affinity mask the proxy starts with (a taskset, a cpuset),
    one on a single CPU: a second would only take turns with the first on that core."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 3:
        pytest.skip("needs three CPUs")
    mine = os.sched_getaffinity(0)
    threads = {}
    with hwtest.Origin() as origin:
        for k in (1, 2, 3):
            # The child inherits the mask of the thread that starts it.
            os.sched_setaffinity(0, cpus[:k])
            try:
                p = start_proxy(tmp_path / f"cpus{k}")
            finally:
                os.sched_setaffinity(0, mine)
            try:
                threads[k] = _threads_when_settled(p.proc.pid)
                r = hwtest.curl("-s", "-o", "/dev/null", "-w", "%{http_code}", "-x",
                                f"http://127.0.0.1:{p.port}", origin.url("/"))
                assert r.stdout.strip() == b"200", (k, r.stdout, r.stderr)
            finally:
                p.stop()
    assert threads[2] - threads[1] == 1, threads
    assert threads[3] - threads[1] == 2, threads

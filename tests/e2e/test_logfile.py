"""Log output of the real binary: the log file, a log file that cannot be opened, the console."""
import datetime
import os
import re
import stat
import time

import pytest

import hwtest
from hwtest import Origin, curl, start_proxy

LINE = re.compile(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}) \[[EWI]\]  \S")
BANNER = re.compile(r"\[I\]  hopwarden v1\.6\.1 instance \S+ running mode local success$")


def _close_to_now(header):
    t = datetime.datetime.strptime(header, "%Y/%m/%d %H:%M:%S.%f")
    return abs((datetime.datetime.now() - t).total_seconds()) < 120


def test_logfile_in_missing_directory_is_created_0660_with_exact_lines(tmp_path):
    old = os.umask(0o077)
    try:
        p = start_proxy(tmp_path, logfile="logs/deep/hw.log")
    finally:
        os.umask(old)
    with Origin() as origin:
        r = curl("-x", p.proxy_url, origin.url("/x"))
        assert r.returncode == 0, r.stderr
        assert r.stdout == b"hello"
    path = tmp_path / "logs" / "deep" / "hw.log"
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o660
    text = p.log_text()
    assert text.endswith("\n")
    lines = text.splitlines()
    assert any(BANNER.search(l) for l in lines), text
    for l in lines:
        m = LINE.match(l)
        assert m, repr(l)
        assert _close_to_now(m.group(1)), l
        assert "\x1b" not in l
    # Only the status line reaches stdout; log lines go to the file alone.
    p.stop()
    assert "running mode" not in p.stdout()


def test_unopenable_logfile_reports_once_and_proxy_still_serves(tmp_path):
    (tmp_path / "plain").write_text("a file, not a directory\n")
    p = start_proxy(tmp_path, logfile="plain/hw.log", wait_banner=False)
    hwtest.wait_port(p.port, timeout=30)
    with Origin() as origin:
        r = curl("-x", p.proxy_url, origin.url("/y"))
        assert r.returncode == 0, r.stderr
        assert r.stdout == b"hello"
    assert p.proc.poll() is None
    p.stop()
    err = p.stderr().splitlines()
    assert len(err) == 1, err
    assert err[0].startswith("logger: ")
    assert "running mode" not in p.stdout()  # no output at all, not even the console
    assert (tmp_path / "plain").is_file()


def test_empty_logfile_logs_coloured_to_stdout(tmp_path):
    p = start_proxy(tmp_path, logfile="")
    p.stop()
    out = p.stdout()
    m = re.search(r"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}) \x1b\[1;34m\[I\]\x1b\[0m  hopwarden v1\.6\.1 "
                  r"instance \S+ running mode local success\n", out)
    assert m, repr(out[-2000:])
    assert _close_to_now(m.group(1))
    assert sorted(os.listdir(tmp_path)) == [".stderr", ".stdout"]  # no log file


def _tz_with_midnight_in(seconds):
    """A POSIX TZ whose local midnight falls `seconds` from now (offsets east of UTC)."""
    now = datetime.datetime.now(datetime.timezone.utc)
    since_midnight = now.hour * 3600 + now.minute * 60 + now.second
    off = (86400 - seconds - since_midnight) % 86400
    return "HWT-%02d:%02d:%02d" % (off // 3600, off % 3600 // 60, off % 60)


def test_idle_file_rotates_at_local_midnight(tmp_path):
    # Local midnight a few seconds ahead: the midnight task rotates without any new line.
    p = start_proxy(tmp_path, env={"TZ": _tz_with_midnight_in(4)})
    banner = p.wait_log(r"running mode")
    if not banner[11:16] == "23:59":
        p.stop()
        pytest.skip("start-up crossed local midnight")
    day = datetime.datetime.strptime(banner[:10], "%Y/%m/%d").date() + datetime.timedelta(days=1)
    rotated = tmp_path / f"hopwarden.{day:%Y-%m-%d}.001.log"
    end = datetime.datetime.now() + datetime.timedelta(seconds=15)
    # The mode is set just after the rename: wait for both.
    while not (rotated.exists() and stat.S_IMODE(os.stat(rotated).st_mode) == 0o440):
        assert datetime.datetime.now() < end, sorted(os.listdir(tmp_path))
        time.sleep(0.1)
    assert banner in rotated.read_text()
    p.stop()
    after = p.log_text().splitlines()
    assert after and all(l.startswith(f"{day:%Y/%m/%d} 00:00:") for l in after), after
    assert "recv signal terminated" in after[0]
    assert stat.S_IMODE(os.stat(tmp_path / "hopwarden.log").st_mode) == 0o660


def test_undrained_console_drops_lines_but_keeps_serving(tmp_path):
    """Stdout is a pipe nobody reads: requests are still served, and once the pipe is read
    the console says how many log lines it had to drop."""
    import http.client
    import subprocess

    def origin_conn(c):
        buf = b""
        while True:
            while b"\r\n\r\n" not in buf:
                d = c.recv(65536)
                if not d:
                    return
                buf += d
            buf = buf[buf.index(b"\r\n\r\n") + 4:]
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")

    port = hwtest.free_port()
    err = open(tmp_path / ".stderr", "wb")
    proc = subprocess.Popen([hwtest.BIN, "-mode", "local", "-local-address", f"http://127.0.0.1:{port}",
                             "-logfile", ""], cwd=str(tmp_path), stdout=subprocess.PIPE, stderr=err,
                            stdin=subprocess.DEVNULL, start_new_session=True)
    err.close()
    hwtest._live.append(proc)
    hwtest.wait_port(port, timeout=30)
    # Each access line carries the 8 KiB field: the pipe and the console queue both fill
    # within a few hundred requests.
    requests, pad = 400, "p" * 8192
    with hwtest.TcpServer(origin_conn) as origin:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        for i in range(requests):
            conn.request("GET", f"http://127.0.0.1:{origin.port}/stalled/{i}", headers={"X-Pad": pad})
            r = conn.getresponse()
            assert r.status == 200 and r.read() == b"hello", i
        conn.close()
    os.set_blocking(proc.stdout.fileno(), False)
    note = re.compile(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} \x1b\[1;33m\[W\]\x1b\[0m  "
                      r"log output stalled: (\d+) lines? dropped\n")
    # The status line shares the pipe and may land inside a long log line: take it out.
    status = re.compile(r"\r {61}|\r \[version: [^\]]*\]")
    access = re.compile(r"\[I\]\x1b\[0m  127\.0\.0\.1:\d+ 127\.0\.0\.1:\d+ http GET .*/stalled/")

    def tally(raw):
        text = status.sub("", raw.decode("utf-8", "replace"))
        return len(access.findall(text)), sum(int(n) for n in note.findall(text)), text

    out = b""
    end = time.time() + 10
    while time.time() < end:
        chunk = proc.stdout.read()
        if not chunk:
            time.sleep(0.02)
            continue
        out += chunk
        shown, dropped, text = tally(out)
        if shown + dropped == requests:
            break
    shown, dropped, text = tally(out)
    assert note.search(text), repr(text[-2000:])
    assert dropped > 0 and shown + dropped == requests, (shown, dropped)
    proc.terminate()
    proc.wait(timeout=30)


def test_outside_text_cannot_break_or_forge_a_line(tmp_path):
    """An upstream that refuses a CONNECT with a multi-line page, one line of which looks like
    ours, and a client whose request carries control bytes: every line stays ours."""
    page = (b"HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\n\r\n"
            b"<html>\n2099/01/01 00:00:00.000 [E]  forged line\n</html>\n")

    def refuse(c):
        hwtest.read_head(c)
        c.sendall(page)

    with hwtest.TcpServer(refuse) as up:
        p = start_proxy(tmp_path, "-remote-address", f"http://127.0.0.1:{up.port}", mode="proxy")
        r = curl("-p", "-x", p.proxy_url, "https://example.test/")
        assert r.returncode != 0
        line = p.wait_log(r"\[E\]  can't forward hostname example\.test:443 ")
    assert "<html>\\n2099/01/01 00:00:00.000 [E]  forged line\\n</html>" in line
    lines = p.log_text().splitlines()
    assert all(LINE.match(l) for l in lines), lines
    assert not any(l.startswith("2099/") for l in lines)


def test_header_dump_before_the_407_is_capped(tmp_path):
    p = start_proxy(tmp_path, "-local-auth", "u:p")
    with Origin() as origin:
        before = os.path.getsize(p.log_path)
        r = curl("-o", "/dev/null", "-w", "%{http_code}", "-x", p.proxy_url, "-H", "X-Big: " + "b" * 50000,
                 origin.url("/big"))
        assert r.stdout == b"407"
        line = p.wait_log(r"http GET http://127\.0\.0\.1:\d+/big ")
    p.wait_log(r"Request authentication failed")
    dump = line.split(" http GET ", 1)[1].split(" ", 1)[1]
    m = re.search(r" \((\d+) bytes more\)$", dump)
    assert m, dump[-100:]
    assert len(dump) - len(m.group(0)) == 4096
    assert 50000 - 4096 < int(m.group(1)) < 50000
    # one line for this request, and the 407's own
    assert os.path.getsize(p.log_path) - before < 4096 + 1024

"""Log output of the real binary: the log file, a log file that cannot be opened, the console."""
import datetime
import os
import re
import stat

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

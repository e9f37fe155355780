"""Client authentication: the 407 answer, login leases per client IP, header parsing, tunnels.

One instance serves all cases; each case comes from its own loopback source address
(127.0.0.x), so one client's lease does not cover another's."""
import base64
import os
import re
import socket
import subprocess
import threading
import time

import pytest

import hwtest
from hwtest import Origin, curl, read_http_response, start_proxy

USER = "alice"
PASSWORD = "Pw-9f3k-secret"
CHALLENGE = 'Basic realm="Access to internal site"'


def b64(text):
    return base64.b64encode(text.encode()).decode()


def exchange(proxy_port, source_ip, data, timeout=10):
    """Sends raw bytes from source_ip and reads one answer: (status, head, body, seconds)."""
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=timeout,
                                  source_address=(source_ip, 0)) as s:
        start = time.monotonic()
        s.sendall(data)
        status, head, body = read_http_response(s, timeout)
        return status, head, body, time.monotonic() - start


def get_request(origin, auth_value=None, path="/"):
    lines = [f"GET {origin.url(path)} HTTP/1.1", f"Host: 127.0.0.1:{origin.port}"]
    if auth_value is not None:
        lines.append(f"Proxy-Authorization: {auth_value}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def curl_via(proxy, source_ip, url, *extra):
    return curl("--interface", source_ip, "-x", proxy.proxy_url, "-o", "-", "-w", "\n%{http_code}",
                *extra, url, timeout=15)


def status_of(r):
    return int(r.stdout.rsplit(b"\n", 1)[-1] or b"0")


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    origin = Origin()
    proxy = start_proxy(tmp_path_factory.mktemp("auth"), "-local-auth", f"{USER}:{PASSWORD}")
    hwtest._live.remove(proxy.proc)  # shared by this module's tests: not killed after each one
    yield proxy, origin
    origin.close()
    if proxy.proc.poll() is None:
        proxy.proc.kill()
        proxy.proc.wait()


def new_lines(proxy, before):
    return proxy.log_text()[before:]


def test_no_credentials_gets_407_after_a_second(env):
    proxy, origin = env
    before = len(proxy.log_text())
    status, head, body, took = exchange(proxy.port, "127.0.0.2", get_request(origin))
    assert status == 407
    assert re.search(r"^HTTP/1\.1 407 Proxy Authentication Required\r$", head + "\r", re.M)
    assert f"\r\nProxy-Authenticate: {CHALLENGE}" in head
    assert body == b"Request authentication failed.\n"
    assert 0.9 <= took < 5
    log = new_lines(proxy, before)
    assert "[I]  auth request <nil>\n" in log
    assert re.search(r"\[W\]  Request authentication failed\. RemoteAddr:  127\.0\.0\.2:\d+\n", log)


# Headers that never pass: (source ip, Proxy-Authorization value, expected "auth request" name).
REFUSED = [
    ("127.0.0.3", "Basic " + b64(f"{USER}:wrong"), USER),                  # wrong password
    ("127.0.0.4", "Basic " + b64(f"{USER.upper()}:{PASSWORD}"), USER.upper()),  # case counts
    ("127.0.0.5", "Basic " + b64(f"{USER}:{PASSWORD}:x"), "<nil>"),        # colon in the password
    ("127.0.0.6", "Basic  " + b64(f"{USER}:{PASSWORD}"), "<nil>"),         # second blank
    ("127.0.0.7", "Basic " + b64(f"{USER}{PASSWORD}"), "<nil>"),           # no colon
    ("127.0.0.8", "Basic " + b64(f"{USER}:{PASSWORD}").rstrip("="), "<nil>"),  # missing padding
    ("127.0.0.9", "Basi", "<nil>"),                                        # too short
]


def test_refused_headers(env):
    proxy, origin = env
    results = {}

    def one(ip, value):
        results[ip] = exchange(proxy.port, ip, get_request(origin, value))

    threads = [threading.Thread(target=one, args=(ip, v)) for ip, v, _ in REFUSED]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    log = proxy.log_text()
    for ip, value, name in REFUSED:
        status, head, body, _ = results[ip]
        assert status == 407, (ip, value)
        assert CHALLENGE in head
        assert f"[I]  auth request {name}\n" in log
        assert re.search(rf"RemoteAddr:  {re.escape(ip)}:\d+\n", log)
    assert "[I]  auth fail\n" in log


def test_good_login_gives_a_lease_to_that_ip(env):
    proxy, origin = env
    ip = "127.0.0.10"
    before = len(proxy.log_text())
    r = curl_via(proxy, ip, origin.url("/first"), "--proxy-user", f"{USER}:{PASSWORD}")
    assert status_of(r) == 200 and r.stdout.startswith(b"hello")
    log = new_lines(proxy, before)
    assert f"[I]  auth request {USER}\n" in log
    assert "[I]  auth success\n" in log

    # Same IP, another port: passes with no credentials, and with wrong ones, silently.
    mid = len(proxy.log_text())
    r = curl_via(proxy, ip, origin.url("/second"))
    assert status_of(r) == 200
    status, _, body, _ = exchange(proxy.port, ip, get_request(origin, "Basic " + b64("x:y"), "/third"))
    assert status == 200 and body == b"hello"
    assert "auth request" not in new_lines(proxy, mid)
    assert [r.path for r in origin.requests][-3:] == ["/first", "/second", "/third"]

    # Another IP has no lease.
    r = curl_via(proxy, "127.0.0.11", origin.url("/other"))
    assert status_of(r) == 407


def test_scheme_word_is_not_examined(env):
    proxy, origin = env
    status, _, body, _ = exchange(proxy.port, "127.0.0.12", get_request(origin, "XXXXX " + b64(f"{USER}:{PASSWORD}")))
    assert status == 200 and body == b"hello"


def test_tunnels_need_credentials(env):
    proxy, origin = env
    connect = f"CONNECT 127.0.0.1:{origin.port} HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n\r\n".encode()
    status, head, body, took = exchange(proxy.port, "127.0.0.13", connect)
    assert status == 407 and CHALLENGE in head and 0.9 <= took < 5, took
    assert body == b"Request authentication failed.\n"

    r = curl_via(proxy, "127.0.0.14", origin.url("/tunnelled"), "-p", "--proxy-user", f"{USER}:{PASSWORD}")
    assert status_of(r) == 200 and r.stdout.startswith(b"hello")
    assert origin.requests[-1].path == "/tunnelled"


def test_password_never_logged(env):
    proxy, origin = env
    curl_via(proxy, "127.0.0.15", origin.url("/p"), "--proxy-user", f"{USER}:{PASSWORD}")
    proxy.stop()
    for text in (proxy.log_text(), proxy.stdout(), proxy.stderr()):
        assert PASSWORD not in text
        assert b64(f"{USER}:{PASSWORD}") not in text
    assert "auth success" in proxy.log_text()


def test_without_local_auth_nothing_is_asked(tmp_path):
    with Origin() as origin:
        proxy = start_proxy(tmp_path)
        r = curl("-x", proxy.proxy_url, "-o", "-", "-w", "\n%{http_code}", origin.url("/free"), timeout=15)
        assert status_of(r) == 200
        assert "auth" not in proxy.log_text()


# Credentials files: (content or None for no file, message on standard error)
FILE_ERRORS = [
    (None, "can't read -local-auth-file \"auth\": No such file or directory"),
    ("", "-local-auth-file \"auth\" is empty"),
    ("\n", "-local-auth-file \"auth\" is empty"),
    ("\nu:p\n", "-local-auth-file \"auth\": its first line is empty"),
    ("a:b:c\n", "Authentication information 'a' is incorrect"),
]


@pytest.mark.parametrize("content,message", FILE_ERRORS)
def test_bad_credentials_file_aborts_with_status_2(tmp_path, content, message):
    if content is not None:
        (tmp_path / "auth").write_text(content)
        os.chmod(tmp_path / "auth", 0o600)
    r = hwtest.run_binary(["-mode", "local", "-local-address", f"http://127.0.0.1:{hwtest.free_port()}",
                           "-local-auth-file", "auth", "-logfile", "hw.log"], tmp_path)
    assert (r.returncode, r.stderr.decode()) == (2, message + "\n")


def test_value_and_file_together_abort(tmp_path):
    (tmp_path / "auth").write_text("u:p\n")
    r = hwtest.run_binary(["-mode", "proxy", "-local-address", f"http://127.0.0.1:{hwtest.free_port()}",
                           "-remote-auth", "u:p", "-remote-auth-file", "auth", "-logfile", "hw.log"], tmp_path)
    assert (r.returncode, r.stderr.decode()) == (2, "-remote-auth and -remote-auth-file are both given; use one\n")


def cmdline(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return f.read().replace(b"\0", b" ").decode()


def test_credentials_from_files_stay_out_of_the_process_list(tmp_path):
    """A relay pair whose both halves read their credentials from files: nothing of the
    password shows in ps, the upstream's clients still need it, and a file others may read
    and credentials to a plain-http upstream are each named in one warning."""
    auth = tmp_path / "relay.auth"
    auth.write_text(f"{USER}:{PASSWORD}\r\n")
    os.chmod(auth, 0o600)
    loose = tmp_path / "loose.auth"
    loose.write_text(f"{USER}:{PASSWORD}\n")
    os.chmod(loose, 0o644)
    remote = start_proxy(tmp_path / "remote", "-local-auth-file", auth)
    local = start_proxy(tmp_path / "local", "-remote-address", f"http://127.0.0.1:{remote.port}",
                        "-remote-auth-file", loose, mode="proxy")
    with Origin() as origin:
        # LOCALHOST: loopback names in small letters skip the upstream
        url = f"http://LOCALHOST:{origin.port}/"
        r = curl("-o", "/dev/null", "-w", "%{http_code}", "-x", local.proxy_url, url)
        assert r.stdout == b"200", r.stderr
        remote.wait_log(re.escape(f"LOCALHOST:{origin.port} http GET"))
        # from another address: the local half's login lease does not cover it
        r = curl("--interface", "127.0.0.71", "-o", "/dev/null", "-w", "%{http_code}", "-x", remote.proxy_url, url)
        assert r.stdout == b"407"
    ps = subprocess.run(["ps", "-eo", "args"], capture_output=True, timeout=30).stdout.decode()
    for p in (remote, local):
        assert PASSWORD not in cmdline(p.proc.pid)
    assert PASSWORD not in ps
    for p in (remote, local):
        assert PASSWORD not in p.log_text()
    assert hwtest.count(local, f"-remote-auth-file \"{loose}\" can be read by other users (mode 0644)") == 1
    assert hwtest.count(remote, "can be read by other users") == 0
    assert hwtest.count(local, f"[W]  remote proxy 127.0.0.1:{remote.port} is plain http: "
                               "the -remote-auth credentials cross the network") == 1


def test_no_plain_http_warning_without_credentials_or_over_tls(tmp_path, upstream):
    plain = start_proxy(tmp_path / "plain", "-remote-address", f"http://127.0.0.1:{upstream.port}", mode="proxy")
    tls = start_proxy(tmp_path / "tls", "-remote-address", "https://127.0.0.1:1", "-remote-auth", "u:p",
                      mode="proxy", banner_timeout=60)
    for p in (plain, tls):
        assert "is plain http" not in p.log_text()

"""Shared helpers for the end-to-end tests: the built binary, small origins, clients."""
import contextlib
import os
import re
import signal
import socket
import ssl
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BIN = os.environ.get("HOPWARDEN_BIN") or os.path.join(ROOT, "build", "release", "src", "hopwarden")

_live = []  # processes to kill when a test ends



def sanitized(only=None):
    """True for a binary built with a sanitizer runtime (only="tsan" or "asan": that one)."""
    if not os.path.exists(BIN):
        return False
    with open(BIN, "rb") as f:
        data = f.read()
    marks = {"asan": [b"__asan_init"], "tsan": [b"__tsan_init"]}.get(only, [b"__asan_init", b"__tsan_init"])
    return any(m in data for m in marks)

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"port {port} not accepting")


class Proxy:
    def __init__(self, proc, port, workdir, log_path, tls):
        self.proc = proc
        self.port = port
        self.workdir = str(workdir)
        self.log_path = log_path
        self.proxy_url = f"{'https' if tls else 'http'}://127.0.0.1:{port}"
        self._out = None
        self._err = None

    def log_text(self):
        if self.log_path is None:
            return ""
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def wait_log(self, regex, timeout=10):
        """The first log line matching regex; raises TimeoutError when none appears in time."""
        pat = re.compile(regex)
        end = time.time() + timeout
        while True:
            for line in self.log_text().splitlines():
                if pat.search(line):
                    return line
            if time.time() > end:
                raise TimeoutError(f"no log line matching {regex!r}; log:\n{self.log_text()[-3000:]}")
            if self.proc.poll() is not None and time.time() > end - timeout + 0.5:
                # dead process: one more look, then give up
                for line in self.log_text().splitlines():
                    if pat.search(line):
                        return line
                raise RuntimeError(f"proxy exited {self.proc.returncode} before {regex!r}; "
                                   f"stderr: {self._read_err()}")
            time.sleep(0.05)

    def _read_err(self):
        try:
            with open(os.path.join(self.workdir, ".stderr"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def stop(self, sig=signal.SIGTERM, timeout=40):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def stdout(self):
        with open(os.path.join(self.workdir, ".stdout"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        return self._read_err()


def count(proxy, needle):
    """How often needle occurs in the proxy's log."""
    return proxy.log_text().count(needle)


def wait_for(pred, timeout=10):
    """Waits (bounded) until pred() holds; whether it did."""
    end = time.time() + timeout
    while not pred():
        if time.time() > end:
            return False
        time.sleep(0.02)
    return True


def wait_count(proxy, needle, n, timeout=5):
    """Waits (bounded) until needle occurs at least n times in the proxy's log."""
    end = time.time() + timeout
    while count(proxy, needle) < n:
        if time.time() > end:
            raise TimeoutError(f"{needle!r} seen {count(proxy, needle)} times, wanted {n}:\n"
                               + proxy.log_text()[-3000:])
        time.sleep(0.05)


def run_binary(args, cwd, timeout=30, env=None):
    """Runs the binary to its end (for option errors, -h)."""
    e = dict(os.environ)
    if env:
        e.update(env)
    return subprocess.run([BIN] + list(args), cwd=str(cwd), capture_output=True, timeout=timeout,
                          env=e, stdin=subprocess.DEVNULL)


def start_proxy(workdir, *args, port=None, wait_banner=True, **kw):
    """Starts the binary listening on port, or on a free one. A free port is only free when
    it was asked for: another test may take it before the binary binds it, so a start
    that fails on exactly that tries another."""
    for attempt in range(3):
        try:
            return _start_proxy(workdir, *args, port=port or free_port(), wait_banner=wait_banner, **kw)
        except RuntimeError as e:
            if port or attempt == 2 or "address already in use" not in str(e):
                raise


def _start_proxy(workdir, *args, mode="local", port, tls=False, logfile="hopwarden.log",
                 wait_banner=True, env=None, banner_timeout=30, wrap=()):
    """wrap: a command that runs the binary (in a network namespace, under prlimit)."""
    workdir = str(workdir)
    os.makedirs(workdir, exist_ok=True)
    scheme = "https" if tls else "http"
    argv = list(wrap) + [BIN, "-mode", mode, "-local-address", f"{scheme}://127.0.0.1:{port}",
            "-logfile", logfile] + [str(a) for a in args]
    e = dict(os.environ)
    for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        e.pop(k, None)
    if env:
        e.update(env)
    out = open(os.path.join(workdir, ".stdout"), "wb")
    err = open(os.path.join(workdir, ".stderr"), "wb")
    proc = subprocess.Popen(argv, cwd=workdir, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                            env=e, start_new_session=True)
    out.close()
    err.close()
    _live.append(proc)
    log_path = None
    if logfile:
        log_path = logfile if os.path.isabs(logfile) else os.path.join(workdir, logfile)
    p = Proxy(proc, port, workdir, log_path, tls)
    if wait_banner:
        if log_path:
            p.wait_log(r"running mode", timeout=banner_timeout)
        else:
            end = time.time() + banner_timeout
            while "running mode" not in p.stdout():
                if time.time() > end or proc.poll() is not None:
                    raise RuntimeError("no banner on stdout: " + p.stdout()[-2000:] + p.stderr())
                time.sleep(0.05)
    return p


def start_routing_front(tmp_path, upstream, mode):
    """An instance in a routing mode (domain, auto) whose upstream is the instance upstream."""
    return start_proxy(tmp_path / "front", "-remote-address", f"http://127.0.0.1:{upstream.port}", mode=mode)


def group_members(pgid):
    """Ids of the live processes (not zombies) in process group pgid."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            out.append(int(name))
    return out


def end_group(proc, sig=signal.SIGKILL, timeout=10):
    """Ends proc, started with start_new_session, with every process of its group (a
    server's workers and helpers): sig to the group, then SIGKILL to what is left once
    the leader exited or timeout passed; returns once none is left. The leader is reaped
    only after that, so the group's id can't have passed to another process meanwhile
    (nor while any member lives, when it was reaped before)."""
    def signal_group(s):
        try:
            os.killpg(proc.pid, s)
        except ProcessLookupError:
            pass

    if proc.returncode is None:
        signal_group(sig)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None:
                break
            time.sleep(0.02)
        signal_group(signal.SIGKILL)
        proc.wait()
    elif group_members(proc.pid):
        signal_group(signal.SIGKILL)
    end = time.monotonic() + timeout
    while group_members(proc.pid) and time.monotonic() < end:
        time.sleep(0.02)
    return proc.returncode


def kill_all():
    while _live:
        end_group(_live.pop())


class Req:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers  # email.message.Message: case-insensitive get / get_all
        self.body = body


def self_signed(d, cn="127.0.0.1"):
    """A quick throw-away EC certificate and key in folder d: (cert path, key path)."""
    crt, key = os.path.join(str(d), "origin.crt"), os.path.join(str(d), "origin.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", key, "-out", crt, "-days", "1", "-subj", f"/CN={cn}"],
                   check=True, capture_output=True, timeout=30)
    return crt, key


def localhost_cert(d, rsa=False):
    """A self-signed certificate for localhost and 127.0.0.1 in folder d (cert.pem, key.pem),
    EC P-256 or RSA 2048 with rsa; gives d."""
    key = ["rsa:2048"] if rsa else ["ec", "-pkeyopt", "ec_paramgen_curve:P-256"]
    subprocess.run(["openssl", "req", "-x509", "-newkey", *key, "-nodes", "-keyout", str(d / "key.pem"),
                    "-out", str(d / "cert.pem"), "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"], check=True, capture_output=True,
                   timeout=30)
    return d


def h2_server_context(pki):
    """A TLS server context offering h2 with the certificate of folder pki."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(pki / "cert.pem", pki / "key.pem")
    ctx.set_alpn_protocols(["h2"])
    return ctx


@contextlib.contextmanager
def nginx(d, http, ports, connections=1024):
    """Runs nginx from folder d (a pathlib.Path) with one worker, its pid, logs and temporary
    files in d, and http the lines of its http block; ready once every port in ports
    accepts. Ends it with its workers."""
    os.chmod(d, 0o755)
    for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
        (d / "tmp" / sub).mkdir(parents=True)
    user = "user root;" if os.geteuid() == 0 else ""
    (d / "nginx.conf").write_text(f"""
{user}
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections {connections}; }}
http {{
    client_body_temp_path {d}/tmp/body;
    proxy_temp_path {d}/tmp/proxy;
    fastcgi_temp_path {d}/tmp/fastcgi;
    uwsgi_temp_path {d}/tmp/uwsgi;
    scgi_temp_path {d}/tmp/scgi;
{http}
}}
""")
    proc = subprocess.Popen(["nginx", "-p", str(d), "-e", str(d / "error.log"), "-c", str(d / "nginx.conf"),
                             "-g", "daemon off;"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        for port in ports:
            wait_port(port)
        yield
    finally:
        end_group(proc)


class Origin:
    """Threaded HTTP/1.1 origin on 127.0.0.1:0 recording every request; HTTPS with
    tls=(cert path, key path)."""

    def __init__(self, handler=None, tls=None):
        self.requests = []
        self.scheme = "https" if tls else "http"
        self.handler = handler
        origin = self

        class H(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def _body(self):
                te = self.headers.get("Transfer-Encoding", "")
                if "chunked" in te.lower():
                    data = b""
                    while True:
                        line = self.rfile.readline()
                        size = int(line.split(b";")[0].strip() or b"0", 16)
                        if size == 0:
                            while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                                pass
                            return data
                        data += self.rfile.read(size)
                        self.rfile.readline()
                n = int(self.headers.get("Content-Length") or 0)
                return self.rfile.read(n) if n else b""

            def _any(self):
                if self.headers.get("Expect", "").lower() == "100-continue":
                    self.send_response_only(100)
                    self.end_headers()
                req = Req(self.command, self.path, self.headers, self._body())
                origin.requests.append(req)
                if origin.handler:
                    status, headers, body = origin.handler(req)
                else:
                    status, headers, body = 200, {"Content-Type": "text/plain"}, b"hello"
                self.send_response(status)
                items = headers.items() if isinstance(headers, dict) else headers
                names = set()
                for k, v in items:
                    self.send_header(k, v)
                    names.add(k.lower())
                if "content-length" not in names and "transfer-encoding" not in names:
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if self.command != "HEAD" and body:
                    self.wfile.write(body)

            do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_OPTIONS = _any

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.server.daemon_threads = True
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*tls)
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path="/"):
        return f"{self.scheme}://127.0.0.1:{self.port}{path}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *a):
        self.close()


class TcpServer:
    """Raw TCP server on 127.0.0.1:0; on_conn(sock) runs in a thread per connection."""

    def __init__(self, on_conn):
        self.on_conn = on_conn
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self._stop = False
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while not self._stop:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._run, args=(c,), daemon=True).start()

    def _run(self, c):
        try:
            self.on_conn(c)
        except OSError:
            pass
        finally:
            try:
                c.close()
            except OSError:
                pass

    def close(self):
        self._stop = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *a):
        self.close()


def curl(*args, timeout=30):
    e = dict(os.environ)
    for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
              "no_proxy", "NO_PROXY"):
        e.pop(k, None)
    return subprocess.run(["curl", "-s", "-S", "--max-time", str(timeout)] + [str(a) for a in args],
                          capture_output=True, timeout=timeout + 5, env=e, stdin=subprocess.DEVNULL)


def raw_exchange(port, data, timeout=10, read_until_close=True):
    """Sends data, then reads until the peer closes (or one read when read_until_close is False)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        end = time.time() + timeout
        while time.time() < end:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            out += chunk
            if not read_until_close:
                break
        return out


def read_head(sock):
    """Reads up to the end of a message head: the bytes read (the head, perhaps more
    behind it), or None when the peer closes first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data


def read_http_response(sock, timeout=10):
    """Reads one HTTP response (head + Content-Length body) from a socket: (status, head, body)."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and len(lines[0].split()) > 1 else 0
    length = None
    for l in lines[1:]:
        k, _, v = l.partition(":")
        if k.strip().lower() == "content-length":
            length = int(v.strip())
    if length is not None:
        while len(rest) < length:
            chunk = sock.recv(65536)
            if not chunk:
                break
            rest += chunk
    return status, head.decode("latin-1"), rest

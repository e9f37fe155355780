#!/usr/bin/python3
"""Origin connections per 1,000 absolute-form https requests to an nginx origin that speaks
HTTP/2 on its TLS port, through one hopwarden binary.

    bench/h2conns.py [BINARY] [--requests N] [--clients C]

Prints one line: binary, requests, clients, distinct origin connections."""
import argparse
import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=15):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"port {port} never accepted")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?", default=os.path.join(ROOT, "build/release/src/hopwarden"))
    ap.add_argument("--requests", type=int, default=1000)
    ap.add_argument("--clients", type=int, default=16)
    a = ap.parse_args()
    w = tempfile.mkdtemp(prefix="h2conns.")
    os.chmod(w, 0o755)
    procs = []
    try:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{w}/key.pem",
                        "-out", f"{w}/cert.pem", "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
        os.makedirs(f"{w}/www")
        with open(f"{w}/www/page", "w") as f:
            f.write("x" * 1024)
        for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(f"{w}/tmp/{sub}")
        origin = free_port()
        user = "user root;" if os.geteuid() == 0 else ""
        with open(f"{w}/nginx.conf", "w") as f:
            f.write(f"""{user}
worker_processes 1; pid {w}/nginx.pid; error_log {w}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  log_format conn '$connection'; access_log {w}/access.log conn;
  client_body_temp_path {w}/tmp/body; proxy_temp_path {w}/tmp/proxy; fastcgi_temp_path {w}/tmp/fastcgi;
  uwsgi_temp_path {w}/tmp/uwsgi; scgi_temp_path {w}/tmp/scgi;
  server {{ listen 127.0.0.1:{origin} ssl http2; ssl_certificate {w}/cert.pem;
           ssl_certificate_key {w}/key.pem; root {w}/www; }}
}}
""")
        procs.append(subprocess.Popen(["nginx", "-p", w, "-e", f"{w}/error.log", "-c", f"{w}/nginx.conf",
                                       "-g", "daemon off;"], stdin=subprocess.DEVNULL, start_new_session=True))
        port = free_port()
        env = dict(os.environ, SSL_CERT_FILE=f"{w}/cert.pem")
        procs.append(subprocess.Popen([a.binary, "-mode", "local", "-local-address", f"http://127.0.0.1:{port}",
                                       "-logfile", ""], env=env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, start_new_session=True))
        wait_port(origin)
        wait_port(port)

        def client(n):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            for _ in range(n):
                c.request("GET", f"https://127.0.0.1:{origin}/page")
                r = c.getresponse()
                r.read()
                if r.status != 200:
                    sys.exit(f"status {r.status}")
            c.close()

        per = [a.requests // a.clients + (1 if i < a.requests % a.clients else 0) for i in range(a.clients)]
        with ThreadPoolExecutor(a.clients) as ex:
            list(ex.map(client, per))
        with open(f"{w}/access.log") as f:
            conns = {line.strip() for line in f if line.strip()}
        print(f"{a.binary}: {a.requests} requests, {a.clients} clients, {len(conns)} origin connections")
    finally:
        for p in procs:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except OSError:
                pass
            p.wait()
        shutil.rmtree(w, ignore_errors=True)


if __name__ == "__main__":
    main()

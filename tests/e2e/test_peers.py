"""The servers the tests run as peers (nginx, Squid, HAProxy) end with every process they
started, so that no worker outlives its test holding a port and memory."""
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile

import pytest

import hwtest


def nginx(d, port):
    (d / "nginx.conf").write_text(f"""
worker_processes 2;
pid {d}/nginx.pid;
events {{ worker_connections 64; }}
http {{
    access_log off;
    server {{ listen 127.0.0.1:{port}; return 200 "up\\n"; }}
}}
""")
    return [shutil.which("nginx") or "/usr/sbin/nginx", "-p", str(d), "-e", str(d / "error.log"), "-c", str(d / "nginx.conf"), "-g", "daemon off;"]


def squid(d, port):
    (d / "squid.conf").write_text(f"""http_port 127.0.0.1:{port}
http_access allow all
cache deny all
cache_mem 8 MB
pid_filename {d}/squid.pid
access_log none
cache_log {d}/cache.log
cache_store_log none
coredump_dir {d}
pinger_enable off
shutdown_lifetime 0 seconds
""")
    return ["/usr/sbin/squid", "-N", "-f", str(d / "squid.conf")]


def haproxy(d, port):
    (d / "haproxy.cfg").write_text(f"""global
    maxconn 100
defaults
    mode tcp
    timeout connect 2s
    timeout client 10s
    timeout server 10s
frontend f
    bind 127.0.0.1:{port}
    default_backend b
backend b
    server s 127.0.0.1:9
""")
    return [shutil.which("haproxy") or "/usr/sbin/haproxy", "-db", "-f", str(d / "haproxy.cfg")]


# name, the argv's maker, the signal the tests end it with, processes at least while up
CASES = [
    ("nginx", nginx, signal.SIGKILL, 3),  # a master and two workers
    ("squid", squid, signal.SIGTERM, 1),
    ("haproxy", haproxy, signal.SIGKILL, 1),
]


@pytest.mark.parametrize("name,make,sig,least", CASES, ids=[c[0] for c in CASES])
def test_a_peer_ends_whole(name, make, sig, least):
    if not shutil.which(name) and not os.path.exists(f"/usr/sbin/{name}"):
        pytest.skip(f"{name} is not installed (scripts/install-deps installs it)")
    # Squid drops to its own user, which cannot enter pytest's private temp tree.
    d = pathlib.Path(tempfile.mkdtemp(prefix=f"hw-{name}-"))
    os.chmod(d, 0o777)
    port = hwtest.free_port()
    proc = subprocess.Popen(make(d, port), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        hwtest.wait_port(port, timeout=20)
        assert len(hwtest.group_members(proc.pid)) >= least
    finally:
        hwtest.end_group(proc, sig)
        shutil.rmtree(d, ignore_errors=True)
    assert hwtest.group_members(proc.pid) == []
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=2).close()

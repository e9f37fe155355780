"""Many short tunnels through a real pair speaking h2 between the instances: every stream
ends (the remote instance resets the rest of one after its END_STREAM), thousands a second
on one connection, and none of that is taken for a flood."""
import os
import shutil
import subprocess
import time

import pytest

import hwtest
from hwtest import start_proxy

TUNBENCH_SRC = os.path.join(hwtest.ROOT, "bench", "tunbench.c")


@pytest.fixture(scope="module")
def tunbench(tmp_path_factory):
    if not shutil.which("gcc"):
        pytest.skip("no gcc for the load tool")
    out = str(tmp_path_factory.mktemp("tb") / "tunbench")
    subprocess.run(["gcc", "-O2", "-pthread", "-o", out, TUNBENCH_SRC], check=True)
    return out


@pytest.fixture
def sink(tunbench, tmp_path):
    portfile = tmp_path / "sinkport"
    p = subprocess.Popen([tunbench, "sink", str(portfile), "2", "120"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, start_new_session=True)
    end = time.time() + 10
    while not (portfile.exists() and portfile.read_text().strip()):
        assert time.time() < end, "the sink did not start"
        time.sleep(0.05)
    yield int(portfile.read_text())
    p.kill()
    p.wait()


def test_short_tunnels_at_a_high_rate_are_no_flood(tmp_path, tunbench, sink):
    remote = start_proxy(tmp_path / "remote", mode="local", tls=True)
    # One worker: one connection between the instances carries every stream.
    local = start_proxy(tmp_path / "local", "-remote-address", f"https://127.0.0.1:{remote.port}", mode="proxy",
                        wrap=("taskset", "-c", str(min(os.sched_getaffinity(0)))))
    r = subprocess.run([tunbench, "rate", str(local.port), str(sink), "32", "3", "1000000"], capture_output=True,
                       text=True, timeout=60)
    ok, failed = (int(x) for x in r.stdout.split()[:2])
    assert ok > 0 and failed == 0, (r.stdout, local.log_text()[-2000:])
    assert "flooded" not in local.log_text()
    assert "hijacking" not in remote.log_text()

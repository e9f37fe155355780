"""Mode domain: destinations matching the domain list go through the upstream (a second
instance in mode local), others directly; edits of the list are picked up by the poller.

Plain requests for the lower-case "localhost" or a loopback IP never use an upstream, so
the routed destination is written "LOCALHOST" (the list is case-sensitive, the resolver
is not); CONNECT goes to the upstream whatever the host."""
import json
import os
import re
import time

import pytest

from hwtest import Origin, count, curl, start_routing_front, wait_count


def get(proxy, url, *extra):
    r = curl("-x", proxy.proxy_url, "-o", "-", "-w", "\n%{http_code}", *extra, url, timeout=15)
    body, _, code = r.stdout.rpartition(b"\n")
    return int(code or b"0"), body


def write_list(path, patterns_or_text):
    text = patterns_or_text if isinstance(patterns_or_text, str) else json.dumps(patterns_or_text)
    tmp = str(path) + ".new"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


@pytest.fixture
def origin():
    with Origin() as o:
        yield o


def start_front(tmp_path, upstream):
    return start_routing_front(tmp_path, upstream, "domain")


def test_routing_edits_and_broken_edits(tmp_path, origin, upstream):
    front_dir = tmp_path / "front"
    front_dir.mkdir()
    write_list(front_dir / "domain.json", ["LOCALHOST", "*.example.test"])
    front = start_front(tmp_path, upstream)
    assert "[I]  sync 2 from domain file success\n" in front.log_text()

    routed = f"LOCALHOST:{origin.port}"
    direct = f"127.0.0.1:{origin.port}"

    # A match goes through the upstream: logged by the selector, seen in the upstream's log.
    assert get(front, f"http://LOCALHOST:{origin.port}/via-up") == (200, b"hello")
    assert f"[I]  route address {routed} match to domain LOCALHOST\n" in front.log_text()
    assert f"[I]  {routed} auto forward to remote proxy\n" in front.log_text()
    assert "/via-up" in upstream.log_text()

    # No match: directly, no selector line, and the upstream never sees it.
    assert get(front, f"http://127.0.0.1:{origin.port}/direct") == (200, b"hello")
    assert f"[I]  route address {direct} no match\n" in front.log_text()
    assert f"{direct} auto forward" not in front.log_text()
    assert "/direct" not in upstream.log_text()

    # Cached: a second request logs no route line.
    assert get(front, f"http://LOCALHOST:{origin.port}/again")[0] == 200
    assert count(front, f"route address {routed} ") == 1

    # An edit is in force after the next poll: the cache is dropped, the new list decides.
    syncs = count(front, "from domain file success")
    write_list(front_dir / "domain.json", ["127.0.0.1"])
    wait_count(front, "[I]  sync 1 from domain file success\n", 1, timeout=3)
    assert count(front, "from domain file success") == syncs + 1
    assert get(front, f"http://LOCALHOST:{origin.port}/after-edit")[0] == 200
    assert f"[I]  route address {routed} no match\n" in front.log_text()
    assert "/after-edit" not in upstream.log_text()
    # CONNECT to a loopback address still goes to the upstream when listed.
    assert get(front, f"http://127.0.0.1:{origin.port}/tunnel", "-p") == (200, b"hello")
    assert f"[I]  route address {direct} match to domain 127.0.0.1\n" in front.log_text()
    assert re.search(rf"CONNECT //127\.0\.0\.1:{origin.port}", upstream.log_text())

    # A broken edit: one warning, old answers stay (no new route line), no sync line.
    warnings = count(front, "[W]  ")
    write_list(front_dir / "domain.json", '["LOCALHOST", 5]')
    wait_count(front, "[W]  ", warnings + 1, timeout=3)
    assert "expected an array of strings, element 2 is a number" in front.log_text()
    routes = count(front, "route address")
    assert get(front, f"http://127.0.0.1:{origin.port}/tunnel2", "-p")[0] == 200
    assert count(front, "route address") == routes
    assert count(front, "from domain file success") == syncs + 1
    time.sleep(1.2)
    assert count(front, "expected an array of strings") == 1  # unchanged file: no more re-reads


def test_file_missing_at_start_is_picked_up(tmp_path, origin, upstream):
    front = start_front(tmp_path, upstream)
    assert "[W]  open domain.json: no such file or directory\n" in front.log_text()
    # 100 empty patterns: everything goes directly.
    assert get(front, f"http://LOCALHOST:{origin.port}/before")[0] == 200
    assert f"route address LOCALHOST:{origin.port} no match" in front.log_text()
    assert "/before" not in upstream.log_text()
    # The poller warns each second while the file is missing.
    wait_count(front, "[W]  stat domain.json: no such file or directory\n", 2, timeout=4)

    write_list(tmp_path / "front" / "domain.json", ["LOCALHOST"])
    wait_count(front, "[I]  sync 1 from domain file success\n", 1, timeout=3)
    assert get(front, f"http://LOCALHOST:{origin.port}/after")[0] == 200
    assert "/after" in upstream.log_text()
    assert f"[I]  LOCALHOST:{origin.port} auto forward to remote proxy\n" in front.log_text()

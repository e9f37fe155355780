"""Mode auto: each new destination is probed; reachable ones go directly, others through
the upstream (a second instance in mode local). Verdicts live in autocache.json, are
reversed when a forward fails and merged back from hand edits.

Destinations are written "LOCALHOST" so that plain requests may use the upstream (the
lower-case "localhost" and loopback IPs never do)."""
import json
import os
import socket
import time

from hwtest import Origin, count, curl, start_routing_front, wait_count


def get(proxy, url):
    r = curl("-x", proxy.proxy_url, "-o", "-", "-w", "\n%{http_code}", url, timeout=15)
    body, _, code = r.stdout.rpartition(b"\n")
    return int(code or b"0"), body


def records(path):
    with open(path) as f:
        return {r["hostname"]: r["access"] for r in json.load(f)}


def wait_records(path, want, timeout=5):
    """The failure hook may run just after the 500 answer: wait for the file to say so."""
    end = time.time() + timeout
    while True:
        try:
            got = records(path)
        except (OSError, ValueError):
            got = None
        if got == want:
            return
        if time.time() > end:
            assert got == want
        time.sleep(0.05)


def write_atomic(path, text):
    tmp = str(path) + ".edit"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


_refusing = []  # bound, never listening: refused, and no other test can take the port


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    _refusing.append(s)
    return s.getsockname()[1]


def start_front(tmp_path, upstream):
    return start_routing_front(tmp_path, upstream, "auto")


def test_probe_route_flip_and_hand_edit(tmp_path, upstream):
    front = start_front(tmp_path, upstream)
    cache = tmp_path / "front" / "autocache.json"
    assert "[W]  open autocache.json: no such file or directory\n" in front.log_text()

    # Connection: close, so no pooled connection outlives the origin below.
    origin = Origin(lambda req: (200, {"Connection": "close"}, b"hello"))
    reachable = f"LOCALHOST:{origin.port}"
    refused = f"LOCALHOST:{closed_port()}"

    # Listening: probed true, directly.
    assert get(front, f"http://{reachable}/direct") == (200, b"hello")
    assert f"[I]  {reachable} auto forward to local network\n" in front.log_text()
    assert "/direct" not in upstream.log_text()
    assert records(cache) == {reachable: True}
    raw = cache.read_text()
    assert raw.startswith("[\n\t{\n\t\t\"hostname\": ") and raw.endswith("\n\t}\n]")
    wait_count(front, "[I]  sync 1 from cache file success\n", 1, timeout=3)  # our own write, re-read
    assert "update" not in front.log_text()

    # Refused: probed false, through the upstream (which answers with its own failure).
    get(front, f"http://{refused}/up")
    assert f"[I]  {refused} auto forward to remote proxy\n" in front.log_text()
    assert "/up" in upstream.log_text()
    assert records(cache) == {reachable: True, refused: False}

    # The direct destination goes away: the direct forward fails, the verdict flips.
    origin.close()
    code, _ = get(front, f"http://{reachable}/gone")
    assert code == 500
    wait_records(cache, {reachable: False, refused: False})
    get(front, f"http://{reachable}/now-up")
    assert "/now-up" in upstream.log_text()

    # A hand edit is merged at the next poll and logged.
    write_atomic(cache, json.dumps([{"hostname": reachable, "access": True},
                                    {"hostname": "new.test:80", "access": True}]))
    wait_count(front, f"[I]  update {reachable} from false to true\n", 1, timeout=3)
    assert "new.test:80 from" not in front.log_text()  # a new record merges silently
    # The merged verdict is used; the record missing from the edit stays in memory.
    code, _ = get(front, f"http://{reachable}/after-edit")
    assert code == 500  # direct again (and fails, since nothing listens)
    assert f"[I]  {reachable} auto forward to local network\n" in front.log_text().split("update")[-1]
    wait_records(cache, {reachable: False, refused: False, "new.test:80": True})


def test_unwritable_cache_file(tmp_path, upstream):
    front_dir = tmp_path / "front"
    (front_dir / "autocache.json").mkdir(parents=True)  # rename over a directory fails, even as root
    front = start_front(tmp_path, upstream)
    assert "[W]  read autocache.json: is a directory\n" in front.log_text()
    with Origin() as origin:
        for path in ["/a", "/b"]:
            assert get(front, f"http://LOCALHOST:{origin.port}{path}") == (200, b"hello")
        assert count(front, "[E]  ") == 1  # one write (the probe), one error line
        assert count(front, "[E]  rename autocache.json: is a directory\n") == 1
        get(front, f"http://LOCALHOST:{closed_port()}/c")  # a second probe: a second write
        assert count(front, "[E]  ") == 2
    assert (front_dir / "autocache.json").is_dir()
    assert [p for p in os.listdir(front_dir) if "autocache" in p] == ["autocache.json"]

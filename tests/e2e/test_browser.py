"""A real browser (headless Chromium) loads an http page and an https page through the proxy."""
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import time
import zlib

import pytest

import hwtest

CHROMIUM = shutil.which("chromium")
pytestmark = pytest.mark.skipif(
    CHROMIUM is None,
    reason="browser test not run: Debian's chromium package is not installed "
           "(scripts/install-deps could not install it)")


def png(w, h, rgb):
    raw = b"".join(b"\x00" + bytes(rgb) * w for _ in range(h))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


# Each script appends a marker; the load handler reports how many images actually decoded, so
# the DOM dump proves that scripts and images came through the proxy.
def script(marker):
    return (f"var p=document.createElement('p');p.textContent='{marker}';"
            "document.getElementById('out').appendChild(p);").encode()


ONLOAD = ("<script>window.onload=function(){var n=0;for(const i of document.images)"
          "{if(i.complete&&i.naturalWidth>0)n++;}var p=document.createElement('p');"
          "p.textContent='images '+n+'/'+document.images.length;document.body.appendChild(p);}"
          "</script>")


def site(pages):
    """Origin handler serving a dict path -> (content type, body)."""
    def handler(req):
        path = req.path.split("?")[0]
        if path not in pages:
            return 404, {"Content-Type": "text/plain"}, b"no\n"
        ctype, body = pages[path]
        return 200, {"Content-Type": ctype}, body
    return handler


def dump_dom(proxy_port, url, profile, scheme="http", extra=()):
    args = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-features=NetworkTimeServiceQuerying", f"--user-data-dir={profile}",
            f"--proxy-server={scheme}://127.0.0.1:{proxy_port}", *extra,
            # loopback through the proxy; the browser's own service hosts stay off it
            "--proxy-bypass-list=<-loopback>;*.google.com;*.googleapis.com",
            "--ignore-certificate-errors", "--window-size=1000,700", "--dump-dom", url]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=60)
    finally:
        hwtest.end_group(proc)  # its renderer and helper processes too
    return out.decode("utf-8", "replace")


def test_pages_render_through_local_mode(tmp_path):
    with hwtest.Origin() as second:
        second.handler = site({"/b.js": ("application/javascript", script("cross-origin script ran")),
                               "/b.png": ("image/png", png(40, 20, (30, 160, 40)))})
        page = ("<!doctype html><html><body><div id='out'></div>"
                "<img src='/a.png'><img src='" + second.url("/b.png") + "'>"
                "<script src='/a.js'></script><script src='" + second.url("/b.js") + "'></script>"
                + ONLOAD + "</body></html>").encode()
        with hwtest.Origin(site({"/": ("text/html", page),
                                 "/a.js": ("application/javascript", script("same-origin script ran")),
                                 "/a.png": ("image/png", png(40, 20, (220, 30, 30)))})) as first:
            os.makedirs(tmp_path / "tls")
            tls = hwtest.Origin(site({
                "/": ("text/html", b"<!doctype html><html><body><div id='out'></div>"
                      b"<img src='/s.png'><script src='/s.js'></script>" + ONLOAD.encode()
                      + b"</body></html>"),
                "/s.js": ("application/javascript", script("tunnelled script ran")),
                "/s.png": ("image/png", png(40, 20, (30, 60, 220)))}),
                tls=hwtest.self_signed(tmp_path / "tls"))
            try:
                proxy = hwtest.start_proxy(tmp_path / "proxy")
                with tempfile.TemporaryDirectory() as prof1, tempfile.TemporaryDirectory() as prof2:
                    dom = dump_dom(proxy.port, first.url("/"), prof1)
                    tdom = dump_dom(proxy.port, f"https://127.0.0.1:{tls.port}/", prof2)
            finally:
                tls.close()

    assert "same-origin script ran" in dom and "cross-origin script ran" in dom, dom[-2000:]
    assert "images 2/2" in dom, dom[-2000:]
    assert {"/", "/a.js", "/a.png"} <= {r.path for r in first.requests}
    assert {"/b.js", "/b.png"} <= {r.path for r in second.requests}
    assert "tunnelled script ran" in tdom and "images 1/1" in tdom, tdom[-2000:]
    assert {"/", "/s.js", "/s.png"} <= {r.path for r in tls.requests}

    log = proxy.log_text()
    assert f"GET http://127.0.0.1:{first.port}/a.js" in log
    assert f"GET http://127.0.0.1:{second.port}/b.png" in log
    assert f"CONNECT //127.0.0.1:{tls.port}" in log
    # A tunnel the browser gives up before the origin answered (a spare connection, or one
    # still open when it exits) warns once on its silent side, as any such client does; the
    # page's own tunnel carried bytes both ways, so at most all the other tunnels warn.
    abandoned = "[W]  io copy fail use of closed network connection"
    bad = [l for l in log.splitlines() if re.search(r"\[[EW]\]", l) and not l.endswith(abandoned)]
    assert not bad, bad
    tunnels = log.count(f"CONNECT //127.0.0.1:{tls.port}")
    assert log.count(abandoned) <= tunnels - 1, log
    # every request and tunnel has ended once the browser is gone
    end = time.time() + 20
    while not re.search(r"session: 0, throughput: [1-9][^\]]*\]$", proxy.stdout()):
        assert time.time() < end, proxy.stdout()[-300:]
        time.sleep(0.1)
    assert proxy.stop() == 255


def h2_sessions(netlog):
    """The hosts of the HTTP/2 sessions a Chromium net log shows initialized with h2."""
    d = json.loads(netlog)
    kinds = d["constants"]["logEventTypes"]
    hosts, out = {}, []
    for e in d["events"]:
        params = e.get("params") or {}
        if e["type"] == kinds["HTTP2_SESSION"] and "host" in params:
            hosts[e["source"]["id"]] = params["host"]
        elif e["type"] == kinds["HTTP2_SESSION_INITIALIZED"] and params.get("protocol") == "h2":
            out.append(hosts.get(e["source"]["id"]))
    return out


def test_pages_over_http2_to_a_tls_listener(tmp_path):
    """Chromium speaks HTTP/2 to an HTTPS proxy whose ALPN offers it: a plain page as a
    request stream, an https page through a CONNECT stream. Its net log shows the protocol."""
    page = (b"<!doctype html><html><body><div id='out'></div><img src='/a.png'>"
            b"<script src='/a.js'></script>" + ONLOAD.encode() + b"</body></html>")
    pages = {"/": ("text/html", page), "/a.js": ("application/javascript", script("h2 script ran")),
             "/a.png": ("image/png", png(40, 20, (220, 30, 30)))}
    os.makedirs(tmp_path / "tls")
    with hwtest.Origin(site(pages)) as plain, \
            hwtest.Origin(site(pages), tls=hwtest.self_signed(tmp_path / "tls")) as tls:
        proxy = hwtest.start_proxy(tmp_path / "proxy", tls=True)
        doms, logs = [], []
        for i, url in enumerate((plain.url("/"), f"https://127.0.0.1:{tls.port}/")):
            netlog = tmp_path / f"netlog{i}.json"
            with tempfile.TemporaryDirectory() as prof:
                doms.append(dump_dom(proxy.port, url, prof, scheme="https",
                                     extra=[f"--log-net-log={netlog}"]))
            logs.append(netlog.read_text())
    for dom in doms:
        assert "h2 script ran" in dom and "images 1/1" in dom, dom[-2000:]
    assert {"/", "/a.js", "/a.png"} <= {r.path for r in plain.requests}
    assert {"/", "/a.js", "/a.png"} <= {r.path for r in tls.requests}
    for log in logs:
        # The browser's session to the proxy is an HTTP/2 one.
        assert h2_sessions(log) == [f"127.0.0.1:{proxy.port}"], log[-3000:]
    text = proxy.log_text()
    assert f"GET http://127.0.0.1:{plain.port}/a.js" in text
    assert f"CONNECT //127.0.0.1:{tls.port}" in text

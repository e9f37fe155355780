"""A small upstream proxy over TLS for the forwarder's HTTP/2 side (python3-h2): CONNECT
streams relayed to local TCP servers, plain requests answered by the fixture itself, and a
few authorities that misbehave on purpose. With alpn=["http/1.1"] it is an HTTP/1.1 proxy
for CONNECT instead. It counts the connections it accepts."""
import socket
import ssl
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.settings

REFUSE = "refuse.test:443"  # answered 403
RESET = "reset.test:443"    # answered 200, reset at the first data
DROP = "drop.test:443"      # the whole connection is closed
FREEZE = "freeze.test:443"  # answered 200, then the connection goes silent (no PING answered)


class Upstream:
    def __init__(self, pki, alpn=("h2", "http/1.1"), answer_delay=0.0):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(pki / "cert.pem", pki / "key.pem")
        self.ctx.set_alpn_protocols(list(alpn))
        self.answer_delay = answer_delay
        self.lock = threading.Lock()
        self.connections = 0
        self.connects = []   # header lists of CONNECT streams (or HTTP/1.1 heads)
        self.requests = []   # header lists of plain requests
        self.early_data = []  # authorities whose DATA came before their answer
        self.goaways = 0
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(256)
        self.port = self.sock.getsockname()[1]
        self._socks = []
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.sock.close()
        for s in list(self._socks):
            try:
                s.close()
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *a):
        self.close()

    def _accept(self):
        while True:
            try:
                raw, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(raw,), daemon=True).start()

    def _serve(self, raw):
        try:
            s = self.ctx.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            return
        with self.lock:
            self.connections += 1
        self._socks.append(s)
        try:
            if s.selected_alpn_protocol() == "h2":
                H2Conn(self, s).run()
            else:
                self._serve_h1(s)
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                s.close()
            except OSError:
                pass

    def _serve_h1(self, s):
        head = b""
        while b"\r\n\r\n" not in head:
            d = s.recv(4096)
            if not d:
                return
            head += d
        head, rest = head.split(b"\r\n\r\n", 1)
        method, target = head.decode().split(" ")[:2]
        if method != "CONNECT":
            with self.lock:
                self.requests.append(head.decode())
            body = f"h1 {method} {target}".encode()
            s.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
            return
        with self.lock:
            self.connects.append(head.decode())
        host, port = target.rsplit(":", 1)
        t = socket.create_connection((host, int(port)), timeout=10)
        s.sendall(b"HTTP/1.1 200 Connection Established\r\n\r\n")
        if rest:
            t.sendall(rest)
        relay(s, t)


def relay(a, b):
    def pump(src, dst):
        try:
            while True:
                d = src.recv(65536)
                if not d:
                    break
                dst.sendall(d)
        except OSError:
            pass
        for x in (src, dst):
            try:
                x.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
    t = threading.Thread(target=pump, args=(b, a), daemon=True)
    t.start()
    pump(a, b)
    t.join(10)


class H2Conn:
    # python3-h2 asks every request for :scheme and :path, also CONNECT (RFC 9113 has none
    # there): inbound headers go unchecked.
    def __init__(self, up, s):
        self.up = up
        self.s = s
        self.c = h2.connection.H2Connection(h2.config.H2Configuration(
            client_side=False, header_encoding="utf-8", validate_inbound_headers=False))
        self.lock = threading.Condition()
        self.targets = {}  # stream id -> socket
        self.answered = set()
        self.early = {}  # stream id -> bytes that came before its target was there
        self.frozen = False
        self.bodies = {}  # stream id of a plain request -> [its headers, its body so far]

    def flush(self):
        d = self.c.data_to_send()
        if d:
            self.s.sendall(d)

    def run(self):
        with self.lock:
            self.c.initiate_connection()
            self.c.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 256,
                                    h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1 << 20})
            self.c.increment_flow_control_window(32 << 20)
            self.flush()
        while True:
            d = self.s.recv(65536)
            if not d:
                break
            with self.lock:
                events = self.c.receive_data(d)
                for e in events:
                    self.on_event(e)
                self.flush()
                self.lock.notify_all()
            if self.frozen:
                time.sleep(60)  # a peer gone silent: nothing read, nothing answered
                return
        for t in list(self.targets.values()):
            try:
                if isinstance(t, socket.socket):
                    t.close()
            except OSError:
                pass

    def on_event(self, e):
        if isinstance(e, h2.events.RequestReceived):
            h = dict(e.headers)
            if h.get(":method") == "CONNECT":
                with self.up.lock:
                    self.up.connects.append(list(e.headers))
                if h[":authority"] == FREEZE:
                    self.c.send_headers(e.stream_id, [(":status", "200")])
                    self.frozen = True
                    return
                threading.Thread(target=self.open, args=(e.stream_id, h[":authority"]), daemon=True).start()
            else:
                with self.up.lock:
                    self.up.requests.append(list(e.headers))
                self.bodies[e.stream_id] = [h, b""]
                if e.stream_ended:
                    self.answer(e.stream_id)
        elif isinstance(e, h2.events.DataReceived):
            self.c.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
            sid = e.stream_id
            if sid not in self.answered:
                with self.up.lock:
                    self.up.early_data.append(sid)
            if sid in self.bodies:
                self.bodies[sid][1] += e.data
                return
            t = self.targets.get(sid)
            if t == RESET:
                self.c.reset_stream(sid)
            elif t is None:
                self.early[sid] = self.early.get(sid, b"") + e.data
            elif e.data:
                try:
                    t.sendall(e.data)
                except OSError:
                    pass
        elif isinstance(e, h2.events.StreamEnded):
            if e.stream_id in self.bodies:
                self.answer(e.stream_id)
            t = self.targets.get(e.stream_id)
            if isinstance(t, socket.socket):
                try:
                    t.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
        elif isinstance(e, h2.events.StreamReset):
            t = self.targets.pop(e.stream_id, None)
            if isinstance(t, socket.socket):
                t.close()
        elif isinstance(e, h2.events.ConnectionTerminated):
            with self.up.lock:
                self.up.goaways += 1

    def answer(self, sid):
        h, data = self.bodies.pop(sid)
        body = f"h2 {h.get(':scheme')} {h.get(':authority')} {h.get(':path')}".encode()
        if data:
            body += f" {len(data)}".encode()
        self.c.send_headers(sid, [(":status", "200"), ("content-length", str(len(body))), ("x-upstream", "h2")])
        self.c.send_data(sid, body, end_stream=True)

    def open(self, sid, authority):
        time.sleep(self.up.answer_delay)
        if authority == DROP:
            self.s.shutdown(socket.SHUT_RDWR)
            return
        with self.lock:
            if authority == REFUSE:
                self.c.send_headers(sid, [(":status", "403"), ("x-why", "refused")], end_stream=True)
                self.answered.add(sid)
                self.flush()
                return
            if authority == RESET:
                self.targets[sid] = RESET
                self.c.send_headers(sid, [(":status", "200")])
                self.answered.add(sid)
                self.flush()
                return
        host, port = authority.rsplit(":", 1)
        try:
            t = socket.create_connection((host, int(port)), timeout=10)
        except OSError:
            with self.lock:
                self.c.send_headers(sid, [(":status", "502")], end_stream=True)
                self.flush()
            return
        with self.lock:
            self.targets[sid] = t
            if self.early.get(sid):
                t.sendall(self.early.pop(sid))
            self.c.send_headers(sid, [(":status", "200")])
            self.answered.add(sid)
            self.flush()
        try:
            while True:
                d = t.recv(65536)
                if not d:
                    break
                self.send(sid, d)
            with self.lock:
                self.c.end_stream(sid)
                self.flush()
        except Exception:  # the stream or connection went away meanwhile
            pass

    def send(self, sid, d):
        """DATA within the peer's windows, waiting for WINDOW_UPDATE as needed."""
        while d:
            with self.lock:
                while self.c.local_flow_control_window(sid) <= 0:
                    if not self.lock.wait(10):
                        raise TimeoutError("no window")
                n = min(len(d), self.c.local_flow_control_window(sid), self.c.max_outbound_frame_size)
                self.c.send_data(sid, d[:n])
                self.flush()
            d = d[n:]

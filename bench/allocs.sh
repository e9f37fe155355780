#!/usr/bin/env bash
# Heap allocations the proxy makes per plain keep-alive request, counted by a preloaded
# allocator (bench/alloccount.c) over a run of exactly N requests after a warm-up.
#
#   bash bench/allocs.sh [--hopwarden PATH] [--requests N] [--connections C] [--out FILE]
#
#   --requests N      plain keep-alive requests for a 1 KiB answer (default 100000)
#   --connections C   client connections they are spread over (default 8)
#   --out FILE        also write the table (markdown) to FILE
#
# The proxy's allocations while idle over the same time (status line, timers) are measured
# first and taken off. Needs: nginx, gcc; everything runs on 127.0.0.1.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH=$ROOT/bench
PY=/usr/bin/python3
HWBIN=${HOPWARDEN_BIN:-$ROOT/build/release/src/hopwarden}
REQS=100000
CONNS=8
OUT=""
while [ $# -gt 0 ]; do
  case "$1" in
    --hopwarden) HWBIN=${2:?}; shift ;;
    --requests) REQS=${2:?}; shift ;;
    --connections) CONNS=${2:?}; shift ;;
    --out) OUT=${2:?}; shift ;;
    -h|--help) awk 'NR > 1 && /^#/ {sub(/^# ?/, ""); print; next} NR > 1 {exit}' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) echo "allocs.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
  shift
done
for v in "$REQS" "$CONNS"; do
  case "$v" in ''|*[!0-9]*|0) echo "allocs.sh: --requests and --connections want a positive number" >&2; exit 2 ;; esac
done
for tool in nginx gcc; do
  command -v "$tool" >/dev/null || { echo "allocs.sh: $tool not found (scripts/install-deps --bench)" >&2; exit 2; }
done
[ -x "$HWBIN" ] || { echo "allocs.sh: no binary at $HWBIN" >&2; exit 2; }

W=$(mktemp -d /tmp/hw-allocs.XXXXXX)
chmod 755 "$W"
source "$BENCH/lib.sh"
cleanup() {
  stop_all
  rm -rf "$W"
}
trap cleanup EXIT

gcc -O2 -shared -fPIC -o "$W/alloccount.so" "$BENCH/alloccount.c"

ORIGIN=$(free_port)
mkdir -p "$W/www" "$W/tmp"
head -c 1024 /dev/zero | tr '\0' 'a' >"$W/www/1k"
chmod -R a+rX "$W"
nginx_origin "$W" "$ORIGIN" workers=2 conns=4096 || { echo "allocs.sh: nginx did not start" >&2; exit 1; }

PORT=$(free_port)
spawn /dev/null env HW_ALLOC_COUNTS="$W/counts" LD_PRELOAD="$W/alloccount.so" "$HWBIN" -mode local -local-address "http://127.0.0.1:$PORT" -logfile "$W/hw.log"
wait_listen "$PORT" || { echo "allocs.sh: hopwarden did not start" >&2; exit 1; }

# A small keep-alive client: N requests over C connections, counted exactly.
cat >"$W/client.py" <<'PYEOF'
import socket, sys, threading
port, origin, total, conns = map(int, sys.argv[1:5])
req = (f"GET http://127.0.0.1:{origin}/1k HTTP/1.1\r\nHost: 127.0.0.1:{origin}\r\n"
       "User-Agent: allocs\r\n\r\n").encode()
def run(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    f = s.makefile("rb")
    for _ in range(n):
        s.sendall(req)
        line = f.readline()
        assert line.startswith(b"HTTP/1.1 200"), line
        length = 0
        while True:
            h = f.readline()
            if h in (b"\r\n", b""):
                break
            k, _, v = h.partition(b":")
            if k.strip().lower() == b"content-length":
                length = int(v)
        f.read(length)
    s.close()
per = total // conns
ts = [threading.Thread(target=run, args=(per,)) for _ in range(conns)]
for t in ts: t.start()
for t in ts: t.join()
print(per * conns)
PYEOF

counts() { $PY -c 'import struct,sys; print(*struct.unpack("<3Q", open(sys.argv[1],"rb").read(24)))' "$W/counts"; }

# Warm the pool, the log file and the allocator's caches, then measure.
$PY "$W/client.py" "$PORT" "$ORIGIN" 2000 "$CONNS" >/dev/null
c0=$(counts); t0=$(date +%s.%N)
sleep 2
c1=$(counts); t1=$(date +%s.%N)
DONE=$($PY "$W/client.py" "$PORT" "$ORIGIN" "$REQS" "$CONNS")
c2=$(counts); t2=$(date +%s.%N)

$PY - "$DONE" "$t0" "$t1" "$t2" "$OUT" $c0 $c1 $c2 <<'PYEOF'
import sys
done = int(sys.argv[1])
t0, t1, t2 = map(float, sys.argv[2:5])
out = sys.argv[5]
c = list(map(int, sys.argv[6:]))
c0, c1, c2 = c[0:3], c[3:6], c[6:9]
idle = [(b - a) / (t1 - t0) for a, b in zip(c0, c1)]
run = [(b - a) - i * (t2 - t1) for a, b, i in zip(c1, c2, idle)]
lines = [f"Heap calls of the proxy per plain keep-alive request ({done} requests over "
         f"the connections given, 1 KiB answers; idle calls taken off):", "",
         "| | per request | in all |", "|---|---:|---:|",
         f"| allocations | {run[0] / done:.2f} | {run[0]:.0f} |",
         f"| frees | {run[1] / done:.2f} | {run[1]:.0f} |",
         f"| bytes asked for | {run[2] / done:.0f} | {run[2]:.0f} |"]
text = "\n".join(lines)
print(text)
if out:
    open(out, "w").write(text + "\n")
PYEOF

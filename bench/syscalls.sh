#!/usr/bin/env bash
# System calls the proxy makes per plain keep-alive request and per short tunnel,
# counted on the proxy's threads with the kernel's syscall tracepoints (perf stat).
# Counts, unlike times, barely move with the machine's load.
#
#   bash bench/syscalls.sh [--hopwarden PATH] [--requests N] [--tunnels N] [--out FILE]
#
#   --requests N   plain keep-alive requests over 8 connections (default 20000)
#   --tunnels N    CONNECT + 64 bytes each way + close, one after another (default 2000)
#   --loaded S     also plain requests under load: wrk, 64 connections, S seconds (default 5;
#                  0: not measured, as without wrk); wake-ups are shared there
#   --out FILE     also write the table (markdown) to FILE
#
# The proxy's idle calls (status line, pollers) over the same time are measured first
# and taken off. Needs: perf (linux-perf), nginx, gcc; everything runs on 127.0.0.1.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH=$ROOT/bench
PY=/usr/bin/python3
HWBIN=${HOPWARDEN_BIN:-$ROOT/build/release/src/hopwarden}
REQS=20000
TUNS=2000
OUT=""
LOADED=5
while [ $# -gt 0 ]; do
  case "$1" in
    --hopwarden) HWBIN=${2:?}; shift ;;
    --requests) REQS=${2:?}; shift ;;
    --tunnels) TUNS=${2:?}; shift ;;
    --out) OUT=${2:?}; shift ;;
    --loaded) LOADED=${2:?}; shift ;;
    -h|--help) awk 'NR > 1 && /^#/ {sub(/^# ?/, ""); print; next} NR > 1 {exit}' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) echo "syscalls.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
  shift
done
for tool in perf nginx gcc ss; do
  command -v "$tool" >/dev/null || { echo "syscalls.sh: $tool not found (scripts/install-deps --bench)" >&2; exit 2; }
done
[ -x "$HWBIN" ] || { echo "syscalls.sh: no binary at $HWBIN" >&2; exit 2; }

W=$(mktemp -d /tmp/hw-syscalls.XXXXXX)
chmod 755 "$W"
source "$BENCH/lib.sh"
cleanup() {
  stop_all
  rm -rf "$W"
}
trap cleanup EXIT

gcc -O2 -pthread -o "$W/tunbench" "$BENCH/tunbench.c"
spawn /dev/null "$W/tunbench" sink "$W/sinkport" 4 600
for _ in $(seq 1 50); do [ -s "$W/sinkport" ] && break; sleep 0.1; done
SINK=$(cat "$W/sinkport")

ORIGIN=$(free_port)
mkdir -p "$W/www" "$W/tmp"
head -c 1024 /dev/zero | tr '\0' 'a' >"$W/www/1k"
chmod -R a+rX "$W"
nginx_origin "$W" "$ORIGIN" workers=2 conns=4096 || { echo "syscalls.sh: nginx did not start" >&2; exit 1; }

PORT=$(free_port)
spawn /dev/null "$HWBIN" -mode local -local-address "http://127.0.0.1:$PORT" -logfile "$W/hw.log"
HWPID=$SPAWNED
wait_listen "$PORT" || { echo "syscalls.sh: hopwarden did not start" >&2; exit 1; }

# count NAME CMD...: runs CMD while perf counts the proxy's calls; leaves perf's CSV in
# $W/NAME.csv and CMD's output in $W/NAME.out.
count() {
  local name=$1; shift
  perf stat -x, -e 'syscalls:sys_enter_*' -p "$HWPID" -o "$W/$name.csv" -- \
    bash -c "\"\$@\" >'$W/$name.out' 2>&1; sleep 0.2" _ "$@"
}

# A small keep-alive client: N requests over C connections, counted exactly.
cat >"$W/client.py" <<'EOF'
import socket, sys, threading
port, origin, total, conns = map(int, sys.argv[1:5])
req = (f"GET http://127.0.0.1:{origin}/1k HTTP/1.1\r\nHost: 127.0.0.1:{origin}\r\n"
       "User-Agent: syscalls\r\n\r\n").encode()
done = [0]
lock = threading.Lock()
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
        with lock:
            done[0] += 1
    s.close()
per = total // conns
ts = [threading.Thread(target=run, args=(per,)) for _ in range(conns)]
for t in ts: t.start()
for t in ts: t.join()
print(done[0])
EOF

# Warm the pools and the log file, then measure.
$PY "$W/client.py" "$PORT" "$ORIGIN" 800 8 >/dev/null
"$W/tunbench" rate "$PORT" "$SINK" 1 5 100 >/dev/null

count idle sleep 2
t0=$(date +%s.%N)
count plain $PY "$W/client.py" "$PORT" "$ORIGIN" "$REQS" 8
t1=$(date +%s.%N)
count tunnel "$W/tunbench" rate "$PORT" "$SINK" 1 120 "$TUNS"
t2=$(date +%s.%N)
REQ_DONE=$(cat "$W/plain.out")
TUN_DONE=$(awk '{print $1}' "$W/tunnel.out")
LOAD_DONE=0
t3=$t2
case "$LOADED" in ''|*[!0-9]*) echo "syscalls.sh: --loaded wants seconds" >&2; exit 2 ;; esac
if [ "$LOADED" -gt 0 ] && command -v wrk >/dev/null; then
  # Absolute-form requests to the origin, as a client of a proxy sends them.
  printf 'wrk.path = "http://127.0.0.1:%s/1k"\n' "$ORIGIN" >"$W/abs.lua"
  count loaded wrk -t4 -c64 -d"${LOADED}s" -s "$W/abs.lua" "http://127.0.0.1:$PORT/"
  t3=$(date +%s.%N)
  LOAD_DONE=$(awk '/requests in/ {print $1}' "$W/loaded.out")
fi

$PY - "$W" "$REQ_DONE" "$TUN_DONE" "$t0" "$t1" "$t2" "$OUT" "${LOAD_DONE:-0}" "$t3" <<'EOF'
import csv, sys
w, reqs, tuns = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
t0, t1, t2 = map(float, sys.argv[4:7])
out = sys.argv[7]
loaded, t3 = int(sys.argv[8]), float(sys.argv[9])
def load(name):
    d, secs = {}, None
    for row in csv.reader(open(f"{w}/{name}.csv")):
        if len(row) < 3 or not row[2].startswith("syscalls:sys_enter_"):
            continue
        try:
            d[row[2][len("syscalls:sys_enter_"):]] = int(row[0])
        except ValueError:
            pass
    return d
idle = load("idle")
idle_secs = 2.2
def per(name, n, secs):
    d = load(name)
    res = {}
    for k, v in d.items():
        v -= idle.get(k, 0) * secs / idle_secs
        if v / n >= 0.05:
            res[k] = v / n
    return res
p = per("plain", reqs, t1 - t0)
t = per("tunnel", tuns, t2 - t1)
cols = [p, t]
head = "| call | per plain request | per tunnel |"
what = f"{reqs} plain keep-alive requests over 8 connections; {tuns} tunnels one after another"
if loaded > 0:
    cols.insert(1, per("loaded", loaded, t3 - t2))
    head = "| call | per plain request | per plain request, loaded | per tunnel |"
    what += f"; {loaded} plain requests from wrk on 64 connections (loaded)"
names = sorted(set().union(*cols), key=lambda k: -sum(c.get(k, 0) for c in cols))
lines = [f"System calls per unit ({what}), the proxy's idle calls taken off:", "",
         head, "|---|" + "---:|" * len(cols)]
for k in names:
    lines.append(f"| {k} | " + " | ".join(f"{c.get(k, 0):.2f}" for c in cols) + " |")
lines.append("| **total** | " + " | ".join(f"**{sum(c.values()):.1f}**" for c in cols) + " |")
text = "\n".join(lines)
print(text)
if out:
    open(out, "w").write(text + "\n")
EOF

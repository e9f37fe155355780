#!/usr/bin/env bash
# Soak: hopwarden holds thousands of idle tunnels while plain load, tunnel churn, client
# resets and slow readers run against it; RSS, open descriptors, sessions and the log
# size are sampled every few seconds. Ends with a verdict (flat or not) and a plot.
#
#   bash bench/soak.sh [MINUTES] [--tunnels N] [--interval SECONDS] [--hopwarden PATH]
#
#   MINUTES          how long the loads run (default 10)
#   --tunnels N      idle tunnels held for the whole run (default 4000)
#   --interval S     seconds between samples (default 5)
#   --hopwarden PATH binary to soak (default build/release/src/hopwarden)
#
# Needs nginx-light, wrk, gnuplot-nox, gcc (scripts/install-deps --bench). Writes
# bench/results/soak-<date>-<time>.md (figures, verdict) and soak-<date>-<time>.png;
# samples and logs stay in bench/work/soak-<date>-<time>/. Not part of the tests.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH=$ROOT/bench
PY=/usr/bin/python3
MINUTES=10
TUNNELS=4000
INTERVAL=5
HWBIN=${HOPWARDEN_BIN:-$ROOT/build/release/src/hopwarden}

usage() { awk 'NR > 1 && /^#/ {sub(/^# ?/, ""); print; next} NR > 1 {exit}' "${BASH_SOURCE[0]}"; }
while [ $# -gt 0 ]; do
  case "$1" in
    --tunnels) TUNNELS=${2:?--tunnels needs a number}; shift ;;
    --interval) INTERVAL=${2:?--interval needs a number}; shift ;;
    --hopwarden) HWBIN=${2:?--hopwarden needs a path}; shift ;;
    -h|--help) usage; exit 0 ;;
    [0-9]*) MINUTES=$1 ;;
    *) echo "soak.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
for v in "$MINUTES" "$TUNNELS" "$INTERVAL"; do
  case "$v" in ''|*[!0-9]*) echo "soak.sh: minutes, tunnels and interval are whole numbers" >&2; exit 2 ;; esac
done
[ "$MINUTES" -ge 1 ] && [ "$INTERVAL" -ge 1 ] || { echo "soak.sh: minutes and interval must be at least 1" >&2; exit 2; }
for tool in nginx wrk gcc ss curl; do
  command -v "$tool" >/dev/null || { echo "soak.sh: $tool not found; run scripts/install-deps --bench" >&2; exit 2; }
done
[ -x "$HWBIN" ] || { echo "soak.sh: no hopwarden binary at $HWBIN (make build)" >&2; exit 2; }
SECS=$((MINUTES * 60))

STAMP=$(date +%Y-%m-%d-%H%M)
W=$BENCH/work/soak-$STAMP
n=1
while [ -e "$W" ] || [ -e "$BENCH/results/soak-$STAMP.md" ]; do n=$((n + 1)); W=$BENCH/work/soak-$STAMP-$n; done
NAME=$(basename "$W")
mkdir -p "$W" "$BENCH/results"
chmod 755 "$W"   # nginx workers drop to an unprivileged user

source "$BENCH/lib.sh"
cleanup() {
  local rc=$?
  stop_all
  rm -rf "$W/www" "$W/tunbench"
  # The log runs to hundreds of MiB: its tail is enough to look into.
  find "$W" -maxdepth 1 -name 'hopwarden*.log' -size +1M -exec sh -c 'tail -n 200 "$1" >"$1.tail" && rm -f "$1"' _ {} \; 2>/dev/null || true
  exit $rc
}
on_exit_cleanup
log() { printf '[soak %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
ulimit -n "$(ulimit -Hn)"

# ---------------------------------------------------------------- origin, sink, proxy
gcc -O2 -pthread -o "$W/tunbench" "$BENCH/tunbench.c"
TB=$W/tunbench
spawn "$W/sink.log" "$TB" sink "$W/sink.port" 4 $((SECS + 600))
for _ in $(seq 1 50); do [ -s "$W/sink.port" ] && break; sleep 0.1; done
SINK=$(cat "$W/sink.port")

ORIGIN=$(free_port)
mkdir -p "$W/www" "$W/nginx"
head -c 1024 /dev/zero | tr '\0' 'a' >"$W/www/1k"
head -c 65536 /dev/zero | tr '\0' 'b' >"$W/www/64k"
head -c 524288 /dev/zero | tr '\0' 'c' >"$W/www/512k"
chmod -R a+rX "$W/www"
nginx_origin "$W/nginx" "$ORIGIN" root="$W/www" temp="$W/nginx" out="$W/nginx/stdout.log" workers=2 conns=8192 \
  http='sendfile on; default_type application/octet-stream;' ||
  { log "nginx did not start"; cat "$W/nginx/error.log" >&2; exit 1; }

PORT=$(free_port)
# As a user runs it: a log file; the status line (session count) goes to status.txt.
setsid "$HWBIN" -mode local -local-address "http://127.0.0.1:$PORT" -logfile "$W/hopwarden.log" \
  >"$W/status.txt" 2>"$W/stderr.log" </dev/null &
HW=$!
PGIDS+=("$HW")
wait_listen "$PORT" 20 || { log "hopwarden did not start"; cat "$W/stderr.log" >&2; exit 1; }
curl -sf -o /dev/null --noproxy '' -x "http://127.0.0.1:$PORT" "http://127.0.0.1:$ORIGIN/1k" ||
  { log "hopwarden does not relay"; exit 1; }

# ---------------------------------------------------------------- sampling
SAMPLES=$W/samples.tsv
printf 'seconds\tphase\trss_kib\tfds\tsessions\tconns\tlog_bytes\n' >"$SAMPLES"
T0=$(date +%s)
sample() {   # phase
  local rss fds sessions conns logb
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$HW/status" 2>/dev/null || echo 0)
  fds=$(ls "/proc/$HW/fd" 2>/dev/null | wc -l)
  # The last status line: "[version: v1.6.1 session: N, throughput: ...]".
  sessions=$(tail -c 400 "$W/status.txt" | grep -o 'session: [0-9]*' | tail -1 | grep -o '[0-9]*$' || true)
  conns=$(ss -Htn state established "( sport = :$PORT )" 2>/dev/null | wc -l)
  # The log file and whatever rotation has moved aside (hopwarden.<date>.<n>.log).
  logb=$(find "$W" -maxdepth 1 -name 'hopwarden*.log' -printf '%s\n' | awk '{n += $1} END {print n + 0}')
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$(( $(date +%s) - T0 ))" "$1" "${rss:-0}" "$fds" "${sessions:-0}" \
    "$conns" "$logb" >>"$SAMPLES"
}
sample start
# Each worker thread opens its event loop's descriptors on its first connection: a
# short burst touches them all, so that what stays afterwards is the baseline.
env BENCH_TARGET="http://127.0.0.1:$ORIGIN/1k" BENCH_HOST="127.0.0.1:$ORIGIN" \
  wrk -t2 -c64 -d3s -s "$BENCH/absolute.lua" "http://127.0.0.1:$PORT/" >"$W/warm.txt" 2>&1 || true
sleep 1
sample warm

log "holding $TUNNELS idle tunnels (proxy :$PORT, origin :$ORIGIN, sink :$SINK)"
spawn "$W/hold.txt" "$TB" hold "$PORT" "$SINK" "$TUNNELS" 16 $((SECS + 300))
HOLD=$SPAWNED
for _ in $(seq 1 1200); do
  grep -q '^ready' "$W/hold.txt" 2>/dev/null && break
  kill -0 "$HOLD" 2>/dev/null || break
  sleep 0.1
done
HELD=$(awk '/^ready/ {print $2}' "$W/hold.txt")
log "tunnels held: ${HELD:-0} of $TUNNELS"
sample held

log "loads for $MINUTES min: plain (wrk), tunnel churn, client resets, slow readers"
spawn "$W/wrk.txt" env BENCH_TARGET="http://127.0.0.1:$ORIGIN/1k" BENCH_HOST="127.0.0.1:$ORIGIN" \
  wrk -t2 -c8 -d"${SECS}s" --timeout 10s -s "$BENCH/absolute.lua" "http://127.0.0.1:$PORT/"
spawn "$W/churn.txt" "$TB" rate "$PORT" "$SINK" 4 "$SECS" 1000000000000
spawn "$W/reset.txt" "$TB" reset "$PORT" "$ORIGIN" 64k 4 "$SECS"
spawn "$W/slow.txt" "$TB" slow "$PORT" "$ORIGIN" 512k 8 "$SECS" 65536
LOADS_END=$(( $(date +%s) + SECS ))
while [ "$(date +%s)" -lt "$LOADS_END" ]; do
  kill -0 "$HW" 2>/dev/null || { log "hopwarden is gone"; break; }
  sample load
  sleep "$INTERVAL"
done
# The load tools end on their own at the deadline; the slow readers finish their answer.
for _ in $(seq 1 900); do
  [ -s "$W/slow.txt" ] && [ -s "$W/reset.txt" ] && [ -s "$W/churn.txt" ] && grep -q 'requests in' "$W/wrk.txt" && break
  sleep 0.1
done
sleep "$INTERVAL"
sample after
kill -TERM -- "-$HOLD" 2>/dev/null || true
for _ in $(seq 1 100); do
  [ "$(ss -Htn state established "( sport = :$PORT )" 2>/dev/null | wc -l)" -eq 0 ] && break
  sleep 0.1
done
sleep 2
sample released
kill -0 "$HW" 2>/dev/null && ALIVE=yes || ALIVE=no

# ---------------------------------------------------------------- verdict, table, plot
OUT=$BENCH/results/$NAME.md
PNG=$BENCH/results/$NAME.png
$PY - "$SAMPLES" "$OUT" "$W/plot.gp" "$PNG" "$W" "$MINUTES" "$TUNNELS" "${HELD:-0}" "$ALIVE" <<'EOF'
import csv, statistics, sys, re, os
samples, out, gp, png, work, minutes, tunnels, held, alive = sys.argv[1:10]
rows = list(csv.DictReader(open(samples), delimiter="\t"))
for r in rows:
    for k in ("seconds", "rss_kib", "fds", "sessions", "conns", "log_bytes"):
        r[k] = int(r[k] or 0)
by = lambda ph: [r for r in rows if r["phase"] == ph]
load = by("load")
first = lambda ph: (by(ph) or [None])[0]

def slurp(name):
    try:
        return open(os.path.join(work, name)).read()
    except OSError:
        return ""
wrk = slurp("wrk.txt")
m = re.search(r"(\d+) requests in", wrk)
reqs = int(m.group(1)) if m else 0
errs = sum(int(x) for x in re.findall(r"(?:connect|read|write|timeout) (\d+)", wrk))
non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", wrk)
def okfail(name):
    f = slurp(name).split()
    return (int(f[0]), int(f[1])) if len(f) >= 2 else (0, 0)
churn, resets, slow = okfail("churn.txt"), okfail("reset.txt"), okfail("slow.txt")

# Flat: past the first fifth of the loaded run, the last third of the samples sits
# no higher than the first third (medians), within 5 % plus a small fixed allowance.
steady = load[len(load) // 5:]
verdicts = []
def grow(key, rel, abs_):
    if len(steady) < 6:
        return None, "too few samples"
    third = len(steady) // 3
    a = statistics.median(r[key] for r in steady[:third])
    b = statistics.median(r[key] for r in steady[-third:])
    ok = b <= a * (1 + rel) + abs_
    return ok, f"{a:.0f} -> {b:.0f}"
rss_ok, rss_txt = grow("rss_kib", 0.05, 4096)
fds_ok, fds_txt = grow("fds", 0.05, 64)
start, warm, held_s, after, released = (first(p) for p in ("start", "warm", "held", "after", "released"))
back = released is not None and warm is not None and released["fds"] <= warm["fds"] + 16 and released["sessions"] == 0
flat = bool(rss_ok) and bool(fds_ok) and back and alive == "yes"
span = (load[-1]["seconds"] - load[0]["seconds"]) if len(load) > 1 else 1
log_rate = (load[-1]["log_bytes"] - load[0]["log_bytes"]) / span / 1024 if len(load) > 1 else 0
peak = max(rows, key=lambda r: r["rss_kib"])

L = [f"# hopwarden soak {os.path.basename(out)[5:-3]}", "",
     f"{minutes} min of loads over {held} (of {tunnels}) idle tunnels held throughout; a sample every few seconds.",
     "", f"**Verdict: {'flat' if flat else 'NOT flat'}.** "
     f"RSS (KiB, median of the first and last third of the steady samples) {rss_txt}: {'flat' if rss_ok else 'growing'}; "
     f"open descriptors {fds_txt}: {'flat' if fds_ok else 'growing'}; "
     f"after the loads and the tunnels ended: {released['fds'] if released else '?'} descriptors "
     f"(after the warm-up {warm['fds'] if warm else '?'}), {released['sessions'] if released else '?'} sessions"
     f"{'' if back else ' (NOT back to the start)'}; process {'alive' if alive == 'yes' else 'GONE'}.", "",
     "| | RSS MiB | descriptors | sessions | client connections | log MiB |", "|---|---:|---:|---:|---:|---:|"]
for label, r in (("start", start), ("after a 3 s warm-up", warm), ("tunnels held", held_s), ("first loaded sample", load[0] if load else None),
                 ("last loaded sample", load[-1] if load else None), ("peak RSS", peak),
                 ("loads ended", after), ("tunnels released", released)):
    if r:
        L.append(f"| {label} | {r['rss_kib'] / 1024:.1f} | {r['fds']} | {r['sessions']} | {r['conns']} | {r['log_bytes'] / 1048576:.1f} |")
L += ["", "| load | done | failed |", "|---|---:|---:|",
      f"| plain 1 KiB requests (wrk -t2 -c8) | {reqs} | {errs + (int(non2xx.group(1)) if non2xx else 0)} |",
      f"| tunnel churn (CONNECT, 64 B echo, close; 4 at a time) | {churn[0]} | {churn[1]} |",
      f"| client resets (cut after part of the head, the head, part of the answer; 4 at a time) | {resets[0]} | {resets[1]} |",
      f"| slow readers (512 KiB at 64 KiB/s; 8 at a time) | {slow[0]} | {slow[1]} |",
      "", f"Log growth under load: {log_rate:.0f} KiB/s.", "", f"![soak plot]({os.path.basename(png)})"]
open(out, "w").write("\n".join(L) + "\n")

with open(gp, "w") as f:
    f.write(f"""set terminal pngcairo size 900,360 font 'sans,9'
set output '{png}'
set datafile separator '\\t'
set key top left
set xlabel 'minutes'
set ylabel 'RSS MiB, descriptors / 100'
set y2label 'sessions / 100, log MiB'
set y2tics
set ytics nomirror
set title 'hopwarden soak: {held} idle tunnels, plain load, churn, resets, slow readers'
plot '{samples}' using ($1/60):($3/1024) every ::1 with lines lw 2 title 'RSS MiB', \\
     '' using ($1/60):($4/100) every ::1 with lines title 'descriptors / 100', \\
     '' using ($1/60):($5/100) every ::1 axes x1y2 with lines title 'sessions / 100', \\
     '' using ($1/60):($7/1048576) every ::1 axes x1y2 with lines dt 2 title 'log MiB'
""")
print("flat" if flat else "not flat")
EOF
if ! command -v gnuplot >/dev/null; then
  sed -i "s|^!\[soak plot\](.*)\$|No plot: gnuplot is not installed (scripts/install-deps --bench).|" "$OUT"
elif ! gnuplot "$W/plot.gp" 2>"$W/gnuplot.err" || [ ! -s "$PNG" ]; then
  rm -f "$PNG"
  sed -i "s|^!\[soak plot\](.*)\$|No plot: gnuplot failed.|" "$OUT"
fi
cat "$OUT"
log "table: $OUT; samples: $SAMPLES"
grep -q '^\*\*Verdict: flat' "$OUT"

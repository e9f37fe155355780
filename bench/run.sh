#!/usr/bin/env bash
# Side-by-side benchmark of hopwarden, Squid, tinyproxy and Apache Traffic
# Server against a direct connection, all on loopback, in one run.
#
#   bash bench/run.sh [--quick] [--proxies LIST] [--runs N] [--hopwarden PATH] [--keep]
#
#   --quick          short run (about 2 minutes): one run per figure, shorter loads
#   --proxies LIST   comma-separated subset of: hopwarden,squid,tinyproxy,ats,haproxy
#                    (direct, the baseline, is always measured); also hwconsole:
#                    hopwarden logging to the console (/dev/null) instead of a file.
#                    haproxy relays plain requests only (to the one origin; no CONNECT)
#   --runs N         runs per figure (default 3; the table shows the median)
#   --hopwarden PATH binary to measure (default $HOPWARDEN_BIN, else build/release/src/hopwarden)
#   --keep           keep the full work directory (logs) under bench/work/
#
# The load generators, the origin (nginx and the tunnel sink) and the proxy under test
# run on disjoint CPU sets (taskset), the same split for every proxy.
#
# Needs: nginx-light wrk tinyproxy trafficserver squid haproxy gnuplot-nox gcc
# (scripts/install-deps --bench). Writes bench/results/results-<date>-<time>.md and
# its plot bench/results/plot-<date>-<time>.png ("-quick" added for a quick run).
# Raw data stays in bench/work/ (not committed).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH=$ROOT/bench
PY=/usr/bin/python3

QUICK=0
RUNS=""
KEEP=0
PROXIES="hopwarden,squid,tinyproxy,ats,haproxy"
HWBIN=${HOPWARDEN_BIN:-$ROOT/build/release/src/hopwarden}

usage() { awk 'NR > 1 && /^#/ {sub(/^# ?/, ""); print; next} NR > 1 {exit}' "${BASH_SOURCE[0]}"; }
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) QUICK=1 ;;
    --proxies) PROXIES=${2:?--proxies needs a list}; shift ;;
    --proxies=*) PROXIES=${1#*=} ;;
    --runs) RUNS=${2:?--runs needs a number}; shift ;;
    --runs=*) RUNS=${1#*=} ;;
    --hopwarden) HWBIN=${2:?--hopwarden needs a path}; shift ;;
    --hopwarden=*) HWBIN=${1#*=} ;;
    --keep) KEEP=1 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
  shift
done

if [ "$QUICK" = 1 ]; then
  : "${RUNS:=1}"
  WRK_SECS=2; LAT_SECS=2; WARM_SECS=1
  BULK_BYTES=$((512 * 1024 * 1024)); BULK_MAX=30
  RATE_SECS=2
else
  : "${RUNS:=3}"
  WRK_SECS=5; LAT_SECS=5; WARM_SECS=1
  BULK_BYTES=$((1024 * 1024 * 1024)); BULK_MAX=60
  RATE_SECS=3
fi
case "$RUNS" in ''|*[!0-9]*) echo "run.sh: --runs wants a number" >&2; exit 2 ;; esac
[ "$RUNS" -ge 1 ] && [ "$RUNS" -le 9 ] || { echo "run.sh: --runs must be 1..9" >&2; exit 2; }
IDLE_TUNNELS=8000
WRK_CONNS=64
WRK_THREADS=8          # the same client for every proxy
RATE_CONC=32
CORES=$(nproc)
# CPU sets: a quarter of the cores for the load, a quarter for the origin, the rest for the
# proxy (at least one each); no pinning on machines with fewer than 4 cores.
PIN_LOAD=(); PIN_ORIGIN=(); PIN_PROXY=()
PROXY_CORES=$CORES
if [ "$CORES" -ge 4 ] && command -v taskset >/dev/null; then
  q=$(( CORES / 4 ))
  PIN_LOAD=(taskset -c "0-$((q - 1))")
  PIN_ORIGIN=(taskset -c "$q-$((2 * q - 1))")
  PIN_PROXY=(taskset -c "$((2 * q))-$((CORES - 1))")
  PROXY_CORES=$(( CORES - 2 * q ))
fi

LIST=()
IFS=',' read -r -a _req <<<"$PROXIES"
for p in "${_req[@]}"; do
  case "$p" in
    direct|'') ;;
    hopwarden|squid|tinyproxy|ats|haproxy|hwconsole) LIST+=("$p") ;;
    *) echo "run.sh: unknown proxy '$p' (hopwarden,squid,tinyproxy,ats,haproxy,hwconsole)" >&2; exit 2 ;;
  esac
done

for tool in nginx wrk gcc ss; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool not found; run scripts/install-deps --bench" >&2; exit 2; }
done
need() { command -v "$1" >/dev/null || { echo "run.sh: $1 not found; skipping $2" >&2; return 1; }; }
SEL=()
for p in "${LIST[@]}"; do
  case "$p" in
    hopwarden|hwconsole) if [ -x "$HWBIN" ]; then SEL+=("$p"); else echo "run.sh: no hopwarden binary at $HWBIN; skipping it (build it, or pass --hopwarden PATH)" >&2; fi ;;
    squid) need squid squid && SEL+=(squid) ;;
    tinyproxy) need tinyproxy tinyproxy && SEL+=(tinyproxy) ;;
    ats) need traffic_server "Traffic Server" && SEL+=(ats) ;;
    haproxy) need haproxy HAProxy && SEL+=(haproxy) ;;
  esac
done

# ---------------------------------------------------------------- work dir, cleanup
mkdir -p "$BENCH/work" "$BENCH/results"
# Old runs go; only the newest few are kept for inspection.
{ ls -1d "$BENCH"/work/run-* 2>/dev/null || true; } | head -n -3 | while read -r d; do rm -rf -- "$d"; done
STAMP=$(date +%Y%m%d-%H%M%S)
W=$BENCH/work/run-$STAMP
mkdir -p "$W"
chmod 755 "$W"       # nginx workers and Squid kids drop to unprivileged users
RAW=$W/raw.tsv
: >"$RAW"
META=$W/meta.txt
: >"$META"

source "$BENCH/lib.sh"
cleanup() {
  local rc=$?
  [ "$FG" != 0 ] && kill -TERM "$FG" 2>/dev/null
  stop_all 50
  if [ "$KEEP" = 0 ] && [ -d "$W" ]; then
    # Keep the small text (raw figures, tails of logs); drop the rest.
    find "$W" -type f -name '*.log' -size +256k -exec sh -c 'tail -n 200 "$1" >"$1.tail" && rm -f "$1"' _ {} \; 2>/dev/null || true
    rm -rf "$W/nginx/www" "$W/ats/cache" "$W/bin" "$W"/ats/log/*.blog 2>/dev/null || true
  fi
  exit $rc
}
on_exit_cleanup

log() { printf '[bench %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
rec() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$RAW"; }   # proxy metric run value
pstat() { $PY "$BENCH/pstat.py" "$1" 2>/dev/null || echo gone; }   # cpu rss pss nprocs

ulimit -n "$(ulimit -Hn)"
meta date "$(date -u '+%Y-%m-%d %H:%M UTC')"
meta cpu "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
meta cores "$CORES"
meta proxy_cores "$PROXY_CORES"
meta cpusets "load ${PIN_LOAD[*]:-all}; origin ${PIN_ORIGIN[*]:-all}; proxy ${PIN_PROXY[*]:-all}"
meta kernel "$(uname -r)"
meta loadavg "$(cut -d' ' -f1-3 /proc/loadavg)"
meta nice "$(nice)"
meta nofile "$(ulimit -n)"
meta mode "$([ "$QUICK" = 1 ] && echo quick || echo full)"
meta runs "$RUNS"
meta settings "wrk -t$WRK_THREADS -c$WRK_CONNS -d${WRK_SECS}s; latency wrk -t1 -c1 -d${LAT_SECS}s; tunnel $((BULK_BYTES / 1048576)) MiB each way; set-up ${RATE_SECS}s at $RATE_CONC and 1; $IDLE_TUNNELS idle tunnels"

# ---------------------------------------------------------------- tools and origin
tunbench_sink 8 $(( 2 * 3600 )) "${PIN_ORIGIN[@]}"

ORIGIN=$(free_port)
N=$W/nginx
mkdir -p "$N/www" "$N/tmp"
head -c 1024 /dev/zero | tr '\0' 'a' >"$N/www/1k"
head -c 65536 /dev/zero | tr '\0' 'b' >"$N/www/64k"
chmod -R a+rX "$N"
nginx_origin "$N" "$ORIGIN" out="$N/stdout.log" pin="${PIN_ORIGIN[*]}" \
  http='sendfile on; tcp_nodelay on; keepalive_timeout 120s; default_type application/octet-stream;' \
  server='location = /status { stub_status; } ' ||
  { log "nginx did not start"; cat "$N/error.log" >&2; exit 1; }
meta origin "nginx $(nginx -v 2>&1 | sed 's/.*\///'), worker_processes auto, keep-alive, access log off"

# origin_counts -> "accepts requests" from stub_status (this query included)
origin_counts() {
  local s
  s=$(curl -s --noproxy '*' "http://127.0.0.1:$ORIGIN/status")
  echo "$s" | awk 'NR==3 {print $1, $3}'
}

# ---------------------------------------------------------------- proxies
PROXY_PORT=0
PROXY_PID=0

start_proxy() {   # name -> sets PROXY_PORT PROXY_PID
  local name=$1 d=$W/$1
  PROXY_PORT=$(free_port)
  mkdir -p "$d"
  case "$name" in
    hopwarden)
      # Run as a user would: log to a file; the status line goes nowhere.
      setsid "${PIN_PROXY[@]}" "$HWBIN" -mode local -local-address "http://127.0.0.1:$PROXY_PORT" \
        -logfile "$d/hopwarden.log" >/dev/null 2>"$d/stderr.log" </dev/null &
      SPAWNED=$!; PGIDS+=("$SPAWNED")
      ;;
    hwconsole)
      # The same binary logging to the console, thrown away: the price of the log file.
      setsid "${PIN_PROXY[@]}" "$HWBIN" -mode local -local-address "http://127.0.0.1:$PROXY_PORT" \
        -logfile "" >/dev/null 2>"$d/stderr.log" </dev/null &
      SPAWNED=$!; PGIDS+=("$SPAWNED")
      ;;
    squid)
      # Squid runs one worker unless told: give it one per core.
      squid_conf "$d" "$PROXY_PORT" "$PROXY_CORES"
      spawn "$d/stdout.log" "${PIN_PROXY[@]}" "${PEER_CMD[@]}"
      ;;
    tinyproxy)
      cat >"$d/tinyproxy.conf" <<EOF
Port $PROXY_PORT
Listen 127.0.0.1
Timeout 600
# At the packaged LogLevel Info tinyproxy syncs every log line to disk.
LogLevel Warning
LogFile "$d/tinyproxy.log"
PidFile "$d/tinyproxy.pid"
# The packaged 100 clients would refuse the idle-tunnel test.
MaxClients 10000
Allow 127.0.0.1
ViaProxyName "tinyproxy"
EOF
      spawn "$d/stdout.log" "${PIN_PROXY[@]}" tinyproxy -d -c "$d/tinyproxy.conf"
      ;;
    ats)
      ats_conf "$d" "$PROXY_PORT"
      spawn "$d/stdout.log" "${PIN_PROXY[@]}" "${PEER_CMD[@]}"
      ;;
    haproxy)
      haproxy_conf "$d" "$PROXY_PORT" "$ORIGIN" "$PROXY_CORES"
      spawn "$d/stdout.log" "${PIN_PROXY[@]}" "${PEER_CMD[@]}"
      ;;
  esac
  PROXY_PID=$SPAWNED
  if ! wait_listen "$PROXY_PORT" 20; then
    log "$name did not start listening on $PROXY_PORT"
    tail -n 20 "$d"/*.log >&2 2>/dev/null || true
    stop_group "$PROXY_PID"
    return 1
  fi
  # Squid's kids and Traffic Server finish start-up after the port opens.
  relays "$PROXY_PORT" "http://127.0.0.1:$ORIGIN/1k" 100 || { log "$name does not relay"; stop_group "$PROXY_PID"; return 1; }
  return 0
}

version_of() {
  case "$1" in
    direct) echo "-" ;;
    # HOPWARDEN_REV names the build when the binary is not from this tree's HEAD.
    hopwarden|hwconsole) echo "git ${HOPWARDEN_REV:-$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?')}" ;;
    squid) squid -v | head -1 | sed 's/.*Version //' ;;
    tinyproxy) tinyproxy -v 2>&1 | awk '{print $2}' ;;
    ats) traffic_server --version 2>&1 | awk '/^Traffic Server/ {print $3; exit}' ;;
    haproxy) haproxy -v 2>&1 | awk 'NR == 1 {print $3}' ;;
  esac
}

# ---------------------------------------------------------------- measurements
# wrk_run OUT PORT TARGET CONNS THREADS SECS [--latency]
wrk_run() {
  local out=$1 port=$2 target=$3 c=$4 t=$5 s=$6; shift 6
  bounded "$out" "${PIN_LOAD[@]}" env BENCH_TARGET="$target" BENCH_HOST="127.0.0.1:$ORIGIN" \
    timeout -k 5 $((s + 20)) wrk -t"$t" -c"$c" -d"${s}s" --timeout 5s "$@" \
    -s "$BENCH/absolute.lua" "http://127.0.0.1:$port/"
}
wrk_rps() { awk '/^Requests\/sec:/ {print $2}' "$1"; }
wrk_total() { awk '/requests in/ {print $1}' "$1"; }
wrk_errors() {
  awk '/Socket errors/ {gsub(",",""); n+=$4+$6+$8+$10} /Non-2xx/ {n+=$5} END {print n+0}' "$1"
}
# wrk_pct FILE 50% -> microseconds
wrk_pct() {
  awk -v p="$2" '$1==p {v=$2; u=v; sub(/[0-9.]+/,"",u); sub(/[a-z]+$/,"",v);
    m=(u=="us")?1:(u=="ms")?1000:(u=="s")?1000000:0; if (m) printf "%.1f\n", v*m}' "$1"
}
cpu_of() { [ "$1" = 0 ] && { echo 0; return; }; pstat "$1" | awk '{print $1}'; }

bench_plain() {   # name port pid run
  local name=$1 port=$2 pid=$3 r=$4 d=$W/$1 tgt1 tgt64
  if [ "$name" = direct ]; then tgt1=/1k; tgt64=/64k
  else tgt1=http://127.0.0.1:$ORIGIN/1k; tgt64=http://127.0.0.1:$ORIGIN/64k; fi
  wrk_run "$d/warm-$r.txt" "$port" "$tgt1" "$WRK_CONNS" "$WRK_THREADS" "$WARM_SECS"
  if [ "$(wrk_total "$d/warm-$r.txt")" = 0 ] || [ -z "$(wrk_total "$d/warm-$r.txt")" ]; then
  log "$name answered no request in the warm-up; left out of this run"
  rec "$name" broken "$r" 1
  return 1
  fi
  local a0 q0 a1 q1 c0 c1 tot f=$d/wrk-1k-$r.txt
  read -r a0 q0 < <(origin_counts)
  c0=$(cpu_of "$pid")
  wrk_run "$f" "$port" "$tgt1" "$WRK_CONNS" "$WRK_THREADS" "$WRK_SECS"
  c1=$(cpu_of "$pid")
  read -r a1 q1 < <(origin_counts)
  tot=$(wrk_total "$f")
  rec "$name" rps_1k "$r" "$(wrk_rps "$f")"
  rec "$name" errors "$r" "$(wrk_errors "$f")"
  rec "$name" origin_conns_per_1k "$r" "$(awk -v a=$((a1 - a0 - 1)) -v q=$((q1 - q0 - 1)) 'BEGIN {if (q > 0) printf "%.2f\n", a * 1000 / q}')"
  if [ "$name" != direct ] && [ "${tot:-0}" -gt 0 ]; then
    rec "$name" cpu_per_100k "$r" "$(awk -v c0="$c0" -v c1="$c1" -v n="$tot" 'BEGIN {printf "%.3f\n", (c1 - c0) * 100000 / n}')"
  fi
  f=$d/wrk-64k-$r.txt
  wrk_run "$f" "$port" "$tgt64" "$WRK_CONNS" "$WRK_THREADS" "$WRK_SECS"
  rec "$name" rps_64k "$r" "$(wrk_rps "$f")"
  f=$d/wrk-lat-$r.txt
  wrk_run "$f" "$port" "$tgt1" 1 1 "$LAT_SECS" --latency
  rec "$name" lat_p50_us "$r" "$(wrk_pct "$f" 50%)"
  rec "$name" lat_p99_us "$r" "$(wrk_pct "$f" 99%)"
  log "$name plain run $r: 1k $(wrk_rps "$d/wrk-1k-$r.txt")/s, 64k $(wrk_rps "$d/wrk-64k-$r.txt")/s, p99 $(wrk_pct "$f" 99%)us"
}

bench_tunnel() {   # name port pid run
  local name=$1 port=$2 pid=$3 r=$4 d=$W/$1
  local c0 c1 up down
  c0=$(cpu_of "$pid")
  bounded "$d/out.txt" "${PIN_LOAD[@]}" timeout -k 5 $((BULK_MAX + 10)) "$TB" bulk "$port" "$SINK" up "$BULK_BYTES" "$BULK_MAX"
  up=$(head -n1 "$d/out.txt")
  bounded "$d/out.txt" "${PIN_LOAD[@]}" timeout -k 5 $((BULK_MAX + 10)) "$TB" bulk "$port" "$SINK" down "$BULK_BYTES" "$BULK_MAX"
  down=$(head -n1 "$d/out.txt")
  c1=$(cpu_of "$pid")
  echo "up $up" >>"$d/bulk.txt"; echo "down $down" >>"$d/bulk.txt"
  local moved
  moved=$(printf '%s\n%s\n' "$up" "$down" | awk '$1 ~ /^[0-9]+$/ {v += $1} END {printf "%.0f\n", v}')
  if [ "$(echo "$up" | awk '{print $4}')" = ok ]; then rec "$name" tun_up_MiBps "$r" "$(echo "$up" | awk '{print $3}')"; fi
  if [ "$(echo "$down" | awk '{print $4}')" = ok ]; then rec "$name" tun_down_MiBps "$r" "$(echo "$down" | awk '{print $3}')"; fi
  if [ "$name" != direct ] && [ "${moved:-0}" -gt 0 ]; then
    rec "$name" cpu_per_GiB "$r" "$(awk -v c0="$c0" -v c1="$c1" -v b="$moved" 'BEGIN {printf "%.3f\n", (c1 - c0) * 1073741824 / b}')"
  fi
  local conc seq
  bounded "$d/out.txt" "${PIN_LOAD[@]}" timeout -k 5 $((RATE_SECS + 30)) "$TB" rate "$port" "$SINK" "$RATE_CONC" "$RATE_SECS" 5000000
  conc=$(head -n1 "$d/out.txt")
  bounded "$d/out.txt" "${PIN_LOAD[@]}" timeout -k 5 $((RATE_SECS + 30)) "$TB" rate "$port" "$SINK" 1 "$RATE_SECS" 5000000
  seq=$(head -n1 "$d/out.txt")
  echo "conc $conc" >>"$d/rate.txt"; echo "seq $seq" >>"$d/rate.txt"
  if [ -n "$conc" ]; then rec "$name" setup_conc "$r" "$(echo "$conc" | awk '{print $4}')"; fi
  if [ -n "$seq" ]; then rec "$name" setup_seq "$r" "$(echo "$seq" | awk '{print $4}')"; fi
  rec "$name" setup_fail "$r" "$(echo "$conc $seq" | awk '{print $2 + $6}')"
  log "$name tunnel run $r: up $(echo "$up" | awk '{print $3, $4}') MiB/s, down $(echo "$down" | awk '{print $3, $4}') MiB/s, set-up $(echo "$conc" | awk '{print $4}')/s x$RATE_CONC, $(echo "$seq" | awk '{print $4}')/s x1"
}

# Tunnels to the sink the proxy holds open (established on its side).
tunnels_open() { ss -Htn state established "( dport = :$SINK )" 2>/dev/null | wc -l; }

bench_memory() {   # name run; a fresh proxy each time, so every run starts from idle
  local name=$1 r=$2 d=$W/$1
  start_proxy "$name" || { log "$name: memory run $r skipped"; return 0; }
  local pid=$PROXY_PID port=$PROXY_PORT
  sleep 1
  local idle
  idle=$(pstat "$pid")
  spawn "$d/hold-$r.txt" "${PIN_LOAD[@]}" "$TB" hold "$port" "$SINK" "$IDLE_TUNNELS" 16 120
  local hold=$SPAWNED ready=""
  for _ in $(seq 1 900); do   # at most 90 s to open them
    ready=$(grep -m1 '^ready' "$d/hold-$r.txt" 2>/dev/null || true)
    [ -n "$ready" ] && break
    kill -0 "$hold" 2>/dev/null || break
    sleep 0.1
  done
  sleep 1
  local full
  full=$(pstat "$pid")
  local opened
  opened=$(echo "$ready" | awk '{print $2+0}')
  echo "run $r idle[$idle] full[$full] $ready" >>"$d/memory.txt"
  rec "$name" rss_idle_KiB "$r" "$(echo "$idle" | awk '{print $2}')"
  rec "$name" pss_idle_KiB "$r" "$(echo "$idle" | awk '{print $3}')"
  rec "$name" tunnels_held "$r" "$opened"
  if [ "${opened:-0}" -ge "$IDLE_TUNNELS" ]; then
    rec "$name" rss_8k_KiB "$r" "$(echo "$full" | awk '{print $2}')"
    rec "$name" rss_per_tunnel_KiB "$r" "$(awk -v a="$(echo "$idle" | awk '{print $2}')" -v b="$(echo "$full" | awk '{print $2}')" -v n="$opened" 'BEGIN {printf "%.2f\n", (b - a) / n}')"
  fi
  log "$name memory run $r: idle $(echo "$idle" | awk '{print $2}') KiB, with ${opened:-0} tunnels $(echo "$full" | awk '{print $2}') KiB"
  stop_group "$hold"
  for _ in $(seq 1 100); do [ "$(tunnels_open)" -eq 0 ] && break; sleep 0.1; done
  stop_group "$pid"
}

# ---------------------------------------------------------------- the run
T0=$(date +%s)
log "work dir $W; origin :$ORIGIN, sink :$SINK; proxies: direct ${SEL[*]}"
meta proxies "direct ${SEL[*]}"
mkdir -p "$W/direct"
meta version_direct "-"
for p in "${SEL[@]}"; do meta "version_$p" "$(version_of "$p")"; done
# Rounds: every proxy once per round, on a fresh start, so that a change in the
# machine's load during the run falls on all of them alike.
BROKEN=" "
for r in $(seq 1 "$RUNS"); do
  log "round $r of $RUNS (load average $(cut -d' ' -f1 /proc/loadavg))"
  bench_plain direct "$ORIGIN" 0 "$r"
  bench_tunnel direct 0 0 "$r"
  for p in "${SEL[@]}"; do
    case "$BROKEN" in *" $p "*) continue ;; esac
    if ! start_proxy "$p"; then log "$p failed to start; left out"; BROKEN+="$p "; continue; fi
    log "$p up on :$PROXY_PORT (pid $PROXY_PID)"
    if ! bench_plain "$p" "$PROXY_PORT" "$PROXY_PID" "$r"; then
      stop_group "$PROXY_PID"; BROKEN+="$p "; continue
    fi
    if [ "$p" = haproxy ]; then stop_group "$PROXY_PID"; continue; fi   # plain only
    bench_tunnel "$p" "$PROXY_PORT" "$PROXY_PID" "$r"
    stop_group "$PROXY_PID"
    bench_memory "$p" "$r"
  done
done
meta elapsed_s "$(( $(date +%s) - T0 ))"
meta loadavg_end "$(cut -d' ' -f1-3 /proc/loadavg)"

# Every run its own table and plot: results-<date>-<time>[-quick].md with plot-<same>.png.
STEM=$(date +%Y-%m-%d-%H%M)
[ "$QUICK" = 1 ] && STEM=$STEM-quick
n=1
base=$STEM
while [ -e "$BENCH/results/results-$STEM.md" ] || [ -e "$BENCH/results/plot-$STEM.png" ]; do
  n=$((n + 1)); STEM=$base-$n
done
OUT=$BENCH/results/results-$STEM.md
PNG=$BENCH/results/plot-$STEM.png
$PY "$BENCH/report.py" "$RAW" "$META" "$OUT" "$W/plot.dat" "$W/plot.gp" "$PNG"
noplot() {   # why: replaces the plot link of the table with the reason
  sed -i "s|^!\[benchmark plot\](plot-$STEM.png)\$|No plot: $1.|" "$OUT"
  log "no plot: $1"
}
if ! command -v gnuplot >/dev/null; then
  noplot "gnuplot is not installed (scripts/install-deps --bench)"
elif ! gnuplot "$W/plot.gp" 2>"$W/gnuplot.err" || [ ! -s "$PNG" ]; then
  rm -f "$PNG"
  noplot "gnuplot failed ($(head -n1 "$W/gnuplot.err" | tr -d '|&\\'))"
fi
cat "$OUT"
log "table: $OUT; raw data: $RAW; took $(( $(date +%s) - T0 )) s"

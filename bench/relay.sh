#!/usr/bin/env bash
# Two-instance relay over TLS 1.3, hopwarden against a HAProxy two-hop TLS relay, in one run.
#
#   bash bench/relay.sh [--quick] [--runs N] [--only LIST] [--idle N,N] [--hopwarden PATH] [--keep]
#
#   --quick          one run of each figure, shorter loads
#   --runs N         runs per figure (default 3; the table shows the median)
#   --only LIST      subset of: hw-same,hw-gen,haproxy (default all three)
#   --idle LIST      idle tunnel counts held (default 1000,8000)
#   --hopwarden PATH binary to measure (default build/release/src/hopwarden)
#   --keep           keep the work directory under bench/work/
#   --idle-only      only the idle-tunnel memory figures
#
# Rows: hw-same (both instances given the same RSA-2048 certificate files as HAProxy),
# hw-gen (each instance with its generated RSA-4096 certificate), haproxy (TCP mode,
# `bind ... ssl` on the remote, `server ... ssl` on the local one, the same RSA-2048 files).
# The local hop is a forward proxy for hopwarden (CONNECT) and a fixed TCP forward for
# HAProxy, which has no CONNECT; the remote hop forwards to the sink either way.
# CPU sets: load generator and sink, local hop, remote hop are disjoint (taskset).
# Writes bench/results/relay-<date>-<time>.md; needs haproxy, gcc, openssl (install-deps --bench).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH=$ROOT/bench
PY=/usr/bin/python3
QUICK=0; RUNS=""; KEEP=0; SPEED=1
ONLY="hw-same,hw-gen,haproxy"
IDLE="1000,8000"
HWBIN=${HOPWARDEN_BIN:-$ROOT/build/release/src/hopwarden}
usage() { awk 'NR > 1 && /^#/ {sub(/^# ?/, ""); print; next} NR > 1 {exit}' "${BASH_SOURCE[0]}"; }
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) QUICK=1 ;;
    --runs) RUNS=${2:?}; shift ;;
    --only) ONLY=${2:?}; shift ;;
    --idle) IDLE=${2:?}; shift ;;
    --hopwarden) HWBIN=${2:?}; shift ;;
    --keep) KEEP=1 ;;
    --idle-only) SPEED=0 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "relay.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
if [ "$QUICK" = 1 ]; then : "${RUNS:=1}"; RATE_SECS=3; else : "${RUNS:=3}"; RATE_SECS=5; fi
BULK_BYTES=$((100 * 1024 * 1024)); BULK_MAX=60
RATE_CONC=32
for tool in gcc openssl ss taskset; do
  command -v "$tool" >/dev/null || { echo "relay.sh: $tool not found; run scripts/install-deps --bench" >&2; exit 2; }
done
[ -x "$HWBIN" ] || { echo "relay.sh: no hopwarden binary at $HWBIN" >&2; exit 2; }
ROWS=()
IFS=',' read -r -a _rows <<<"$ONLY"
for r in "${_rows[@]}"; do
  case "$r" in
    hw-same|hw-gen) ROWS+=("$r") ;;
    haproxy) if command -v haproxy >/dev/null; then ROWS+=(haproxy); else echo "relay.sh: haproxy not found; skipping it" >&2; fi ;;
    *) echo "relay.sh: unknown row '$r'" >&2; exit 2 ;;
  esac
done
IFS=',' read -r -a IDLES <<<"$IDLE"

# Disjoint CPU sets: a quarter for the load and the sink, the rest split between the hops.
CORES=$(nproc)
if [ "$CORES" -ge 6 ]; then
  q=$((CORES / 4)); h=$(((CORES - q) / 2))
  CPU_LOAD="0-$((q - 1))"; CPU_LOCAL="$q-$((q + h - 1))"; CPU_REMOTE="$((q + h))-$((CORES - 1))"
else
  CPU_LOAD="0-$((CORES - 1))"; CPU_LOCAL=$CPU_LOAD; CPU_REMOTE=$CPU_LOAD
fi

mkdir -p "$BENCH/work" "$BENCH/results"
{ ls -1d "$BENCH"/work/relay-* 2>/dev/null || true; } | head -n -3 | while read -r d; do rm -rf -- "$d"; done
W=$BENCH/work/relay-$(date +%Y%m%d-%H%M%S)
mkdir -p "$W/bin"
RAW=$W/raw.tsv; : >"$RAW"
META=$W/meta.txt; : >"$META"

source "$BENCH/lib.sh"
cleanup() {
  local rc=$?
  stop_all
  [ "$KEEP" = 1 ] || rm -rf "$W/bin" "$W/certs"
  exit $rc
}
on_exit_cleanup
log() { printf '[relay %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
rec() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$RAW"; }
rss_of() { $PY "$BENCH/pstat.py" "$1" 2>/dev/null | awk '{print $2}'; }
bounded() { local out=$1; shift; taskset -c "$CPU_LOAD" "$@" >"$out" 2>&1 </dev/null || true; }

ulimit -n "$(ulimit -Hn)"
meta date "$(date -u '+%Y-%m-%d %H:%M UTC')"
meta cpu "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
meta cores "$CORES; load+sink $CPU_LOAD, local hop $CPU_LOCAL, remote hop $CPU_REMOTE"
meta runs "$RUNS"
meta settings "set-up ${RATE_SECS}s at $RATE_CONC (CONNECT, 64 bytes echoed, close); $((BULK_BYTES / 1048576)) MiB down and up through one tunnel; idle tunnels ${IDLE}"

tunbench_sink 4 7200 taskset -c "$CPU_LOAD"

# One RSA-2048 certificate for both proxies' like-for-like rows.
mkdir -p "$W/certs"
C=$W/certs
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" \
  -keyout "$C/key.pem" -out "$C/cert.pem" >/dev/null 2>&1
cat "$C/cert.pem" "$C/key.pem" >"$C/both.pem"
meta version_haproxy "$(command -v haproxy >/dev/null && haproxy -v | head -1 | awk '{print $3}' || echo -)"
meta version_hopwarden "git $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?')"

LOCAL_PID=0; REMOTE_PID=0; LOCAL_PORT=0; PPORT=0; SPORT=0
start_row() {   # row -> LOCAL_PID REMOTE_PID; tunbench targets: PPORT (proxy, 0 = none) SPORT
  local row=$1 d=$W/$1
  mkdir -p "$d"
  local rp lp; rp=$(free_port); lp=$(free_port)
  case "$row" in
    hw-same|hw-gen)
      local files=()
      [ "$row" = hw-same ] && files=(-cert-file "$C/cert.pem" -key-file "$C/key.pem")
      spawn "$d/remote.out" taskset -c "$CPU_REMOTE" "$HWBIN" -mode local -local-address "https://127.0.0.1:$rp" \
        "${files[@]}" -logfile "$d/remote.log"
      REMOTE_PID=$SPAWNED
      spawn "$d/local.out" taskset -c "$CPU_LOCAL" "$HWBIN" -mode proxy -local-address "http://127.0.0.1:$lp" \
        -remote-address "https://127.0.0.1:$rp" "${files[@]}" -logfile "$d/local.log"
      LOCAL_PID=$SPAWNED
      PPORT=$lp; SPORT=$SINK
      ;;
    haproxy)
      cat >"$d/remote.cfg" <<CFG
global
  maxconn 9500
  ssl-default-bind-options ssl-min-ver TLSv1.3
defaults
  mode tcp
  timeout connect 10s
  timeout client 600s
  timeout server 600s
listen remote
  bind 127.0.0.1:$rp ssl crt $C/both.pem verify optional ca-file $C/cert.pem
  server sink 127.0.0.1:$SINK
CFG
      cat >"$d/local.cfg" <<CFG
global
  maxconn 9500
  ssl-default-server-options ssl-min-ver TLSv1.3
defaults
  mode tcp
  timeout connect 10s
  timeout client 600s
  timeout server 600s
listen local
  bind 127.0.0.1:$lp
  server remote 127.0.0.1:$rp ssl verify none crt $C/both.pem
CFG
      spawn "$d/remote.out" taskset -c "$CPU_REMOTE" haproxy -db -f "$d/remote.cfg"
      REMOTE_PID=$SPAWNED
      spawn "$d/local.out" taskset -c "$CPU_LOCAL" haproxy -db -f "$d/local.cfg"
      LOCAL_PID=$SPAWNED
      PPORT=0; SPORT=$lp
      ;;
  esac
  wait_listen "$rp" 60 && wait_listen "$lp" 60 || { log "$row did not start"; tail -n 5 "$d"/*.out >&2; return 1; }
  # A first tunnel through both hops proves the relay before anything is measured.
  for _ in $(seq 1 100); do
    bounded "$d/probe.txt" timeout 10 "$TB" rate "$PPORT" "$SPORT" 1 0.2 1
    [ "$(awk '{print $1}' "$d/probe.txt")" = 1 ] && return 0
    sleep 0.1
  done
  log "$row does not relay"; return 1
}
stop_row() { stop_group "$LOCAL_PID"; stop_group "$REMOTE_PID"; }

bench_speed() {   # row run
  local row=$1 r=$2 d=$W/$1 out
  bounded "$d/rate.txt" timeout $((RATE_SECS + 30)) "$TB" rate "$PPORT" "$SPORT" "$RATE_CONC" "$RATE_SECS" 10000000
  out=$(head -n1 "$d/rate.txt"); echo "run $r rate $out" >>"$d/all.txt"
  rec "$row" setup_conc "$r" "$(echo "$out" | awk '{print $4}')"
  rec "$row" setup_fail "$r" "$(echo "$out" | awk '{print $2}')"
  local dir
  for dir in down up; do
    bounded "$d/bulk.txt" timeout $((BULK_MAX + 10)) "$TB" bulk "$PPORT" "$SPORT" "$dir" "$BULK_BYTES" "$BULK_MAX"
    out=$(head -n1 "$d/bulk.txt"); echo "run $r $dir $out" >>"$d/all.txt"
    [ "$(echo "$out" | awk '{print $4}')" = ok ] && rec "$row" "tun_${dir}_MiBps" "$r" "$(echo "$out" | awk '{print $3}')"
  done
  log "$row run $r: set-up $(awk '{print $4}' "$d/rate.txt")/s x$RATE_CONC, $(grep "^run $r down" "$d/all.txt" | awk '{print $6}') MiB/s down"
}

bench_idle() {   # row run count; fresh instances each time
  local row=$1 r=$2 n=$3 d=$W/$1
  start_row "$row" || return 0
  sleep 1
  local l0 r0 l1 r1 ready=""
  l0=$(rss_of "$LOCAL_PID"); r0=$(rss_of "$REMOTE_PID")
  spawn "$d/hold.txt" taskset -c "$CPU_LOAD" "$TB" hold "$PPORT" "$SPORT" "$n" 16 180
  local hold=$SPAWNED
  for _ in $(seq 1 1500); do
    ready=$(grep -m1 '^ready' "$d/hold.txt" 2>/dev/null || true)
    [ -n "$ready" ] && break
    kill -0 "$hold" 2>/dev/null || break
    sleep 0.1
  done
  sleep 2
  l1=$(rss_of "$LOCAL_PID"); r1=$(rss_of "$REMOTE_PID")
  local opened; opened=$(echo "$ready" | awk '{print $2+0}')
  echo "run $r n $n held $opened local $l0 -> $l1 remote $r0 -> $r1" >>"$d/idle.txt"
  if [ "${opened:-0}" -ge "$n" ]; then
    rec "$row" "idle_local_${n}" "$r" "$(awk -v a="$l0" -v b="$l1" -v n="$n" 'BEGIN {printf "%.2f\n", (b - a) / n}')"
    rec "$row" "idle_remote_${n}" "$r" "$(awk -v a="$r0" -v b="$r1" -v n="$n" 'BEGIN {printf "%.2f\n", (b - a) / n}')"
  fi
  log "$row idle run $r: $opened of $n held; KiB/tunnel local $(awk -v a="$l0" -v b="$l1" -v n="$n" 'BEGIN {printf "%.1f", (b - a) / n}'), remote $(awk -v a="$r0" -v b="$r1" -v n="$n" 'BEGIN {printf "%.1f", (b - a) / n}')"
  stop_group "$hold"
  stop_row
}

T0=$(date +%s)
log "work dir $W; rows ${ROWS[*]}; cpus load $CPU_LOAD local $CPU_LOCAL remote $CPU_REMOTE"
for r in $(seq 1 "$RUNS"); do
  for row in "${ROWS[@]}"; do
    if [ "$SPEED" = 1 ]; then
      if start_row "$row"; then bench_speed "$row" "$r"; fi
      stop_row
    fi
    for n in "${IDLES[@]}"; do bench_idle "$row" "$r" "$n"; done
  done
done
meta elapsed_s "$(( $(date +%s) - T0 ))"
# Named like the side-by-side results, so that a second run the same day keeps the first.
STAMP=$(date +%Y-%m-%d-%H%M)
OUT=$BENCH/results/relay-$STAMP.md
[ "$QUICK" = 1 ] && OUT=$BENCH/results/relay-$STAMP-quick.md
$PY "$BENCH/relay_report.py" "$RAW" "$META" "${IDLE}" >"$OUT"
cat "$OUT"
log "table: $OUT; raw: $RAW"

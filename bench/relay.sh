#!/usr/bin/env bash
# Two-instance relay over TLS 1.3, hopwarden against a HAProxy two-hop TLS relay, in one run.
#
#   bash bench/relay.sh [--quick] [--runs N] [--only LIST] [--relay-proto LIST] [--idle N,N]
#                       [--delay MS] [--hopwarden PATH] [--keep] [--idle-only]
#
#   --quick            one run of each figure, shorter loads
#   --runs N           runs per figure (default 3; the table shows the median)
#   --only LIST        subset of: hw-same,hw-gen,haproxy (default all three)
#   --relay-proto LIST protocols between the two instances, for the hopwarden rows: h1,h2
#                      (default both, and h2-optimistic when the binary has
#                      -remote-optimistic-connect; one the pair does not negotiate is reported
#                      as such); more variants of one are named h1-WORD or h2-WORD
#   --V-args 'ARGS'    more options for the local instance in variant V (--h1-args,
#                      --h2-optimistic-args...): how to make it speak that protocol
#   --V-bin PATH       another binary for variant V (--h1-bin an older build, say)
#   --idle LIST        idle tunnel counts held (default 1000,8000)
#   --delay MS         one-way delay of the line between the instances (default 10)
#   --no-handshake-rtt the delay line does not charge a new connection its TCP handshake
#   --hopwarden PATH   binary to measure (default build/release/src/hopwarden)
#   --remote-hopwarden PATH  another binary for the remote instance (default the same)
#   --keep             keep the work directory under bench/work/
#   --idle-only        only the idle-tunnel memory figures
#
# Rows: hw-same (both instances given the same RSA-2048 certificate files as HAProxy),
# hw-gen (each instance with its generated RSA-4096 certificate), haproxy (TCP mode,
# `bind ... ssl` on the remote, `server ... ssl` on the local one, the same RSA-2048 files).
# Each hopwarden row is measured once per protocol variant (columns hw-same/h1, hw-same/h2...).
# The local hop is a forward proxy for hopwarden (CONNECT) and a fixed TCP forward for
# HAProxy, which has no CONNECT; the remote hop forwards to the sink either way.
# The delay-line figures put bench/delayline.c between the local and the remote hop.
# CPU sets: load generator, sink and delay line, local hop, remote hop are disjoint (taskset).
# Writes bench/results/relay-<date>-<time>.md; needs haproxy, gcc, openssl (install-deps --bench).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH=$ROOT/bench
PY=/usr/bin/python3
QUICK=0; RUNS=""; KEEP=0; SPEED=1
ONLY="hw-same,hw-gen,haproxy"
PROTOS=""
IDLE="1000,8000"
DELAY=10; HANDSHAKE=1
HWBIN=${HOPWARDEN_BIN:-$ROOT/build/release/src/hopwarden}
declare -A VARGS=() VBIN=()
usage() { awk 'NR > 1 && /^#/ {sub(/^# ?/, ""); print; next} NR > 1 {exit}' "${BASH_SOURCE[0]}"; }
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) QUICK=1 ;;
    --runs) RUNS=${2:?}; shift ;;
    --only) ONLY=${2:?}; shift ;;
    --relay-proto) PROTOS=${2:?}; shift ;;
    --h[12]-args|--h[12]-*-args) _v=${1#--}; VARGS[${_v%-args}]=${2?}; shift ;;
    --h[12]-bin|--h[12]-*-bin) _v=${1#--}; VBIN[${_v%-bin}]=${2:?}; shift ;;
    --delay) DELAY=${2:?}; shift ;;
    --no-handshake-rtt) HANDSHAKE=0 ;;
    --idle) IDLE=${2:?}; shift ;;
    --hopwarden) HWBIN=${2:?}; shift ;;
    --remote-hopwarden) RHWBIN=${2:?}; shift ;;
    --keep) KEEP=1 ;;
    --idle-only) SPEED=0 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "relay.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
if [ "$QUICK" = 1 ]; then : "${RUNS:=1}"; RATE_SECS=3; WARM=10; else : "${RUNS:=3}"; RATE_SECS=5; WARM=20; fi
case "$DELAY" in ''|*[!0-9]*|0) echo "relay.sh: --delay wants a whole number of ms above 0" >&2; exit 2 ;; esac
HELD=100      # tunnels held open while the connections between the instances are counted
BULK_BYTES=$((100 * 1024 * 1024)); BULK_MAX=60
RATE_CONC=32
for tool in gcc openssl ss taskset; do
  command -v "$tool" >/dev/null || { echo "relay.sh: $tool not found; run scripts/install-deps --bench" >&2; exit 2; }
done
[ -x "$HWBIN" ] || { echo "relay.sh: no hopwarden binary at $HWBIN" >&2; exit 2; }
: "${RHWBIN:=$HWBIN}"
[ -x "$RHWBIN" ] || { echo "relay.sh: no hopwarden binary at $RHWBIN" >&2; exit 2; }
if [ -z "$PROTOS" ]; then
  PROTOS="h1,h2"
  if "$HWBIN" -help 2>&1 | grep -q -- '-remote-optimistic-connect'; then
    PROTOS+=",h2-optimistic"
    : "${VARGS[h2-optimistic]:=-remote-optimistic-connect}"
  fi
fi
IFS=',' read -r -a _protos <<<"$PROTOS"
for p in "${_protos[@]}"; do
  case "$p" in
    h1|h2|h1-[a-z0-9]*|h2-[a-z0-9]*) [[ "$p" =~ ^h[12](-[a-z0-9]+)?$ ]] || { echo "relay.sh: bad variant name '$p'" >&2; exit 2; } ;;
    *) echo "relay.sh: unknown protocol '$p' (h1, h2, h1-WORD, h2-WORD)" >&2; exit 2 ;;
  esac
done
for b in "${VBIN[@]}"; do
  [ -x "$b" ] || { echo "relay.sh: no hopwarden binary at $b" >&2; exit 2; }
done
# An h1 variant's local instance offers no h2 when its binary can be told so.
for p in "${_protos[@]}"; do
  [[ "$p" == h1* ]] || continue
  if "${VBIN[$p]:-$HWBIN}" -help 2>&1 | grep -q -- '-remote-http2'; then
    VARGS[$p]="-remote-http2=false${VARGS[$p]:+ ${VARGS[$p]}}"
  fi
done
# Columns: ROW/PROTO for hopwarden, haproxy alone.
ROWS=()
IFS=',' read -r -a _rows <<<"$ONLY"
for r in "${_rows[@]}"; do
  case "$r" in
    hw-same|hw-gen) for p in "${_protos[@]}"; do ROWS+=("$r/$p"); done ;;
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
meta cores "$CORES; load+sink+delay line $CPU_LOAD, local hop $CPU_LOCAL, remote hop $CPU_REMOTE"
meta runs "$RUNS"
meta settings "set-up ${RATE_SECS}s at $RATE_CONC (CONNECT, 64 bytes echoed, close); $((BULK_BYTES / 1048576)) MiB down and up through one tunnel; idle tunnels ${IDLE}"
meta delay_line "$((2 * DELAY)) ms round trip between the local and the remote hop ($DELAY ms each way, user space); $( [ "$HANDSHAKE" = 1 ] && echo 'a new connection pays its TCP handshake' || echo 'no TCP handshake charged'); round trips per tunnel: 1 cold, then the median of $WARM fresh tunnels one at a time; connections between the hops with $HELD tunnels held"

for p in "${_protos[@]}"; do
  [ -n "${VARGS[$p]:-}${VBIN[$p]:-}" ] && meta "variant $p" "${VBIN[$p]:-$HWBIN} (local instance) ${VARGS[$p]:-}"
done

tunbench_sink 4 7200 taskset -c "$CPU_LOAD"
gcc -O2 -Wall -o "$W/bin/delayline" "$BENCH/delayline.c"
DL=$W/bin/delayline

# One RSA-2048 certificate for both proxies' like-for-like rows.
mkdir -p "$W/certs"
C=$W/certs
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" \
  -keyout "$C/key.pem" -out "$C/cert.pem" >/dev/null 2>&1
cat "$C/cert.pem" "$C/key.pem" >"$C/both.pem"
meta version_haproxy "$(command -v haproxy >/dev/null && haproxy -v | head -1 | awk '{print $3}' || echo -)"
meta version_hopwarden "git $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?')"
[ "$RHWBIN" = "$HWBIN" ] || meta "remote instance" "$RHWBIN"

LOCAL_PID=0; REMOTE_PID=0; DELAY_PID=0; LOCAL_PORT=0; PPORT=0; SPORT=0; DSTATS=""
coldir() { echo "$W/${1//\//-}"; }
# start_row COL [delayed] -> LOCAL_PID REMOTE_PID (DELAY_PID); tunbench targets: PPORT
# (proxy, 0 = none) SPORT. Delayed: the local hop reaches the remote one through the delay
# line (its counts in DSTATS), and nothing goes through the pair before the caller's first
# tunnel, so that one finds the relay cold.
start_row() {
  local col=$1 delayed=${2:-} d; d=$(coldir "$1")
  local row=${col%%/*} proto=""
  [ "$row" != "$col" ] && proto=${col#*/}
  mkdir -p "$d"
  local rp lp up tag=""; rp=$(free_port); lp=$(free_port); up=$rp
  DELAY_PID=0; DSTATS=""
  [ -n "$delayed" ] && tag=-delay
  # Log files grow over the runs: a start is seen in its own start-up line.
  local started0; started0=$(cat "$d/remote$tag.log" "$d/local$tag.log" 2>/dev/null | grep -c 'running mode' || true)
  if [ -n "$delayed" ]; then
    rm -f "$d/dport" "$d/dstats"
    # The remote hop starts first here, so the delay line's connects find it.
    start_remote "$row" "$rp" "$d" "$tag" && wait_listen "$rp" 60 || { log "$col did not start"; tail -n 5 "$d"/*.out >&2; return 1; }
    spawn "$d/delay.out" taskset -c "$CPU_LOAD" "$DL" relay "$d/dport" "$rp" "$DELAY" 3600 "$d/dstats" "$HANDSHAKE"
    DELAY_PID=$SPAWNED
    for _ in $(seq 1 50); do [ -s "$d/dport" ] && break; sleep 0.1; done
    [ -s "$d/dport" ] || { log "$col: the delay line did not start"; return 1; }
    up=$(cat "$d/dport"); DSTATS=$d/dstats
  fi
  case "$row" in
    hw-same|hw-gen)
      local files=() bin=${VBIN[$proto]:-$HWBIN} vargs=()
      [ "$row" = hw-same ] && files=(-cert-file "$C/cert.pem" -key-file "$C/key.pem")
      read -r -a vargs <<<"${VARGS[$proto]:-}"
      [ -n "$delayed" ] || start_remote "$row" "$rp" "$d" "$tag"
      spawn "$d/local$tag.out" taskset -c "$CPU_LOCAL" "$bin" -mode proxy -local-address "http://127.0.0.1:$lp" \
        -remote-address "https://127.0.0.1:$up" "${files[@]}" "${vargs[@]}" -logfile "$d/local$tag.log"
      LOCAL_PID=$SPAWNED
      PPORT=$lp; SPORT=$SINK
      ;;
    haproxy)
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
  server remote 127.0.0.1:$up ssl verify none crt $C/both.pem
CFG
      [ -n "$delayed" ] || start_remote "$row" "$rp" "$d" "$tag"
      spawn "$d/local$tag.out" taskset -c "$CPU_LOCAL" haproxy -db -f "$d/local.cfg"
      LOCAL_PID=$SPAWNED
      PPORT=0; SPORT=$lp
      ;;
  esac
  wait_listen "$rp" 60 && wait_listen "$lp" 60 || { log "$col did not start"; tail -n 5 "$d"/*.out >&2; return 1; }
  # hopwarden listens before its upstream forwarder is set up (a generated key takes a while):
  # a CONNECT in between is refused, so the cold tunnel waits for the start-up's last line.
  if [ "$row" != haproxy ]; then
    for _ in $(seq 1 600); do
      [ "$(cat "$d/remote$tag.log" "$d/local$tag.log" 2>/dev/null | grep -c 'running mode' || true)" -ge $((started0 + 2)) ] && break
      sleep 0.1
    done
  fi
  [ -n "$delayed" ] && return 0
  # A first tunnel through both hops proves the relay before anything is measured.
  for _ in $(seq 1 100); do
    bounded "$d/probe.txt" timeout 10 "$TB" rate "$PPORT" "$SPORT" 1 0.2 1
    [ "$(awk '{print $1}' "$d/probe.txt")" = 1 ] && return 0
    sleep 0.1
  done
  log "$col does not relay"; return 1
}
# haproxy_remote_cfg PORT DIR: the remote HAProxy's configuration, TLS on PORT to the sink.
haproxy_remote_cfg() {
  local rp=$1 d=$2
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
}
# start_remote ROW PORT DIR [TAG]: the remote hop; TAG names its log files apart.
start_remote() {
  local row=$1 rp=$2 d=$3 tag=${4:-}
  case "$row" in
    hw-same|hw-gen)
      local files=()
      [ "$row" = hw-same ] && files=(-cert-file "$C/cert.pem" -key-file "$C/key.pem")
      spawn "$d/remote$tag.out" taskset -c "$CPU_REMOTE" "$RHWBIN" -mode local -local-address "https://127.0.0.1:$rp" \
        "${files[@]}" -logfile "$d/remote$tag.log"
      ;;
    haproxy)
      haproxy_remote_cfg "$rp" "$d"
      spawn "$d/remote$tag.out" taskset -c "$CPU_REMOTE" haproxy -db -f "$d/remote.cfg"
      ;;
  esac
  REMOTE_PID=$SPAWNED
}
stop_row() {
  stop_group "$LOCAL_PID"; stop_group "$REMOTE_PID"
  [ "$DELAY_PID" = 0 ] || stop_group "$DELAY_PID"
  DELAY_PID=0
}

bench_speed() {   # col run [suffix]: set-ups and throughput; suffix _delay over the delay line
  local row=$1 r=$2 sfx=${3:-} d out; d=$(coldir "$1")
  bounded "$d/rate.txt" timeout $((RATE_SECS + 30)) "$TB" rate "$PPORT" "$SPORT" "$RATE_CONC" "$RATE_SECS" 10000000
  out=$(head -n1 "$d/rate.txt"); echo "run $r rate$sfx $out" >>"$d/all.txt"
  rec "$row" "setup_conc$sfx" "$r" "$(echo "$out" | awk '{print $4}')"
  rec "$row" "setup_fail$sfx" "$r" "$(echo "$out" | awk '{print $2}')"
  local dir
  for dir in down up; do
    bounded "$d/bulk.txt" timeout $((BULK_MAX + 10)) "$TB" bulk "$PPORT" "$SPORT" "$dir" "$BULK_BYTES" "$BULK_MAX"
    out=$(head -n1 "$d/bulk.txt"); echo "run $r $dir$sfx $out" >>"$d/all.txt"
    [ "$(echo "$out" | awk '{print $4}')" = ok ] && rec "$row" "tun_${dir}_MiBps$sfx" "$r" "$(echo "$out" | awk '{print $3}')"
  done
  log "$row run $r${sfx:+ (delay line)}: set-up $(awk '{print $4}' "$d/rate.txt")/s x$RATE_CONC, $(grep "^run $r down$sfx " "$d/all.txt" | awk '{print $6}') MiB/s down"
}

# hold_open OUT COUNT CONC: COUNT idle tunnels held by tunbench (its pid in HOLD) until they
# are all up or it gave up; HELD_OK is how many it holds.
HOLD=0; HELD_OK=0
hold_open() {
  local out=$1 n=$2 conc=$3 ready=""
  spawn "$out" taskset -c "$CPU_LOAD" "$TB" hold "$PPORT" "$SPORT" "$n" "$conc" 180
  HOLD=$SPAWNED
  for _ in $(seq 1 1500); do
    ready=$(grep -m1 '^ready' "$out" 2>/dev/null || true)
    [ -n "$ready" ] && break
    kill -0 "$HOLD" 2>/dev/null || break
    sleep 0.1
  done
  HELD_OK=$(echo "$ready" | awk '{print $2+0}')
}

bench_idle() {   # col run count; fresh instances each time
  local row=$1 r=$2 n=$3 d; d=$(coldir "$1")
  start_row "$row" || return 0
  sleep 1
  local l0 r0 l1 r1
  l0=$(rss_of "$LOCAL_PID"); r0=$(rss_of "$REMOTE_PID")
  hold_open "$d/hold.txt" "$n" 16
  sleep 2
  l1=$(rss_of "$LOCAL_PID"); r1=$(rss_of "$REMOTE_PID")
  local opened=${HELD_OK:-0}
  echo "run $r n $n held $opened local $l0 -> $l1 remote $r0 -> $r1" >>"$d/idle.txt"
  if [ "${opened:-0}" -ge "$n" ]; then
    rec "$row" "idle_local_${n}" "$r" "$(awk -v a="$l0" -v b="$l1" -v n="$n" 'BEGIN {printf "%.2f\n", (b - a) / n}')"
    rec "$row" "idle_remote_${n}" "$r" "$(awk -v a="$r0" -v b="$r1" -v n="$n" 'BEGIN {printf "%.2f\n", (b - a) / n}')"
  fi
  log "$row idle run $r: $opened of $n held; KiB/tunnel local $(awk -v a="$l0" -v b="$l1" -v n="$n" 'BEGIN {printf "%.1f", (b - a) / n}'), remote $(awk -v a="$r0" -v b="$r1" -v n="$n" 'BEGIN {printf "%.1f", (b - a) / n}')"
  stop_group "$HOLD"
  stop_row
}

# dline_count accepted|open: the delay line's count of connections between the hops.
dline_count() {
  local f=2
  [ "$1" = open ] && f=4
  sleep 0.3   # the delay line writes its counts at most every 20 ms, and wakes every 100
  awk -v f=$f '{print $f}' "$DSTATS" 2>/dev/null || echo 0
}
# round_trips FILE FIELD [skip]: the median of a column of `delayline first`, in round trips
# of the delay line (the first line left out with skip).
round_trips() {
  awk -v f="$2" -v skip="${3:-0}" -v rtt=$((2 * DELAY)) '$1 != "fail" && NR > skip {print $f / rtt}' "$1" |
    sort -g | awk '{v[NR] = $1} END {if (NR) printf "%.2f\n", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

# bench_delay COL RUN [detect]: over the delay line, on a cold pair: round trips per tunnel,
# the protocol the pair negotiated (seen in how many connections fresh tunnels open between
# the hops), the connections $HELD held tunnels use; then set-ups and throughput. detect: stop
# after the protocol. Returns 1 when the column's protocol is not the one the pair spoke.
bench_delay() {
  local col=$1 r=$2 only=${3:-} d; d=$(coldir "$1")
  local want=""; [ "${col%%/*}" != "$col" ] && want=${col#*/} && want=${want%%-*}
  start_row "$col" delayed || return 0
  bounded "$d/first-cold.txt" timeout 60 "$DL" first "$PPORT" "$SPORT" 1 0
  local a0 a1 got
  a0=$(dline_count accepted)
  bounded "$d/first-warm.txt" timeout $((WARM * 2 + 60)) "$DL" first "$PPORT" "$SPORT" "$WARM" 50
  a1=$(dline_count accepted)
  cat "$d/first-cold.txt" "$d/first-warm.txt" | sed "s/^/run $r first /" >>"$d/all.txt"
  # HTTP/1.1 needs a connection per tunnel; a multiplexed pair shares a few (one per worker
  # at most, say), so fewer new connections than tunnels means streams.
  local wfail; wfail=$(grep -c '^fail' "$d/first-warm.txt" || true)
  if [ $((a1 - a0)) -ge $((WARM - wfail)) ]; then got=h1; else got=h2; fi
  [ -z "$want" ] && got=tls
  rec "$col" proto "$r" "$got"
  if [ -n "$want" ] && [ "$got" != "$want" ]; then
    log "$col: the pair spoke $got between the instances (fresh tunnels opened $((a1 - a0)) connections for $WARM); $want not measured"
    stop_row
    return 1
  fi
  rec "$col" rt_cold "$r" "$(round_trips "$d/first-cold.txt" 2)"
  rec "$col" rt_warm "$r" "$(round_trips "$d/first-warm.txt" 2)"
  [ "$PPORT" = 0 ] || rec "$col" rt_connect_warm "$r" "$(round_trips "$d/first-warm.txt" 1)"
  rec "$col" first_fail "$r" "$(cat "$d/first-cold.txt" "$d/first-warm.txt" | grep -c '^fail' || true)"
  log "$col run $r: round trips per tunnel $(round_trips "$d/first-cold.txt" 2) cold, $(round_trips "$d/first-warm.txt" 2) warm ($((a1 - a0)) connections for $WARM tunnels)"
  if [ -z "$only" ]; then
    local o0 o1
    o0=$(dline_count open)
    hold_open "$d/held.txt" "$HELD" 16
    o1=$(dline_count open)
    echo "run $r held $HELD_OK of $HELD open $o0 -> $o1" >>"$d/all.txt"
    [ "${HELD_OK:-0}" -ge "$HELD" ] && rec "$col" "conns_$HELD" "$r" "$o1"
    log "$col run $r: $HELD_OK tunnels held on $o1 connections between the hops"
    stop_group "$HOLD"
    bench_speed "$col" "$r" _delay
  fi
  stop_row
}

T0=$(date +%s)
log "work dir $W; columns ${ROWS[*]}; cpus load $CPU_LOAD local $CPU_LOCAL remote $CPU_REMOTE"
declare -A SKIP=()
for r in $(seq 1 "$RUNS"); do
  for row in "${ROWS[@]}"; do
    [ -n "${SKIP[$row]:-}" ] && continue
    # A protocol the pair does not speak is found once and left out of the later runs.
    if [ "$SPEED" = 1 ]; then
      bench_delay "$row" "$r" || { SKIP[$row]=1; continue; }
      if start_row "$row"; then bench_speed "$row" "$r"; fi
      stop_row
    elif [ "$r" = 1 ] && [ "$row" != haproxy ]; then
      bench_delay "$row" "$r" detect || { SKIP[$row]=1; continue; }
    fi
    for n in "${IDLES[@]}"; do bench_idle "$row" "$r" "$n"; done
  done
done
meta elapsed_s "$(( $(date +%s) - T0 ))"
# Named like the side-by-side results, so that a second run the same day keeps the first.
STAMP=$(date +%Y-%m-%d-%H%M)
OUT=$BENCH/results/relay-$STAMP.md
[ "$QUICK" = 1 ] && OUT=$BENCH/results/relay-$STAMP-quick.md
$PY "$BENCH/relay_report.py" "$RAW" "$META" "${IDLE}" "$DELAY" "$HELD" >"$OUT"
cat "$OUT"
log "table: $OUT; raw: $RAW"

#!/usr/bin/env bash
# The proxies confined to N CPUs: each runs in a cgroup cpuset of CPUs 0..N-1, the origin
# (nginx, the tunnel sink) and the load (wrk, tunbench) on the other CPUs. At one core the
# proxy, not the load generator, is the bottleneck, so the engines separate.
#
#   bash bench/percore.sh [--cpus "1 4"] [--rounds N] [--secs S] [--proxies LIST]
#                         [--hopwarden PATH] [--variant 'NAME=PATH [VAR=VALUE...]'] [--out FILE]
#
#   --cpus LIST      the values of N (default "1 4")
#   --rounds N       rounds (default 3); every proxy once per N per round, interleaved
#   --secs S         seconds of each load (default 5)
#   --proxies LIST   comma-separated subset of: hopwarden,haproxy,ats,squid (default all)
#   --hopwarden PATH binary to measure (default $HOPWARDEN_BIN, else build/release/src/hopwarden)
#   --variant DESC   one more hopwarden, measured alongside (an A/B): its name, its binary and
#                    variables for its environment; may be given more than once
#   --out FILE       the table (markdown); default bench/results/percore-<date>-<time>.md
#
# Per proxy and N: plain req/s and p99 with 64 keep-alive connections (wrk --latency, 1 KiB
# answers); CPU seconds per 10k requests from the cgroup's CPU accounting; CONNECT + GET +
# close set-ups per second, 32 at a time (tunbench rate); for hopwarden and HAProxy, system
# calls per plain request at saturation (perf stat on the syscall tracepoints, a run of its
# own so that counting does not slow the figures above). HAProxy runs with nbthread N,
# Traffic Server with N exec threads (no automatic sizing, no affinity), Squid one worker,
# hopwarden with its own sizing from the CPUs it may use. Needs root (cgroups, perf).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH=$ROOT/bench
PY=/usr/bin/python3

CPUS_LIST="1 4"
ROUNDS=3
SECS=5
PROXIES="hopwarden,haproxy,ats,squid"
HWBIN=${HOPWARDEN_BIN:-$ROOT/build/release/src/hopwarden}
VARIANTS=()
OUT=""
usage() { awk 'NR > 1 && /^#/ {sub(/^# ?/, ""); print; next} NR > 1 {exit}' "${BASH_SOURCE[0]}"; }
while [ $# -gt 0 ]; do
  case "$1" in
    --cpus) CPUS_LIST=${2:?}; shift ;;
    --rounds) ROUNDS=${2:?}; shift ;;
    --secs) SECS=${2:?}; shift ;;
    --proxies) PROXIES=${2:?}; shift ;;
    --hopwarden) HWBIN=${2:?}; shift ;;
    --variant) VARIANTS+=("${2:?}"); shift ;;
    --out) OUT=${2:?}; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "percore.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
case "$ROUNDS$SECS" in *[!0-9]*|'') echo "percore.sh: --rounds and --secs want numbers" >&2; exit 2 ;; esac
for tool in nginx wrk gcc ss curl; do
  command -v "$tool" >/dev/null || { echo "percore.sh: $tool not found; run scripts/install-deps --bench" >&2; exit 2; }
done
[ "$(id -u)" = 0 ] || { echo "percore.sh: needs root (cgroups); skipped" >&2; exit 0; }

CORES=$(nproc)
MAXN=0
for n in $CPUS_LIST; do
  case "$n" in ''|*[!0-9]*) echo "percore.sh: --cpus wants numbers" >&2; exit 2 ;; esac
  [ "$n" -gt "$MAXN" ] && MAXN=$n
done
REST=$(( CORES - MAXN ))
if [ "$MAXN" -lt 1 ] || [ "$REST" -lt 3 ]; then
  echo "percore.sh: $CORES CPUs leave too few for the origin and the load beside $MAXN for the proxy; skipped" >&2
  exit 0
fi
# The same split for every N: CPUs 0..MAXN-1 the proxy's pool, then the origin, then the load.
NORIGIN=$(( REST * 2 / 5 )); [ "$NORIGIN" -ge 1 ] || NORIGIN=1
NLOAD=$(( REST - NORIGIN ))
ORIGIN_CPUS="$MAXN-$(( MAXN + NORIGIN - 1 ))"
LOAD_CPUS="$(( MAXN + NORIGIN ))-$(( CORES - 1 ))"
PIN_ORIGIN=(taskset -c "$ORIGIN_CPUS")
PIN_LOAD=(taskset -c "$LOAD_CPUS")
WRK_THREADS=$NLOAD

# ---------------------------------------------------------------- cgroups
# v2 where it has the cpuset controller, v1 cpuset (and cpuacct for the CPU time) otherwise.
CG_KIND=""
CG2=""
for d in /sys/fs/cgroup /sys/fs/cgroup/unified; do
  if [ -f "$d/cgroup.controllers" ] && grep -qw cpuset "$d/cgroup.controllers"; then CG2=$d; break; fi
done
v1_mount() { awk -v c="$1" '$3 == "cgroup" && ("," $4 ",") ~ ("," c ",") {print $2; exit}' /proc/mounts; }
if [ -n "$CG2" ]; then
  CG_KIND="cgroup v2 ($CG2)"
else
  CS1=$(v1_mount cpuset); CA1=$(v1_mount cpuacct)
  if [ -z "$CS1" ] || [ -z "$CA1" ]; then
    echo "percore.sh: no cgroup with a cpuset controller (v2) nor v1 cpuset and cpuacct; skipped" >&2
    exit 0
  fi
  CG_KIND="cgroup v1 (cpuset at $CS1, cpuacct at $CA1)"
fi
CGROUPS=()   # directories to remove at the end
# cg_make N: the cgroup for a proxy on CPUs 0..N-1; leaves its paths in CG_PROCS (files a
# process writes its pid to) and CG_USAGE (the CPU time file).
cg_make() {
  local n=$1 name=hwbench-$$-cpu$1
  CG_PROCS=()
  if [ -n "$CG2" ]; then
    echo "+cpuset +cpu" >"$CG2/cgroup.subtree_control" 2>/dev/null || true
    mkdir -p "$CG2/$name"
    echo "0-$(( n - 1 ))" >"$CG2/$name/cpuset.cpus"
    cat "$CG2/cpuset.mems.effective" >"$CG2/$name/cpuset.mems" 2>/dev/null || true
    CGROUPS+=("$CG2/$name")
    CG_PROCS=("$CG2/$name/cgroup.procs")
    CG_USAGE="$CG2/$name/cpu.stat"
  else
    mkdir -p "$CS1/$name" "$CA1/$name"
    echo "0-$(( n - 1 ))" >"$CS1/$name/cpuset.cpus"
    cat "$CS1/cpuset.mems" >"$CS1/$name/cpuset.mems"
    CGROUPS+=("$CS1/$name" "$CA1/$name")
    CG_PROCS=("$CS1/$name/cgroup.procs" "$CA1/$name/cgroup.procs")
    CG_USAGE="$CA1/$name/cpuacct.usage"
  fi
}
# cg_ns FILE: CPU time of the cgroup in nanoseconds.
cg_ns() {
  case "$1" in
    */cpu.stat) awk '$1 == "usage_usec" {printf "%.0f\n", $2 * 1000}' "$1" ;;
    *) cat "$1" ;;
  esac
}

# ---------------------------------------------------------------- work dir, cleanup
mkdir -p "$BENCH/work" "$BENCH/results"
{ ls -1d "$BENCH"/work/percore-* 2>/dev/null || true; } | head -n -3 | while read -r d; do rm -rf -- "$d"; done
W=$BENCH/work/percore-$(date +%Y%m%d-%H%M%S)
mkdir -p "$W/bin"
chmod 755 "$W"
RAW=$W/raw.tsv; : >"$RAW"
META=$W/meta.txt; : >"$META"
source "$BENCH/lib.sh"
cleanup() {
  local rc=$?
  [ "$FG" != 0 ] && kill -TERM "$FG" 2>/dev/null
  stop_all 50
  local d
  for d in "${CGROUPS[@]}"; do rmdir "$d" 2>/dev/null || true; done
  rm -rf "$W/www" "$W"/*/cache 2>/dev/null || true
  exit $rc
}
on_exit_cleanup
log() { printf '[percore %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
rec() { printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" >>"$RAW"; }   # proxy N metric round value

ulimit -n "$(ulimit -Hn)"
meta date "$(date -u '+%Y-%m-%d %H:%M UTC')"
meta cpu "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
meta cores "$CORES"
meta kernel "$(uname -r)"
meta cgroup "$CG_KIND"
meta cpusets "proxy 0..N-1 (a cgroup cpuset); origin $ORIGIN_CPUS; load $LOAD_CPUS (taskset)"
meta loadavg "$(cut -d' ' -f1-3 /proc/loadavg)"
meta settings "wrk -t$WRK_THREADS -c64 -d${SECS}s --latency, 1 KiB answers; set-ups tunbench rate 32 at a time, ${SECS}s; $ROUNDS rounds interleaved"

tunbench_sink 4 7200 "${PIN_ORIGIN[@]}"
ORIGIN=$(free_port)
mkdir -p "$W/nginx/www" "$W/nginx/tmp"
head -c 1024 /dev/zero | tr '\0' 'a' >"$W/nginx/www/1k"
chmod -R a+rX "$W/nginx"
nginx_origin "$W/nginx" "$ORIGIN" workers="$NORIGIN" pin="${PIN_ORIGIN[*]}" \
  http='tcp_nodelay on; keepalive_timeout 120s; default_type application/octet-stream;' ||
  { log "nginx did not start"; cat "$W/nginx/error.log" >&2; exit 1; }

# ---------------------------------------------------------------- the proxies
SEL=()
declare -A VBIN VENV
IFS=',' read -r -a _req <<<"$PROXIES"
for p in "${_req[@]}"; do
  case "$p" in
    hopwarden) if [ -x "$HWBIN" ]; then SEL+=(hopwarden); VBIN[hopwarden]=$HWBIN; VENV[hopwarden]="";
               else log "no hopwarden binary at $HWBIN; left out"; fi ;;
    haproxy) command -v haproxy >/dev/null && SEL+=(haproxy) || log "haproxy not found; left out" ;;
    ats) command -v traffic_server >/dev/null && SEL+=(ats) || log "traffic_server not found; left out" ;;
    squid) command -v squid >/dev/null && SEL+=(squid) || log "squid not found; left out" ;;
    '') ;;
    *) echo "percore.sh: unknown proxy '$p'" >&2; exit 2 ;;
  esac
done
for v in "${VARIANTS[@]}"; do
  name=${v%%=*}; rest=${v#*=}
  read -r bin envs <<<"$rest"
  case "$name" in ''|*[!a-z0-9_-]*|hopwarden|haproxy|ats|squid) echo "percore.sh: bad variant name '$name'" >&2; exit 2 ;; esac
  [ -x "$bin" ] || { echo "percore.sh: variant $name: no binary at $bin" >&2; exit 2; }
  SEL+=("$name"); VBIN[$name]=$bin; VENV[$name]=${envs:-}
done
is_hw() { [ -n "${VBIN[$1]:-}" ]; }
meta proxies "${SEL[*]}"
for p in "${SEL[@]}"; do
  case "$p" in
    haproxy) meta "version_$p" "HAProxy $(haproxy -v 2>&1 | awk 'NR == 1 {print $3}')" ;;
    ats) meta "version_$p" "Traffic Server $(traffic_server --version 2>&1 | awk '/^Traffic Server/ {print $3; exit}')" ;;
    squid) meta "version_$p" "Squid $(squid -v | head -1 | sed 's/.*Version //')" ;;
    *) meta "version_$p" "hopwarden ${VBIN[$p]#"$ROOT/"} ${VENV[$p]}" ;;
  esac
done

PROXY_PORT=0
PROXY_PID=0
# start_proxy NAME N ROUND: in the cgroup for N CPUs.
start_proxy() {
  local name=$1 n=$2 r=$3 d=$W/$1-$2-$3
  mkdir -p "$d"
  chmod 755 "$d"
  PROXY_PORT=$(free_port)
  local -a cmd
  case "$name" in
    haproxy) haproxy_conf "$d" "$PROXY_PORT" "$ORIGIN" "$n"; cmd=("${PEER_CMD[@]}") ;;
    ats) ats_conf "$d" "$PROXY_PORT" "$n"; cmd=("${PEER_CMD[@]}") ;;
    squid) squid_conf "$d" "$PROXY_PORT" 1 "hwpc$$n$n"; cmd=("${PEER_CMD[@]}") ;;
    *)
      local -a envs=()
      [ -n "${VENV[$name]}" ] && read -r -a envs <<<"${VENV[$name]}"
      cmd=(env "${envs[@]}" "${VBIN[$name]}" -mode local -local-address "http://127.0.0.1:$PROXY_PORT"
           -logfile "$d/hopwarden.log")
      ;;
  esac
  cg_make "$n"
  # Into the cgroup first, then the proxy: all its processes and threads start there.
  spawn "$d/stdout.log" bash -c 'for f in "${@:2:$1}"; do echo $$ >"$f"; done; shift $(( $1 + 1 )); exec "$@"' _ \
    "${#CG_PROCS[@]}" "${CG_PROCS[@]}" "${cmd[@]}"
  PROXY_PID=$SPAWNED
  if ! wait_listen "$PROXY_PORT" 30; then
    log "$name did not start listening"; tail -n 20 "$d"/*.log >&2 2>/dev/null || true
    stop_group "$PROXY_PID"; return 1
  fi
  relays "$PROXY_PORT" "http://127.0.0.1:$ORIGIN/1k" 150 || { log "$name does not relay"; stop_group "$PROXY_PID"; return 1; }
}

wrk_run() {   # OUT SECS [wrk args]
  local out=$1 s=$2; shift 2
  bounded "$out" "${PIN_LOAD[@]}" env BENCH_TARGET="http://127.0.0.1:$ORIGIN/1k" BENCH_HOST="127.0.0.1:$ORIGIN" \
    timeout -k 5 $((s + 20)) wrk -t"$WRK_THREADS" -c64 -d"${s}s" --timeout 5s "$@" \
    -s "$BENCH/absolute.lua" "http://127.0.0.1:$PROXY_PORT/"
}
wrk_rps() { awk '/^Requests\/sec:/ {print $2}' "$1"; }
wrk_total() { awk '/requests in/ {print $1}' "$1"; }
wrk_errors() { awk '/Socket errors/ {gsub(",",""); n+=$4+$6+$8+$10} /Non-2xx/ {n+=$5} END {print n+0}' "$1"; }
wrk_pct() {   # FILE 99% -> microseconds
  awk -v p="$2" '$1==p {v=$2; u=v; sub(/[0-9.]+/,"",u); sub(/[a-z]+$/,"",v);
    m=(u=="us")?1:(u=="ms")?1000:(u=="s")?1000000:0; if (m) printf "%.1f\n", v*m}' "$1"
}

# The process whose threads perf counts: the proxy the wrapper became.
syscall_pid() { echo "$PROXY_PID"; }

measure() {   # NAME N ROUND
  local name=$1 n=$2 r=$3 d=$W/$1-$2-$3
  wrk_run "$d/warm.txt" 1
  local t; t=$(wrk_total "$d/warm.txt")
  if [ -z "$t" ] || [ "$t" = 0 ]; then log "$name N=$n: no answer in the warm-up"; return 1; fi
  local c0 c1 f=$d/wrk.txt
  c0=$(cg_ns "$CG_USAGE")
  wrk_run "$f" "$SECS" --latency
  c1=$(cg_ns "$CG_USAGE")
  t=$(wrk_total "$f")
  rec "$name" "$n" rps "$r" "$(wrk_rps "$f")"
  rec "$name" "$n" p99_us "$r" "$(wrk_pct "$f" 99%)"
  rec "$name" "$n" errors "$r" "$(wrk_errors "$f")"
  [ "${t:-0}" -gt 0 ] && rec "$name" "$n" cpu_s_per_10k "$r" "$(awk -v a="$c0" -v b="$c1" -v t="$t" 'BEGIN {printf "%.4f\n", (b - a) / 1e9 * 10000 / t}')"
  rec "$name" "$n" threads "$r" "$(ls /proc/"$PROXY_PID"/task 2>/dev/null | wc -l)"
  local msg="$name N=$n round $r: $(wrk_rps "$f") req/s, p99 $(wrk_pct "$f" 99%) us"
  if command -v perf >/dev/null && { is_hw "$name" || [ "$name" = haproxy ]; }; then
    bounded "$d/perf.out" perf stat -x, -e 'syscalls:sys_enter_*' -p "$(syscall_pid)" -o "$d/perf.csv" -- \
      "${PIN_LOAD[@]}" env BENCH_TARGET="http://127.0.0.1:$ORIGIN/1k" BENCH_HOST="127.0.0.1:$ORIGIN" \
      timeout -k 5 $((SECS + 20)) wrk -t"$WRK_THREADS" -c64 -d3s --timeout 5s \
      -s "$BENCH/absolute.lua" "http://127.0.0.1:$PROXY_PORT/"
    t=$(wrk_total "$d/perf.out")
    if [ "${t:-0}" -gt 0 ] && [ -s "$d/perf.csv" ]; then
      awk -F, -v t="$t" -v p="$name" -v n="$n" -v r="$r" '
        $3 ~ /^syscalls:sys_enter_/ && $1 ~ /^[0-9]+$/ {
          k = substr($3, 20); c[k] += $1; all += $1 }
        END { printf "%s\t%s\tsyscalls\t%s\t%.3f\n", p, n, r, all / t
              for (k in c) if (c[k] / t >= 0.05) printf "%s\t%s\tsc_%s\t%s\t%.3f\n", p, n, k, r, c[k] / t }' \
        "$d/perf.csv" >>"$RAW"
      msg+=", $(awk -F'\t' -v p="$name" -v n="$n" -v r="$r" '$1==p && $2==n && $3=="syscalls" && $4==r {print $5}' "$RAW") calls/request"
    fi
  fi
  if [ "$name" != haproxy ]; then
    bounded "$d/rate.txt" "${PIN_LOAD[@]}" timeout -k 5 $((SECS + 30)) "$TB" rate "$PROXY_PORT" "$SINK" 32 "$SECS" 5000000
    local line; line=$(head -n1 "$d/rate.txt")
    if [ -n "$line" ]; then
      rec "$name" "$n" setups "$r" "$(echo "$line" | awk '{print $4}')"
      rec "$name" "$n" setup_fail "$r" "$(echo "$line" | awk '{print $2}')"
      msg+=", set-ups $(echo "$line" | awk '{print $4}')/s"
    fi
  fi
  log "$msg"
}

T0=$(date +%s)
log "work dir $W; $CG_KIND; origin :$ORIGIN on $ORIGIN_CPUS, load on $LOAD_CPUS; proxies: ${SEL[*]}"
for r in $(seq 1 "$ROUNDS"); do
  for n in $CPUS_LIST; do
    log "round $r of $ROUNDS, N=$n (load average $(cut -d' ' -f1 /proc/loadavg))"
    for p in "${SEL[@]}"; do
      start_proxy "$p" "$n" "$r" || { log "$p N=$n: not measured this round"; continue; }
      measure "$p" "$n" "$r" || true
      stop_group "$PROXY_PID"
    done
  done
done
meta elapsed_s "$(( $(date +%s) - T0 ))"
meta loadavg_end "$(cut -d' ' -f1-3 /proc/loadavg)"
[ -n "$OUT" ] || OUT=$BENCH/results/percore-$(date +%Y-%m-%d-%H%M).md
$PY "$BENCH/percore_report.py" "$RAW" "$META" "$OUT"
cat "$OUT"
log "table: $OUT; raw data: $RAW; took $(( $(date +%s) - T0 )) s"

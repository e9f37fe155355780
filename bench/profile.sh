#!/usr/bin/env bash
# CPU profile of hopwarden under the plain-request load of run.sh (wrk, 64
# connections, absolute-form GET of a 1 KiB file from a local nginx), under
# one bulk tunnel transfer (--tunnel), or under tunnel set-ups, 32 at a time (--setup).
#
#   bash bench/profile.sh [--tunnel|--setup] [--seconds N] [--hopwarden PATH] [--callgrind]
#
# Uses perf with the software cpu-clock event (no hardware counters needed);
# --callgrind runs the proxy under valgrind instead (much slower, instruction
# counts). Writes the report to bench/work/profile-<stamp>/ and prints its top.
# For call graphs, build with -DCMAKE_BUILD_TYPE=RelWithDebInfo.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH=$ROOT/bench
PY=/usr/bin/python3
HWBIN=${HOPWARDEN_BIN:-$ROOT/build/release/src/hopwarden}
SECS=10
MODE=plain
TOOL=perf
while [ $# -gt 0 ]; do
  case "$1" in
    --tunnel) MODE=tunnel ;;
    --setup) MODE=setup ;;
    --seconds) SECS=${2:?}; shift ;;
    --hopwarden) HWBIN=${2:?}; shift ;;
    --callgrind) TOOL=callgrind ;;
    -h|--help) awk 'NR > 1 && /^#/ {sub(/^# ?/, ""); print; next} NR > 1 {exit}' "$0"; exit 0 ;;
    *) echo "profile.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
  shift
done
case "$SECS" in ''|*[!0-9]*) echo "profile.sh: --seconds wants a number" >&2; exit 2 ;; esac
[ "$SECS" -ge 1 ] && [ "$SECS" -le 120 ] || { echo "profile.sh: --seconds must be 1..120" >&2; exit 2; }
[ -x "$HWBIN" ] || { echo "profile.sh: no binary at $HWBIN" >&2; exit 2; }

mkdir -p "$BENCH/work"
{ ls -1d "$BENCH"/work/profile-* 2>/dev/null || true; } | head -n -2 | while read -r d; do rm -rf -- "$d"; done
W=$BENCH/work/profile-$(date +%Y%m%d-%H%M%S)
mkdir -p "$W/www" "$W/tmp"
chmod 755 "$W"
source "$BENCH/lib.sh"
cleanup() {
  stop_all
  rm -f "$W"/hopwarden.log
}
on_exit_cleanup
ulimit -n "$(ulimit -Hn)"

ORIGIN=$(free_port)
head -c 1024 /dev/zero | tr '\0' 'a' >"$W/www/1k"
chmod -R a+rX "$W/www"
nginx_origin "$W" "$ORIGIN" errlog="$W/nginx-error.log"

PORT=$(free_port)
if [ "$TOOL" = callgrind ]; then
  setsid valgrind --tool=callgrind --callgrind-out-file="$W/callgrind.out" \
    "$HWBIN" -mode local -local-address "http://127.0.0.1:$PORT" -logfile "$W/hopwarden.log" \
    >/dev/null 2>"$W/valgrind.log" </dev/null &
else
  setsid "$HWBIN" -mode local -local-address "http://127.0.0.1:$PORT" -logfile "$W/hopwarden.log" \
    >/dev/null 2>"$W/stderr.log" </dev/null &
fi
HW=$!
PGIDS+=("$HW")
wait_listen "$PORT" || { echo "profile.sh: hopwarden did not listen" >&2; exit 1; }
sleep 0.5

if [ "$MODE" = plain ]; then
  LOAD=(env BENCH_TARGET="http://127.0.0.1:$ORIGIN/1k" BENCH_HOST="127.0.0.1:$ORIGIN"
        timeout -k 5 $((SECS + 20)) wrk -t8 -c64 -d"${SECS}s" -s "$BENCH/absolute.lua" "http://127.0.0.1:$PORT/")
else
  gcc -O2 -pthread -o "$W/tunbench" "$BENCH/tunbench.c"
  spawn /dev/null "$W/tunbench" sink "$W/sinkport" 4 600
  for _ in $(seq 1 50); do [ -s "$W/sinkport" ] && break; sleep 0.1; done
  if [ "$MODE" = setup ]; then
    LOAD=(timeout -k 5 $((SECS + 30)) "$W/tunbench" rate "$PORT" "$(cat "$W/sinkport")" 32 "$SECS" 5000000)
  else
    LOAD=(timeout -k 5 $((SECS + 20)) "$W/tunbench" bulk "$PORT" "$(cat "$W/sinkport")" down
          $((4 * 1024 * 1024 * 1024)) "$SECS")
  fi
fi

if [ "$TOOL" = callgrind ]; then
  "${LOAD[@]}" | tee "$W/load.txt"
  callgrind_control -d "$HW" >/dev/null 2>&1 || true
  for _ in $(seq 1 100); do ls "$W"/callgrind.out.* >/dev/null 2>&1 && break; sleep 0.1; done
  sleep 1
  f=$(ls -1 "$W"/callgrind.out.* 2>/dev/null | tail -n1)
  [ -n "$f" ] || f=$W/callgrind.out
  # head closes the pipe early; with pipefail the writer's SIGPIPE would end the script.
  { callgrind_annotate --inclusive=no "$f" 2>/dev/null || true; } | head -70 | tee "$W/report.txt"
else
  perf record -e cpu-clock -F 999 -g -p "$HW" -o "$W/perf.data" -- sleep "$SECS" >/dev/null 2>&1 &
  PERF=$!
  "${LOAD[@]}" | tee "$W/load.txt"
  wait "$PERF" || true
  # head closes the pipe early; with pipefail the writers' SIGPIPE would end the script.
  { perf report -i "$W/perf.data" --no-children --sort symbol --stdio 2>/dev/null \
    | grep -E '^ +[0-9.]+%' || true; } | head -50 | tee "$W/report.txt"
  { perf report -i "$W/perf.data" --no-children --sort dso --stdio 2>/dev/null \
    | grep -E '^ +[0-9.]+%' || true; } | head -10 >"$W/report-dso.txt"
  echo "--- by library"; cat "$W/report-dso.txt"
fi
echo "profile.sh: report in $W"

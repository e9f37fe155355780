#!/usr/bin/env bash
# System calls per plain keep-alive request: strace -c -f on hopwarden while kaload sends
# a fixed number of absolute-form GETs of 1 KiB (nginx origin on 127.0.0.1), after a
# warm-up that fills the origin pool. Prints calls per request by name.
#
#   bash bench/syscalls.sh [--conns N] [--requests N] [--console] [--hopwarden PATH]
#
# --requests is per connection (default 8 connections x 2000); --console logs to the
# console (/dev/null) instead of a file.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
HWBIN=${HOPWARDEN_BIN:-$ROOT/build/release/src/hopwarden}
CONNS=8
REQS=2000
LOGMODE=file
while [ $# -gt 0 ]; do
  case "$1" in
    --conns) CONNS=${2:?}; shift ;;
    --requests) REQS=${2:?}; shift ;;
    --console) LOGMODE=console ;;
    --hopwarden) HWBIN=${2:?}; shift ;;
    -h|--help) awk 'NR > 1 && /^#/ {sub(/^# ?/, ""); print; next} NR > 1 {exit}' "$0"; exit 0 ;;
    *) echo "syscalls.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
  shift
done
for v in "$CONNS" "$REQS"; do
  case "$v" in ''|*[!0-9]*) echo "syscalls.sh: --conns and --requests want numbers" >&2; exit 2 ;; esac
done
[ "$CONNS" -ge 1 ] && [ "$CONNS" -le 1000 ] || { echo "syscalls.sh: --conns must be 1..1000" >&2; exit 2; }
[ -x "$HWBIN" ] || { echo "syscalls.sh: no binary at $HWBIN" >&2; exit 2; }
for t in strace nginx cc; do
  command -v $t >/dev/null || { echo "syscalls.sh: needs $t (scripts/install-deps --bench)" >&2; exit 2; }
done

mkdir -p "$ROOT/bench/work"
W=$(mktemp -d "$ROOT/bench/work/syscalls-XXXXXX")
mkdir -p "$W/www" "$W/tmp"
chmod 755 "$W"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$W"
}
trap cleanup EXIT
cc -O2 -pthread -o "$W/kaload" "$ROOT/bench/kaload.c"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_listen() {
  for _ in $(seq 1 100); do
    [ -n "$(ss -Hltn "sport = :$1" 2>/dev/null)" ] && return 0
    sleep 0.1
  done
  echo "syscalls.sh: nothing listens on $1" >&2
  return 1
}

OP=$(free_port)
PP=$(free_port)
head -c 1024 /dev/zero | tr '\0' a >"$W/www/1k"
chmod -R a+rX "$W/www"
cat >"$W/nginx.conf" <<E2
worker_processes 2;
pid $W/nginx.pid;
error_log $W/nginx-error.log warn;
daemon off;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 100000000;
    client_body_temp_path $W/tmp/body;
    proxy_temp_path $W/tmp/proxy;
    fastcgi_temp_path $W/tmp/fastcgi;
    uwsgi_temp_path $W/tmp/uwsgi;
    scgi_temp_path $W/tmp/scgi;
    server { listen 127.0.0.1:$OP; root $W/www; }
}
E2
nginx -c "$W/nginx.conf" &
PIDS+=($!)
LF="$W/hopwarden.log"
[ "$LOGMODE" = console ] && LF=""
"$HWBIN" -mode local -local-address "http://127.0.0.1:$PP" -logfile "$LF" >/dev/null 2>"$W/stderr.log" </dev/null &
HW=$!
PIDS+=($HW)
wait_listen "$OP"
wait_listen "$PP"
"$W/kaload" "$PP" "$OP" "$CONNS" 200
strace -c -f -q -p "$HW" -o "$W/strace.txt" &
ST=$!
sleep 0.5
"$W/kaload" "$PP" "$OP" "$CONNS" "$REQS"
sleep 0.2
kill -INT "$ST"
wait "$ST" || true
N=$((CONNS * REQS))
echo "hopwarden $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?'), $CONNS connections x $REQS requests, log to $LOGMODE"
echo "calls per request:"
awk -v n="$N" '/^ *[0-9]/ && $NF != "total" { v = $4 / n; if (v >= 0.005) printf "  %-14s %6.2f\n", $NF, v; t += $4 }
  END { printf "  %-14s %6.2f\n", "all", t / n }' "$W/strace.txt"

# Shell helpers shared by the bench scripts; sourced, not run. Expects PY set.

PGIDS=()     # process groups started by spawn, killed whole by kill_groups
SPAWNED=0

# spawn LOG CMD...: starts CMD as its own session and process group (so the
# group can be killed whole); its pid is left in SPAWNED.
spawn() {
  local log=$1; shift
  setsid "$@" >"$log" 2>&1 </dev/null &
  SPAWNED=$!
  PGIDS+=("$SPAWNED")
}
# stop_group PID: TERM to the group, KILL after 8 s.
stop_group() {
  local g=$1
  kill -TERM -- "-$g" 2>/dev/null || true
  for _ in $(seq 1 80); do
    kill -0 -- "-$g" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "-$g" 2>/dev/null || true
  wait "$g" 2>/dev/null || true
  local keep=()
  for x in "${PGIDS[@]}"; do [ "$x" = "$g" ] || keep+=("$x"); done
  PGIDS=("${keep[@]}")
}
# kill_groups [TENTHS]: TERM to every group, KILL to what is left after 0.5 s
# (or, given TENTHS, as soon as all are gone and at the latest after TENTHS/10 s).
kill_groups() {
  local g
  for g in "${PGIDS[@]}"; do kill -TERM -- "-$g" 2>/dev/null || true; done
  if [ -n "${1:-}" ]; then
    for _ in $(seq 1 "$1"); do
      local alive=0
      for g in "${PGIDS[@]}"; do kill -0 -- "-$g" 2>/dev/null && alive=1; done
      [ $alive = 0 ] && break
      sleep 0.1
    done
  else
    sleep 0.5
  fi
  for g in "${PGIDS[@]}"; do kill -KILL -- "-$g" 2>/dev/null || true; done
}
# stop_all [TENTHS]: for a cleanup: no more traps, every group killed (as kill_groups), reaped.
stop_all() {
  trap - EXIT INT TERM
  kill_groups "$@"
  wait 2>/dev/null || true
}
# on_exit_cleanup: the function cleanup runs at exit; an interrupt exits 130 through it.
on_exit_cleanup() {
  trap cleanup EXIT
  trap 'exit 130' INT TERM
}
# meta KEY VALUE: one fact about the run into $META.
meta() { printf '%s\t%s\n' "$1" "$2" >>"$META"; }
# bounded OUT CMD...: runs a bounded load as a job and waits for it, so that an
# interrupt reaches the suite (and its cleanup) at once; output goes to OUT. FG holds
# the job's pid meanwhile, for the cleanup to end it.
FG=0
bounded() {
  local out=$1; shift
  "$@" >"$out" 2>&1 </dev/null &
  FG=$!
  wait "$FG" || true
  FG=0
}
# tunbench_sink THREADS SECONDS [PREFIX...]: builds tunbench into $W/bin (TB) and starts
# its echo sink under PREFIX (a CPU pinning); its port is left in SINK.
tunbench_sink() {
  local threads=$1 secs=$2; shift 2
  mkdir -p "$W/bin" "$W/sink"
  gcc -O2 -pthread -o "$W/bin/tunbench" "$BENCH/tunbench.c"
  TB=$W/bin/tunbench
  spawn "$W/sink/sink.log" "$@" "$TB" sink "$W/sink/port" "$threads" "$secs"
  for _ in $(seq 1 50); do [ -s "$W/sink/port" ] && break; sleep 0.1; done
  SINK=$(cat "$W/sink/port")
}
# relays PORT URL [TENTHS]: until a GET of URL through the proxy on 127.0.0.1:PORT
# answers 200 (default 10 s).
relays() {
  for _ in $(seq 1 "${3:-100}"); do
    curl -s -o /dev/null --noproxy '' -x "http://127.0.0.1:$1" "$2" -w '%{http_code}' 2>/dev/null \
      | grep -q 200 && return 0
    sleep 0.1
  done
  return 1
}
free_port() { $PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# wait_listen PORT [SECONDS]: until something listens on 127.0.0.1:PORT (default 10 s).
wait_listen() {
  for _ in $(seq 1 $(( ${2:-10} * 10 ))); do
    [ -n "$(ss -Hltn "sport = :$1" 2>/dev/null)" ] && return 0
    sleep 0.1
  done
  return 1
}

# nginx_origin DIR PORT [name=value...]: writes DIR/nginx.conf for a keep-alive static
# origin on 127.0.0.1:PORT and starts it with spawn; waits until it listens.
#   root=DIR         document root (DIR/www)       workers=N    worker_processes (auto)
#   conns=N          worker_connections (16384)    errlog=FILE  error log (DIR/error.log)
#   temp=DIR         temp paths' folder (DIR/tmp)  out=FILE     nginx's stdout (/dev/null)
#   http='...'       more http directives          server='...' more server directives
#   pin='CMD ARGS'   prefix for the command (a taskset)
nginx_origin() {
  local dir=$1 port=$2; shift 2
  local root=$dir/www workers=auto conns=16384 errlog=$dir/error.log temp=$dir/tmp out=/dev/null
  local http="" server="" pin="" kv
  for kv in "$@"; do
    case "$kv" in
      root=*) root=${kv#*=} ;; workers=*) workers=${kv#*=} ;; conns=*) conns=${kv#*=} ;;
      errlog=*) errlog=${kv#*=} ;; temp=*) temp=${kv#*=} ;; out=*) out=${kv#*=} ;;
      http=*) http=${kv#*=} ;; server=*) server=${kv#*=} ;; pin=*) pin=${kv#*=} ;;
      *) echo "nginx_origin: unknown setting '$kv'" >&2; return 2 ;;
    esac
  done
  local extra="" d nl=$'\n'
  while IFS= read -r d; do
    d=${d# }
    [ -n "$d" ] && extra+="    $d$nl"
  done <<<"${http//;/;$nl}"
  cat >"$dir/nginx.conf" <<EOF
worker_processes $workers;
pid $dir/nginx.pid;
error_log $errlog warn;
events { worker_connections $conns; }
http {
    access_log off;
${extra}    # One connection serves the whole run: the origin never ends reuse itself,
    # so the connection count measures the proxy's pooling alone.
    keepalive_requests 100000000;
    client_body_temp_path $temp/body;
    proxy_temp_path $temp/proxy;
    fastcgi_temp_path $temp/fastcgi;
    uwsgi_temp_path $temp/uwsgi;
    scgi_temp_path $temp/scgi;
    server { listen 127.0.0.1:$port; root $root; $server}
}
EOF
  local -a pfx=()
  [ -n "$pin" ] && read -r -a pfx <<<"$pin"
  spawn "$out" "${pfx[@]}" nginx -p "$dir" -e "$errlog" -c "$dir/nginx.conf" -g 'daemon off;'
  wait_listen "$port" 10
}

# Peer proxies' configurations, shared by run.sh and percore.sh. Each writes its files into
# DIR and leaves the command that starts it in PEER_CMD (an array).
PEER_CMD=()
# squid_conf DIR PORT WORKERS [NAME]: NAME (letters and digits) for its shared memory
squid_conf() {
  local d=$1 port=$2 workers=$3 name=${4:-hwbench$$}
  chmod 777 "$d"
  cat >"$d/squid.conf" <<EOF2
# Squid runs one worker unless told.
workers $workers
http_port 127.0.0.1:$port
http_access allow localhost
http_access deny all
cache deny all
cache_mem 0 MB
pinger_enable off
access_log daemon:$d/access.log squid
cache_log $d/cache.log
pid_filename $d/squid.pid
coredump_dir $d
max_filedescriptors $(ulimit -Hn)
shutdown_lifetime 1 seconds
EOF2
  # -n: own name for shared memory and IPC sockets, apart from other Squids.
  PEER_CMD=(squid -n "$name" --foreground -f "$d/squid.conf")
}
# ats_conf DIR PORT [THREADS]: a plain forward proxy; THREADS exec threads, unpinned
# (the packaged automatic sizing when not given).
ats_conf() {
  local d=$1 port=$2 threads=${3:-}
  mkdir -p "$d/etc" "$d/log" "$d/run" "$d/cache" "$d/var"
  cp -r /etc/trafficserver/. "$d/etc/"
  : >"$d/etc/storage.config"             # no storage
  : >"$d/etc/remap.config"
  cat >"$d/runroot.yaml" <<EOF2
prefix: /usr
exec_prefix: /usr
bindir: /usr/bin
sbindir: /usr/sbin
sysconfdir: $d/etc
datadir: /usr/share/trafficserver
includedir: /usr/include
libdir: /usr/lib/trafficserver
libexecdir: /usr/lib/trafficserver/modules
localstatedir: $d/var
runtimedir: $d/run
logdir: $d/log
cachedir: $d/cache
plugindir: /usr/lib/trafficserver/modules
EOF2
  local r=$d/etc/records.config k
  for k in proxy.config.http.server_ports proxy.config.url_remap.remap_required \
           proxy.config.reverse_proxy.enabled proxy.config.http.cache.http \
           proxy.config.http.connect_ports proxy.config.admin.user_id \
           proxy.config.log.logfile_dir proxy.config.exec_thread.autoconfig \
           proxy.config.exec_thread.limit proxy.config.exec_thread.affinity; do
    sed -i "/ $k /d" "$r"
  done
  # The packaged records.config, turned into a plain forward proxy.
  cat >>"$r" <<EOF2
CONFIG proxy.config.http.server_ports STRING $port:ip-in=127.0.0.1
CONFIG proxy.config.url_remap.remap_required INT 0
CONFIG proxy.config.reverse_proxy.enabled INT 0
CONFIG proxy.config.http.cache.http INT 0
CONFIG proxy.config.http.connect_ports STRING 1-65535
CONFIG proxy.config.admin.user_id STRING #-1
CONFIG proxy.config.log.logfile_dir STRING $d/log
EOF2
  if [ -n "$threads" ]; then
    cat >>"$r" <<EOF2
CONFIG proxy.config.exec_thread.autoconfig INT 0
CONFIG proxy.config.exec_thread.limit INT $threads
CONFIG proxy.config.exec_thread.affinity INT 0
EOF2
  fi
  PEER_CMD=(traffic_server --run-root="$d/runroot.yaml")
}
# haproxy_conf DIR PORT ORIGINPORT THREADS [LOG]: a plain relay to the one origin: it speaks
# no CONNECT and picks no destination per request, so it is an upper bound for plain
# relaying, not a forward proxy. LOG=1: every request logged to stdout (httplog).
haproxy_conf() {
  local d=$1 port=$2 origin=$3 threads=$4 logs=${5:-0} glog="" dlog=""
  if [ "$logs" = 1 ]; then
    glog="    log stdout format raw local0"
    dlog=$'    log global\n    option httplog'
  fi
  cat >"$d/haproxy.cfg" <<EOF2
global
    nbthread $threads
    maxconn $(( $(ulimit -n) / 2 - 100 ))
$glog
defaults
    mode http
$dlog
    timeout connect 5s
    timeout client 120s
    timeout server 120s
    option http-keep-alive
    http-reuse always
frontend bench
    bind 127.0.0.1:$port
    default_backend origin
backend origin
    server o1 127.0.0.1:$origin
EOF2
  PEER_CMD=(haproxy -db -f "$d/haproxy.cfg")
}

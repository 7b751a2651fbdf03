#!/usr/bin/env bash
# trov's request path against a plain web server, side by side in one run: nginx (2 workers,
# buffered access log) serves trov's own reply bytes of "/api/version" and of the token-checked
# bench route, trov serves them through its whole request path (route table, skeleton, guard,
# log records, envelope). wrk loads each in turn, A B A B, three rounds per load; the median of
# the rounds' ratios is printed with both servers' requests/s and p99 latency. Then 10,000 idle
# keep-alive connections: trov's RSS and threads, and a new client's latency against idle.
#
#   scripts/build default && bench/http/run.sh        # DURATION=10 ROUNDS=3 IDLE=10000
# Needs nginx (scripts/deps), wrk, python3 and the private MariaDB (scripts/services start).
set -euo pipefail
cd "$(dirname "$0")/../.."
server=${BUILD_DIR:-build}/bench/http/bench_http_server
duration=${DURATION:-5}
rounds=${ROUNDS:-3}
idle=${IDLE:-10000}
for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is not installed (scripts/deps)" >&2; exit 1; }
done
[[ -x $server ]] || { echo "run.sh: $server is missing; build the default preset first" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export TZ=${TZ:-Asia/Shanghai} TROV_ROOT=${TROV_ROOT:-$PWD}
"$server" "$work/logs" --token >"$work/trov.out" 2>"$work/trov.err" &
trov_pid=$!
pids+=("$trov_pid")
for _ in $(seq 300); do
  [[ $(wc -l <"$work/trov.out") -ge 2 ]] && break
  kill -0 "$trov_pid" 2>/dev/null || { cat "$work/trov.err" >&2; exit 1; }
  sleep 0.1
done
trov_port=$(sed -n 1p "$work/trov.out")
token=$(sed -n 2p "$work/trov.out")
[[ -n $token ]] || { echo "run.sh: the server did not start" >&2; cat "$work/trov.err" >&2; exit 1; }

# nginx serves the very bytes and headers trov answers.
mkdir -p "$work/nginx"
chmod 755 "$work" "$work/nginx"  # nginx's workers run as another user
curl -s "http://127.0.0.1:$trov_port/api/version" >"$work/nginx/version.json"
curl -s "http://127.0.0.1:$trov_port/bench/token?t=$token" >"$work/nginx/token.json"
# A port free now (the one after trov's may be some connection's ephemeral port).
nginx_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 20000; }
http {
  access_log $work/nginx/access.log combined buffer=64k flush=1s;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000000;
  server {
    listen 127.0.0.1:$nginx_port;
    add_header Access-Control-Allow-Origin "*";
    add_header Access-Control-Allow-Methods "DELETE, POST, GET, OPTIONS";
    add_header Access-Control-Allow-Headers "Content-Type, Access-Control-Allow-Headers, Authorization, X-Requested-With";
    location = /api/version { default_type "application/json; charset=utf-8"; alias $work/nginx/version.json; }
    location = /bench/token { default_type "application/json; charset=utf-8"; alias $work/nginx/token.json; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" 2>"$work/nginx/stderr" &
pids+=($!)
for _ in $(seq 300); do
  curl -sf "http://127.0.0.1:$nginx_port/api/version" >/dev/null && break
  sleep 0.1
done
if ! curl -sf "http://127.0.0.1:$nginx_port/api/version" >/dev/null; then
  echo "run.sh: nginx does not answer on port $nginx_port" >&2
  tail -n 5 "$work/nginx/stderr" "$work/nginx/error.log" >&2 2>/dev/null || true
  exit 1
fi

# One wrk run: "requests/s p99-ms".
load() {
  local url=$1 connections=$2
  local threads=$((connections < 2 ? 1 : 2))
  wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "$url" |
    awk '/^Requests\/sec:/ {rps=$2} /^ +99%/ {v=$2; if (v ~ /us$/) ms=v/1000; else if (v ~ /ms$/) ms=v+0; else ms=v*1000} END {printf "%.0f %.3f\n", rps, ms}'
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

compare() {
  local name=$1 path=$2 connections=$3
  local ratios=() lat=() nginx_rps=() trov_rps=() nginx_p99=() trov_p99=()
  for _ in $(seq "$rounds"); do
    read -r a_rps a_p99 < <(load "http://127.0.0.1:$nginx_port$path" "$connections")
    read -r b_rps b_p99 < <(load "http://127.0.0.1:$trov_port$path" "$connections")
    nginx_rps+=("$a_rps"); trov_rps+=("$b_rps"); nginx_p99+=("$a_p99"); trov_p99+=("$b_p99")
    ratios+=("$(awk -v a="$a_rps" -v b="$b_rps" 'BEGIN {printf "%.3f", b / a}')")
    lat+=("$(awk -v a="$a_p99" -v b="$b_p99" 'BEGIN {printf "%.2f", (a > 0 ? b / a : 0)}')")
  done
  printf '%-22s %4d  nginx %8.0f req/s p99 %7.3f ms | trov %8.0f req/s p99 %7.3f ms | ratio %s (rounds %s) | p99 ratio %s\n' \
    "$name" "$connections" \
    "$(printf '%s\n' "${nginx_rps[@]}" | median)" "$(printf '%s\n' "${nginx_p99[@]}" | median)" \
    "$(printf '%s\n' "${trov_rps[@]}" | median)" "$(printf '%s\n' "${trov_p99[@]}" | median)" \
    "$(printf '%s\n' "${ratios[@]}" | median)" "${ratios[*]}" "$(printf '%s\n' "${lat[@]}" | median)"
}

echo "wrk ${duration}s per run, $rounds rounds A (nginx) B (trov); ratio = trov / nginx requests/s, median"
for connections in 1 64 256; do compare "GET /api/version" /api/version "$connections"; done
compare "GET /bench/token (T)" "/bench/token?t=$token" 64

# Idle keep-alive connections: what they cost trov, and a new client's latency meanwhile, in
# rounds of idle, held, released; the medians are printed with the state while held.
status() { awk '/^(VmRSS|Threads):/ {printf "%s %s %s  ", $1, $2, $3}' "/proc/$trov_pid/status"; }
echo "idle: before  $(status)"
idle_rps=() idle_p99=() held_rps=() held_p99=()
for _ in $(seq "$rounds"); do
  read -r rps p99 < <(load "http://127.0.0.1:$trov_port/api/version" 1)
  idle_rps+=("$rps"); idle_p99+=("$p99")
  coproc IDLE { python3 bench/http/idle.py 127.0.0.1 "$trov_port" "$idle" /api/version; }
  pids+=("$IDLE_PID")
  read -r ready _ <&"${IDLE[0]}"
  sleep 3  # past the server's 2 s idle linger: the held connections have given up their threads
  read -r rps p99 < <(load "http://127.0.0.1:$trov_port/api/version" 1)
  held_rps+=("$rps"); held_p99+=("$p99")
  held_status=$(status)
  kill "$IDLE_PID" 2>/dev/null || true
  wait "$IDLE_PID" 2>/dev/null || true
  sleep 3  # the released connections closed
done
printf 'idle: %d held  %s| 1 client: %.0f req/s p99 %.3f ms (rounds %s) against %.0f req/s p99 %.3f ms (rounds %s) idle\n' \
  "$idle" "$held_status" \
  "$(printf '%s\n' "${held_rps[@]}" | median)" "$(printf '%s\n' "${held_p99[@]}" | median)" "${held_p99[*]}" \
  "$(printf '%s\n' "${idle_rps[@]}" | median)" "$(printf '%s\n' "${idle_p99[@]}" | median)" "${idle_p99[*]}"

#!/usr/bin/env bash
# Heap allocations per request on the request path: the bench server runs under heaptrack once
# idle and once per route under wrk (4 connections, keep-alive); each route's count less the idle
# run's, divided by its requests, is printed. Allocations by the log writer thread count too.
#
#   scripts/build default && bench/http/allocs.sh        # DURATION=4
# Needs heaptrack, wrk and the private MariaDB (scripts/services start).
set -euo pipefail
cd "$(dirname "$0")/../.."
server=${BUILD_DIR:-build}/bench/http/bench_http_server
duration=${DURATION:-4}
for tool in heaptrack heaptrack_print wrk curl; do
  command -v "$tool" >/dev/null || { echo "allocs.sh: $tool is not installed" >&2; exit 1; }
done
[[ -x $server ]] || { echo "allocs.sh: $server is missing; build the default preset first" >&2; exit 1; }
export TZ=${TZ:-Asia/Shanghai} TROV_ROOT=${TROV_ROOT:-$PWD}
work=$(mktemp -d)
trap '[[ -n ${KEEP:-} ]] || rm -rf "$work"' EXIT

# One run: "requests allocations" for `path` ("" for none) after start-up and one warming request.
measure() {
  local path=$1 run=$work/run$RANDOM
  mkdir -p "$run"
  heaptrack -o "$run/trace" "$server" "$run/logs" --token >"$run/out" 2>"$run/err" &
  local tracer=$!
  # heaptrack writes its own lines first; the server prints its port, then the token.
  local port="" token="" requests=0
  for _ in $(seq 600); do
    port=$(grep -E '^[0-9]+$' "$run/out" | head -1 || true)
    [[ -n $port ]] && token=$(grep -A1 -xE "$port" "$run/out" | sed -n 2p)
    [[ -n $token ]] && break
    sleep 0.1
  done
  [[ -n $token ]] || { echo "allocs.sh: the server did not start" >&2; cat "$run/err" >&2; exit 1; }
  curl -s "http://127.0.0.1:$port/api/version" >/dev/null
  if [[ -n $path ]]; then
    requests=$(wrk -t1 -c4 -d"${duration}s" "http://127.0.0.1:$port${path//TOKEN/$token}" | awk '/requests in/ {print $1}')
  fi
  # heaptrack runs the server beside the processes that write the trace: stopping the server
  # cleanly (and only it) ends the trace.
  local child
  for child in $(pgrep -P "$tracer"); do
    [[ $(readlink "/proc/$child/exe") == "$(realpath "$server")" ]] && kill -TERM "$child"
  done
  wait "$tracer" 2>/dev/null || true
  local trace
  trace=$(ls "$run"/trace.* | head -1)
  echo "$requests $(heaptrack_print -f "$trace" 2>/dev/null | grep 'calls to allocation functions' | grep -oE '[0-9]+' | head -1)"
}

read -r _ idle < <(measure "")
echo "idle run: $idle allocations"
for path in /api/version "/bench/token?t=TOKEN"; do
  read -r requests total < <(measure "$path")
  awk -v p="${path%%\?*}" -v r="$requests" -v t="$total" -v i="$idle" \
    'BEGIN {printf "%-14s %8d requests %10d allocations  %.1f per request\n", p, r, t - i, (t - i) / r}'
done

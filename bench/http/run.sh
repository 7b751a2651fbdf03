#!/usr/bin/env bash
# Load test of "/api/version" through the whole request path (route table, skeleton, guard with
# its log lines, envelope): wrk on loopback at 1, 8 and 64 connections, requests per second each.
#
#   scripts/build default && bench/http/run.sh          # DURATION=10 for longer runs
set -euo pipefail
cd "$(dirname "$0")/../.."
server=${BUILD_DIR:-build}/bench/http/bench_http_server
duration=${DURATION:-5}
if [[ ! -x $server ]]; then
  echo "run.sh: $server is missing; build the default preset first" >&2
  exit 1
fi
command -v wrk >/dev/null || { echo "run.sh: wrk is not installed" >&2; exit 1; }

work=$(mktemp -d)
"$server" "$work/logs" >"$work/port" 2>"$work/stderr" &
pid=$!
cleanup() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for _ in $(seq 100); do
  [[ -s $work/port ]] && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/stderr" >&2; exit 1; }
  sleep 0.1
done
port=$(head -n1 "$work/port")
[[ -n $port ]] || { echo "run.sh: the server did not start" >&2; exit 1; }
url="http://127.0.0.1:$port/api/version"

echo "GET /api/version, ${duration}s per run"
for connections in 1 8 64; do
  threads=$((connections < 4 ? connections : 4))
  rps=$(wrk -t"$threads" -c"$connections" -d"${duration}s" "$url" | awk '/^Requests\/sec:/ {print $2}')
  printf '%3d connections: %s requests/s\n' "$connections" "$rps"
done

#!/usr/bin/env bash
# "/api/b2s" over 100,000 type-B networks against "/api/version", both at 64 connections in one
# run, A B A B, ROUNDS rounds; prints each rate and the median ratio (the aim: at least 0.5).
# Needs the private MariaDB (scripts/services start) and wrk.
#
#   scripts/build default && bench/netviews/run.sh        # DURATION=10 ROUNDS=3
set -euo pipefail
cd "$(dirname "$0")/../.."
server=${BUILD_DIR:-build}/bench/netviews/bench_netviews_server
duration=${DURATION:-5}
rounds=${ROUNDS:-3}
command -v wrk >/dev/null || { echo "run.sh: wrk is not installed" >&2; exit 1; }
[[ -x $server ]] || { echo "run.sh: $server is missing; build the default preset first" >&2; exit 1; }
export TZ=${TZ:-Asia/Shanghai}
cores=$(nproc)

work=$(mktemp -d)
"$server" "$work/logs" >"$work/out" 2>"$work/stderr" &
pid=$!
cleanup() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 600); do
  [[ -s $work/out ]] && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/stderr" >&2; exit 1; }
  sleep 0.1
done
port=$(sed -n 1p "$work/out")
[[ -n $port ]] || { echo "run.sh: the server did not start" >&2; exit 1; }
base="http://127.0.0.1:$port"

rate() {
  local threads=$((64 < cores ? 64 : cores))
  wrk -t"$threads" -c64 -d"${duration}s" "$@" | awk '/^Requests\/sec:/ {print $2}'
}
ratios=()
for round in $(seq "$rounds"); do
  version=$(rate "$base/api/version")
  b2s=$(rate -s bench/netviews/b2s.lua "$base/api/b2s")
  ratio=$(python3 -c "print(round($b2s / $version, 3))")
  ratios+=("$ratio")
  printf 'round %d: GET /api/version %s requests/s, GET /api/b2s %s requests/s, ratio %s\n' "$round" "$version" "$b2s" "$ratio"
done
printf 'median ratio /api/b2s to /api/version: %s (aim >= 0.5)\n' \
  "$(python3 -c "import statistics,sys; print(statistics.median(map(float, sys.argv[1:])))" "${ratios[@]}")"

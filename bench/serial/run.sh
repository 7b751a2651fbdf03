#!/usr/bin/env bash
# The serial list of a 10,000-unit plan ("/api/mfg/serial", written line by line through the
# whole request path with its token check) against "/dl/" serving a file of the same bytes, in
# one run: wrk loads each in turn, A B A B, three rounds; prints the median ratio of requests/s
# (serial list / download; the aim is at least 0.5).
#
#   scripts/build default && bench/serial/run.sh        # DURATION=5 ROUNDS=3 CONNECTIONS=8
# Needs wrk and the private MariaDB.
set -euo pipefail
cd "$(dirname "$0")/../.."
server=${BUILD_DIR:-build}/bench/serial/bench_serial_server
duration=${DURATION:-5}
rounds=${ROUNDS:-3}
connections=${CONNECTIONS:-8}
command -v wrk >/dev/null || { echo "run.sh: wrk is not installed" >&2; exit 1; }
[[ -x $server ]] || { echo "run.sh: $server is missing; build the default preset first" >&2; exit 1; }

work=$(mktemp -d)
mkdir -p "$work/logs" "$work/store"
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export TZ=${TZ:-Asia/Shanghai} TROV_ROOT=${TROV_ROOT:-$PWD}
"$server" "$work/logs" "$work/store" >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 300); do
  [[ $(wc -l <"$work/out") -ge 3 ]] && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/err" >&2; exit 1; }
  sleep 0.1
done
port=$(sed -n 1p "$work/out")
token=$(sed -n 2p "$work/out")
plan=$(sed -n 3p "$work/out")
serial="http://127.0.0.1:$port/api/mfg/serial?id=$plan&t=$token"
download="http://127.0.0.1:$port/dl/list.csv"
cmp <(curl -s "$serial") <(curl -s "$download") || { echo "run.sh: the two bodies differ" >&2; exit 1; }

load() {
  wrk -t2 -c"$connections" -d"${duration}s" "$1" | awk '/^Requests\/sec:/ {printf "%.0f\n", $2}'
}
ratios=()
for _ in $(seq "$rounds"); do
  a=$(load "$download")
  b=$(load "$serial")
  ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.3f", b / a}')")
  echo "round: /dl/ $a req/s, /api/mfg/serial $b req/s"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
echo "serial list / download of $(stat -c %s "$work/store/list.csv") bytes, $connections connections: ratio $median (rounds ${ratios[*]})"

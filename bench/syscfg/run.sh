#!/usr/bin/env bash
# The feed's long polls under load, in one run:
# - 10,000 registered schedulers, every poll checked against the fake scheduler's "/api/auth";
# - wrk holds 10,000 connections that re-poll "net_auth" (wait 50 s), each under its own ident;
# - with all of them waiting: the server's VmRSS (aim < 512 MiB) and Threads (aim < 100 plus
#   the busy requests) from /proc, and the p99 latency of GET /api/version against its idle
#   p99 in the same run (aim: within 2x);
# - then bench_syscfg: a net_auth resync (mark 0) over 100,000 accounts with 3 grants each
#   against its two bare SQL reads through rowkit (aim: within 2x).
# Needs the private MariaDB (scripts/services start) and wrk.
#
#   scripts/build default && bench/syscfg/run.sh        # POLLS=2000 for a smaller run
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
server=$build/bench/syscfg/bench_syscfg_server
resync=$build/bench/syscfg/bench_syscfg
fake=$build/tests/fake_scheduler
polls=${POLLS:-10000}
for binary in "$server" "$resync" "$fake"; do
  [[ -x $binary ]] || { echo "run.sh: $binary is missing; build the default preset first" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "run.sh: wrk is not installed" >&2; exit 1; }
export TZ=${TZ:-Asia/Shanghai}
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
started() {  # file, lines
  for _ in $(seq 600); do
    [[ -s $1 ]] && return 0
    sleep 0.1
  done
  echo "run.sh: $1 stayed empty" >&2
  exit 1
}

"$fake" -host 127.0.0.1 -accept bench >"$work/fake" 2>"$work/fake.err" &
pids+=($!)
started "$work/fake"
fakePort=$(sed -n 's/^port=\([0-9]*\).*/\1/p' "$work/fake")
"$server" "$work/logs" "$fakePort" "$polls" >"$work/out" 2>"$work/stderr" &
serverPid=$!
pids+=($serverPid)
started "$work/out"
base="http://127.0.0.1:$(sed -n 1p "$work/out")"

p99() {  # wrk --latency output on stdin: the 99% line in milliseconds
  awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } print v }'
}
idle=$(wrk -t2 -c16 -d5s --latency "$base/api/version" | p99)

THREADS=8 SCHEDULERS=$polls wrk -t8 -c"$polls" -d90s --timeout 60s -s bench/syscfg/syscfg.lua "$base" >"$work/polls" 2>&1 &
pids+=($!)
# Wait until every poll's connection is open, then a little longer for the last ones to park.
port=${base##*:}
for _ in $(seq 120); do
  sleep 1
  sockets=$( (ss -Htn state established 2>/dev/null || true) | awk -v p=":$port" '$3 ~ p"$"' | wc -l)
  [[ $sockets -ge $polls ]] && break
done
# Requests still asking the fake scheduler are busy, each on a thread of its own; wait until the
# thread count has stayed the same for 5 s below 100 (on a slow machine the checks of 10,000 polls
# take a while, and a count that merely stopped falling for a second is not yet settled).
threads=$(awk '/^Threads:/ {print $2}' /proc/"$serverPid"/status)
steady=0
for _ in $(seq 120); do
  sleep 1
  now=$(awk '/^Threads:/ {print $2}' /proc/"$serverPid"/status)
  if [[ $now -eq $threads && $now -lt 100 ]]; then steady=$((steady + 1)); else steady=0; fi
  [[ $steady -ge 5 ]] && break
  threads=$now
done
rss=$(awk '/^VmRSS:/ {print $2}' /proc/"$serverPid"/status)
threads=$(awk '/^Threads:/ {print $2}' /proc/"$serverPid"/status)
loaded=$(wrk -t2 -c16 -d5s --latency "$base/api/version" | p99)
printf 'waiting polls: %d sockets open; VmRSS %.1f MiB (aim < 512); Threads %d (aim < 100 + busy requests)\n' \
  "$sockets" "$(python3 -c "print($rss / 1024)")" "$threads"
printf 'GET /api/version p99: idle %.3f ms, with the polls waiting %.3f ms; ratio %.2f (aim <= 2)\n' \
  "$idle" "$loaded" "$(python3 -c "print($loaded / max($idle, 0.001))")"

read -r feed bare < <("$resync" --benchmark_min_time=1 --benchmark_format=json 2>/dev/null |
  python3 -c 'import json,sys; b={x["name"].split("/")[0]: x["real_time"] for x in json.load(sys.stdin)["benchmarks"]}; print(b["BM_NetAuthResync"], b["BM_BareReads"])')
printf 'net_auth resync over 100,000 accounts: %.1f ms; its two bare reads: %.1f ms; ratio %.2f (aim <= 2)\n' \
  "$feed" "$bare" "$(python3 -c "print($feed / $bare)")"

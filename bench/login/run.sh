#!/usr/bin/env bash
# The login path measured against its floor, in one run:
# - floor: bcryptVerify at cost 10 on one thread (bench_login), checks/s;
# - wrk POST /api/login (password logins of 64 accounts) at 2 × cores connections, logins/s,
#   reported as a ratio to cores × floor (the aim: at least 0.9);
# - wrk /api/auth with a cached session against wrk /api/version, both at 64 connections,
#   reported as a ratio (the aim: at least 0.7).
# Needs the private MariaDB (scripts/services start) and wrk.
#
#   scripts/build default && bench/login/run.sh          # DURATION=10 for longer runs
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
server=$build/bench/login/bench_login_server
floor=$build/bench/login/bench_login
duration=${DURATION:-5}
accounts=64
for binary in "$server" "$floor"; do
  [[ -x $binary ]] || { echo "run.sh: $binary is missing; build the default preset first" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "run.sh: wrk is not installed" >&2; exit 1; }
export TZ=${TZ:-Asia/Shanghai}
cores=$(nproc)

# Both floors: one thread, and one thread per core at once (what the machine gives bcrypt now;
# far below cores × one thread on a machine that is busy with other work).
read -r floorRate allCores < <("$floor" --benchmark_min_time=2 --benchmark_format=json 2>/dev/null |
  python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"]; print(b[0]["items_per_second"], b[1]["items_per_second"])')
printf 'floor: bcryptVerify on one thread: %.1f checks/s; on %d threads at once: %.1f checks/s\n' \
  "$floorRate" "$cores" "$allCores"

work=$(mktemp -d)
"$server" "$work/logs" "$accounts" >"$work/out" 2>"$work/stderr" &
pid=$!
cleanup() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 300); do
  [[ $(wc -l <"$work/out") -ge 2 ]] && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/stderr" >&2; exit 1; }
  sleep 0.1
done
port=$(sed -n 1p "$work/out")
token=$(sed -n 2p "$work/out")
[[ -n $token ]] || { echo "run.sh: the server did not start" >&2; exit 1; }
base="http://127.0.0.1:$port"

rate() {  # connections, then wrk's remaining arguments
  local connections=$1
  shift
  local threads=$((connections < cores ? connections : cores))
  wrk -t"$threads" -c"$connections" -d"${duration}s" "$@" | awk '/^Requests\/sec:/ {print $2}'
}

connections=$((2 * cores))
logins=$(ACCOUNTS=$accounts rate "$connections" -s bench/login/login.lua "$base/api/login")
printf 'POST /api/login, %d connections: %s logins/s; ratio to %d × floor: %.2f (aim >= 0.9);' \
  "$connections" "$logins" "$cores" "$(python3 -c "print($logins / ($cores * $floorRate))")"
printf ' to bcrypt on every core: %.2f\n' "$(python3 -c "print($logins / $allCores)")"

version=$(rate 64 "$base/api/version")
auth=$(rate 64 "$base/api/auth?t=$token")
printf 'GET /api/version, 64 connections: %s requests/s\n' "$version"
printf 'GET /api/auth (cached session), 64 connections: %s requests/s; ratio: %.2f (aim >= 0.7)\n' \
  "$auth" "$(python3 -c "print($auth / $version)")"

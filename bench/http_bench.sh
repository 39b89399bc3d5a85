#!/usr/bin/env bash
# wrk against the agent's HTTP application and a bare cpp-httplib server (with and without
# TCP_NODELAY) answering the same JSON: GET /health (no checks) and a token-checked GET under
# /api, at 8 and at 64 connections, 10 s each, all in one run.
set -euo pipefail
build="${RK_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}"
servers="$build/bench/http_servers"
data=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$data"' EXIT
RK_DATA_DIR="$data" RK_WATCHDOG=0 RK_LOW_PRIORITY=0 RK_PORT=48810 "$servers" agent 48810 >"$data/token" 2>/dev/null &
"$servers" bare 48811 2>/dev/null &
"$servers" bare-nodelay 48812 2>/dev/null &
for _ in $(seq 100); do [ -s "$data/token" ] && break; sleep 0.1; done
token=$(head -n1 "$data/token")
run() {
  local name=$1 conns=$2 url=$3; shift 3
  local out
  out=$(wrk -t2 -c"$conns" -d10s --latency "$@" "$url")
  printf '%-30s %3s conns %10s req/s   p99 %8s   errors %s\n' "$name" "$conns" \
    "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" "$(awk '$1 == "99%" {print $2}' <<<"$out")" \
    "$(awk '/Socket errors|Non-2xx/ {printf "%s ", $0}' <<<"$out")"
}
for conns in 8 64; do
  run "agent GET /health" "$conns" http://127.0.0.1:48810/health
  run "bare+nodelay GET /health" "$conns" http://127.0.0.1:48812/health
  run "bare GET /health" "$conns" http://127.0.0.1:48811/health
  run "agent GET /api/bench (token)" "$conns" http://127.0.0.1:48810/api/bench -H "X-RK-Token: $token"
  run "bare+nodelay GET /api/bench" "$conns" http://127.0.0.1:48812/api/bench
  run "bare GET /api/bench" "$conns" http://127.0.0.1:48811/api/bench
done

#!/usr/bin/env bash
# Time from starting `reelkit-agent serve` to agent.json being written, against the same
# program's `--help` in the same rounds (its process start and library loading alone).
# Each round times --help, serve on an empty data folder (the index is created), and serve
# again on that folder (the index exists), then once more with the vector files a previous run
# of a large index leaves (RK_BENCH_VECTOR_MB in all, default 1500, in three files made with
# fallocate). Prints every round and the medians in ms.
# Usage: bench/serve_start.sh [rounds] [program]   (default 10 rounds, build/bin/reelkit-agent)
set -euo pipefail
build="${RK_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}"
rounds="${1:-10}"
agent="${2:-$build/bin/reelkit-agent}"
port="${RK_BENCH_PORT:-48820}"
vector_mb="${RK_BENCH_VECTOR_MB:-1500}"

now() { date +%s%N; }

# Starts serve on $1, waits for agent.json, stops the agent and waits for it to end (killed
# after 20 s, so a stuck agent never outlives the run). Prints the milliseconds.
serve_once() {
  local data="$1" start end pid
  rm -f "$data/agent.json"
  start=$(now)
  RK_DATA_DIR="$data" RK_PORT="$port" RK_WATCHDOG=0 "$agent" serve 2>/dev/null &
  pid=$!
  until [ -f "$data/agent.json" ]; do
    if ! kill -0 "$pid" 2>/dev/null; then echo "serve ended without writing agent.json" >&2; exit 1; fi
    sleep 0.001
  done
  end=$(now)
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo $(( (end - start) / 1000000 ))
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

# The matrix files a previous run left (the cache folder is under the data folder here).
plant_vectors() {
  local store="$1/cache/vectors"
  mkdir -p "$store"
  for name in shots-0123456789ab.f32 frames-0123456789ab.f32 lines-0123456789ab.f32; do
    fallocate -l "$((vector_mb / 3))M" "$store/$name"
  done
}

help=() fresh=() again=() vectors=()
for i in $(seq "$rounds"); do
  start=$(now)
  "$agent" --help >/dev/null
  help+=($(( ($(now) - start) / 1000000 )))
  data=$(mktemp -d)
  fresh+=($(serve_once "$data"))
  again+=($(serve_once "$data"))
  plant_vectors "$data"
  vectors+=($(serve_once "$data"))
  left=$(find "$data/cache/vectors" -name '*-0123456789ab.f32' | wc -l)
  rm -rf "$data"
  echo "round $i: --help ${help[-1]} ms, serve (new index) ${fresh[-1]} ms, serve (existing index) ${again[-1]} ms, serve (existing index, ${vector_mb} MB of old vector files) ${vectors[-1]} ms ($left of 3 left after the stop)"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "median (ms): --help $(printf '%s\n' "${help[@]}" | median), serve new index $(printf '%s\n' "${fresh[@]}" | median), serve existing index $(printf '%s\n' "${again[@]}" | median), with old vector files $(printf '%s\n' "${vectors[@]}" | median)"

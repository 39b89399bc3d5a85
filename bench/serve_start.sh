#!/usr/bin/env bash
# Time from starting `reelkit-agent serve` to agent.json being written, against the same
# program's `--help` in the same rounds (its process start and library loading alone).
# Each round times --help, serve on an empty data folder (the index is created), and serve
# again on that folder (the index exists), then once more with the vector files a previous run
# of a large index leaves (RK_BENCH_VECTOR_MB in all, default 1500, in three files made with
# fallocate), and on an index of many files (RK_BENCH_FILES, default 100000, with two lines
# each; made once by bench_make_index in build/bench-data/serve-start and copied into each
# round's folder). Prints every round and the medians in ms.
# Usage: bench/serve_start.sh [rounds] [program]   (default 10 rounds, build/bin/reelkit-agent)
set -euo pipefail
rounds="${1:-10}"
default_port=48820
source "$(dirname "$0")/support/serve.sh" "$@"
vector_mb="${RK_BENCH_VECTOR_MB:-1500}"
files="${RK_BENCH_FILES:-100000}"
many="$build/bench-data/serve-start/files-$files.db"
if [ ! -f "$many" ]; then
  mkdir -p "$(dirname "$many")"
  "$build/bench/bench_make_index" "$many.tmp" --files "$files" --lines "$((files * 2))" >&2
  mv "$many.tmp" "$many"
fi

# Starts serve on $1, waits for agent.json, stops the agent and waits for it to end. Prints the
# milliseconds to agent.json.
serve_once() {
  local data="$1" start end
  rm -f "$data/agent.json"
  start=$(now)
  start_serve "$data"
  wait_agent_json "$data" 0.001
  end=$(now)
  stop_serve
  echo $(( (end - start) / 1000000 ))
}

# The matrix files a previous run left (the cache folder is under the data folder here).
plant_vectors() {
  local store="$1/cache/vectors"
  mkdir -p "$store"
  for name in shots-0123456789ab.f32 frames-0123456789ab.f32 lines-0123456789ab.f32; do
    fallocate -l "$((vector_mb / 3))M" "$store/$name"
  done
}

help=() fresh=() again=() vectors=() many_files=()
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
  data=$(mktemp -d)
  cp "$many" "$data/index.db"
  serve_once "$data" >/dev/null  # the first start makes its lookup indexes
  many_files+=($(serve_once "$data"))
  rm -rf "$data"
  echo "round $i: --help ${help[-1]} ms, serve (new index) ${fresh[-1]} ms, serve (existing index) ${again[-1]} ms, serve (existing index, ${vector_mb} MB of old vector files) ${vectors[-1]} ms ($left of 3 left after the stop), serve ($files files) ${many_files[-1]} ms"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "median (ms): --help $(printf '%s\n' "${help[@]}" | median), serve new index $(printf '%s\n' "${fresh[@]}" | median), serve existing index $(printf '%s\n' "${again[@]}" | median), with old vector files $(printf '%s\n' "${vectors[@]}" | median), $files files $(printf '%s\n' "${many_files[@]}" | median)"

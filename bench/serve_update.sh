#!/usr/bin/env bash
# The first start of a new version on an index of the previous one: from starting
# `reelkit-agent serve` to its first answer on /health (any answer), to agent.json, and to
# /health saying "ok" (the backup and the schema steps done), on a copy of an index made at the
# previous schema version (RK_BENCH_LINES lines, default 1000000, and RK_BENCH_SHOTS shots,
# default 100000, over 1,000 files, as bench_make_index makes it; made once in
# build/bench-data/serve-update). Each round copies the index afresh, so every start updates it;
# the copy is read once beforehand so that it is in the page cache for every build alike.
# Prints every round and the medians in ms.
# Usage: bench/serve_update.sh [rounds] [program]   (default 5 rounds, build/bin/reelkit-agent)
set -euo pipefail
rounds="${1:-5}"
default_port=48850
source "$(dirname "$0")/support/serve.sh" "$@"
lines="${RK_BENCH_LINES:-1000000}"
shots="${RK_BENCH_SHOTS:-100000}"
previous=$(( $(grep -o 'SCHEMA_VERSION = [0-9]*' "$(dirname "$0")/../reelkit/index/schema.h" | grep -o '[0-9]*$') - 1 ))
made="$build/bench-data/serve-update/v$previous-$lines-$shots.db"
if [ ! -f "$made" ]; then
  mkdir -p "$(dirname "$made")"
  "$build/bench/bench_make_index" "$made.tmp" --lines "$lines" --shots "$shots" --cjk-every 4 --version "$previous" >&2
  mv "$made.tmp" "$made"
fi

# /health's answer, or nothing (an agent that takes the connection and answers nothing yet
# costs each poll half a second, which bounds how finely its first answer is timed).
health() { curl -s -m 0.5 "http://127.0.0.1:$port/health" 2>/dev/null || true; }

answered=() advertised=() ready=()
for i in $(seq "$rounds"); do
  data=$(mktemp -d)
  cp "$made" "$data/index.db"
  cat "$data/index.db" >/dev/null
  start=$(now)
  start_serve "$data"
  first="" file="" ok=""
  until [ -n "$ok" ]; do
    if ! kill -0 "$serve_pid" 2>/dev/null; then echo "serve ended before it was ready" >&2; exit 1; fi
    answer=$(health)
    t=$(( ($(now) - start) / 1000000 ))
    [ -z "$first" ] && [ -n "$answer" ] && first=$t
    [ -z "$file" ] && [ -f "$data/agent.json" ] && file=$t
    case "$answer" in *'"status": "ok"'*|*'"status":"ok"'*) ok=$t; [ -z "$file" ] && file=$t ;; esac
    sleep 0.02
  done
  stop_serve
  answered+=("$first") advertised+=("$file") ready+=("$ok")
  rm -rf "$data"
  echo "round $i: first /health answer $first ms, agent.json $file ms, /health ok $ok ms"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "median (ms): first /health answer $(printf '%s\n' "${answered[@]}" | median), agent.json $(printf '%s\n' "${advertised[@]}" | median), /health ok $(printf '%s\n' "${ready[@]}" | median)"

#!/usr/bin/env bash
# The first start of a new version on an index of an earlier one: from starting
# `reelkit-agent serve` to its first answer on /health (any answer), to agent.json, and to
# /health saying "ok" (the backup and the schema steps done), on a copy of an index made at
# schema version RK_BENCH_FROM (default 28: the version before the trigram tables' step, which
# fills a table over every line; 29 leaves only a step that adds a column), with RK_BENCH_LINES
# lines (default 1000000) and RK_BENCH_SHOTS shots (default 100000) over 1,000 files, as
# bench_make_index makes it (made once in build/bench-data/serve-update). Each round copies the
# index afresh and syncs the copy, so that every start updates an index at rest on the disk, as
# a user's is (an unsynced copy made the update's own syncs write the whole copy), and reads it
# once so that it is in the page cache for every build alike.
# With RK_BENCH_ANCHOR set to another build's program (main's), the rounds alternate between
# the two, each updated index is compared between them (row counts, the trigram tables' matches
# for a few words; a difference ends the benchmark), and each median is printed with its ratio
# to the anchor's.
# Prints every round and the medians in ms.
# Usage: [RK_BENCH_ANCHOR=path] bench/serve_update.sh [rounds] [program]   (default 5 rounds,
# build/bin/reelkit-agent)
set -euo pipefail
rounds="${1:-5}"
default_port=48850
source "$(dirname "$0")/support/serve.sh" "$@"
lines="${RK_BENCH_LINES:-1000000}"
shots="${RK_BENCH_SHOTS:-100000}"
from="${RK_BENCH_FROM:-28}"
anchor="${RK_BENCH_ANCHOR:-}"
this_build="$agent"
made="$build/bench-data/serve-update/v$from-$lines-$shots-read-indexes.db"
if [ ! -f "$made" ]; then
  mkdir -p "$(dirname "$made")"
  "$build/bench/bench_make_index" "$made.tmp" --lines "$lines" --shots "$shots" --cjk-every 4 --version "$from" >&2
  mv "$made.tmp" "$made"
fi

# /health's answer, or nothing (an agent that takes the connection and answers nothing yet
# costs each poll half a second, which bounds how finely its first answer is timed).
health() { curl -s -m 0.5 "http://127.0.0.1:$port/health" 2>/dev/null || true; }

# What the updated index holds, in a few numbers: its version, the rows of the lines and of
# both trigram tables, and for three words from the lines the matching rows and their sum.
contents() {
  sqlite3 "$1" "
    SELECT 'version', user_version FROM pragma_user_version;
    SELECT 'lines', count(*) FROM utterances;
    SELECT 'cjk lines', count(*), sum(id) FROM utterances_cjk_docsize;
    SELECT 'names', count(*), sum(rowid) FROM media_names_fts;
    WITH w(word) AS (SELECT substr(text, 1, 3) FROM utterances WHERE rowid IN (4, 400000, 800000))
    SELECT 'match ' || word, (SELECT count(*) || ' ' || sum(rowid) FROM utterances_cjk WHERE utterances_cjk MATCH '\"' || word || '\"') FROM w;
    SELECT 'name match', count(*) FROM media_names_fts WHERE media_names_fts MATCH '\"mkv\"';" | tr '\n' ';'
}

# round PROGRAM: one start on a fresh copy; sets first, file, ok (ms) and held (the contents).
round() {
  agent="$1"
  data=$(mktemp -d)
  cp "$made" "$data/index.db"
  sync "$data/index.db"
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
  held=$(contents "$data/index.db")
  rm -rf "$data"
}

programs=("$this_build")
[ -n "$anchor" ] && programs=("$anchor" "$this_build")
declare -A answered advertised ready
for i in $(seq "$rounds"); do
  expected=""
  for p in "${programs[@]}"; do
    round "$p"
    answered[$p]+="$first " advertised[$p]+="$file " ready[$p]+="$ok "
    if [ -z "$expected" ]; then
      expected="$held"
    elif [ "$held" != "$expected" ]; then
      echo "the updated indexes differ:" >&2
      echo "  anchor: $expected" >&2
      echo "  this:   $held" >&2
      exit 1
    fi
    label=$([ "$p" = "$anchor" ] && echo "anchor" || echo "this build")
    echo "round $i ($label): first /health answer $first ms, agent.json $file ms, /health ok $ok ms"
  done
done
[ -n "$anchor" ] && echo "the updated indexes hold the same: $expected"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
med() { printf '%s\n' $1 | median; }
for p in "${programs[@]}"; do
  label=$([ "$p" = "$anchor" ] && echo "anchor" || echo "this build")
  echo "median (ms) of $label: first /health answer $(med "${answered[$p]}"), agent.json $(med "${advertised[$p]}"), /health ok $(med "${ready[$p]}")"
done
if [ -n "$anchor" ]; then
  ratio() { awk -v a="$(med "$1")" -v b="$(med "$2")" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
  echo "ratio to the anchor: first /health answer $(ratio "${answered[$this_build]}" "${answered[$anchor]}")x, agent.json $(ratio "${advertised[$this_build]}" "${advertised[$anchor]}")x, /health ok $(ratio "${ready[$this_build]}" "${ready[$anchor]}")x"
fi

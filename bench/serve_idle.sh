#!/usr/bin/env bash
# What an idle agent costs: resident memory (VmRSS) and the number of shared libraries mapped,
# 10 s after `reelkit-agent serve` wrote agent.json on an empty data folder, with the start-up
# search warm-up on (the default) and off (RK_WARM_SEARCH=0) in the same rounds. The anchor is
# the warm-up off; the goal is at most 40 MB and 60 libraries with it on.
# Also the time a stop takes right after start (SIGTERM at agent.json until the process ends).
# Usage: bench/serve_idle.sh [rounds] [program]   (default 3 rounds, build/bin/reelkit-agent)
set -euo pipefail
rounds="${1:-3}"
default_port=48830
source "$(dirname "$0")/support/serve.sh" "$@"
wait_s="${RK_BENCH_IDLE_S:-10}"

# Starts serve on a new folder with warm-up $1 (1 or 0), waits for agent.json and $wait_s
# seconds, prints "rss_kb libraries", then stops it.
idle_once() {
  local warm="$1" data rss libs
  data=$(mktemp -d)
  start_serve "$data" RK_WARM_SEARCH="$warm" RK_RESUME_SCANS=0
  wait_agent_json "$data" 0.01
  sleep "$wait_s"
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$serve_pid/status")
  libs=$(awk '$6 ~ /\.so/ {print $6}' "/proc/$serve_pid/maps" | sort -u | wc -l)
  stop_serve
  rm -rf "$data"
  echo "$rss $libs"
}

# Milliseconds from SIGTERM, sent as soon as agent.json is there, to the end of the process.
stop_once() {
  local data start
  data=$(mktemp -d)
  start_serve "$data" RK_RESUME_SCANS=0
  wait_agent_json "$data" 0.001
  start=$(now)
  kill "$serve_pid"
  wait "$serve_pid" 2>/dev/null || true
  echo $(( ($(now) - start) / 1000000 ))
  rm -rf "$data"
}

on_rss=() on_libs=() off_rss=() off_libs=() stops=()
for i in $(seq "$rounds"); do
  read -r r l < <(idle_once 1); on_rss+=("$r"); on_libs+=("$l")
  read -r r l < <(idle_once 0); off_rss+=("$r"); off_libs+=("$l")
  stops+=($(stop_once))
  echo "round $i: warm-up on ${on_rss[-1]} kB, ${on_libs[-1]} libraries; off ${off_rss[-1]} kB, ${off_libs[-1]} libraries; stop after start ${stops[-1]} ms"
done
m_on=$(printf '%s\n' "${on_rss[@]}" | median); m_off=$(printf '%s\n' "${off_rss[@]}" | median)
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "median: warm-up on $((m_on / 1024)) MB, $(printf '%s\n' "${on_libs[@]}" | median) libraries; off $((m_off / 1024)) MB, $(printf '%s\n' "${off_libs[@]}" | median) libraries; RSS ratio on/off $(awk -v a="$m_on" -v b="$m_off" 'BEGIN {printf "%.2f", a / b}'); stop after start $(printf '%s\n' "${stops[@]}" | median) ms"

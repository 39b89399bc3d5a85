# What the serve benchmarks share, sourced with the bench's own arguments ([rounds] [program]):
# the program and port to use, starting `reelkit-agent serve` on a data folder, waiting for its
# agent.json, stopping it, medians. The sourcing script sets `default_port` first (each bench
# its own, so two can run side by side).
build="${RK_BUILD_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build}"
agent="${2:-$build/bin/reelkit-agent}"
port="${RK_BENCH_PORT:-$default_port}"

now() { date +%s%N; }

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

# start_serve DATA [NAME=VALUE...]: starts serve on the data folder DATA (no watchdog), with the
# given variables added, standard error dropped; its process id is in $serve_pid.
start_serve() {
  local data="$1"
  shift
  (export RK_DATA_DIR="$data" RK_PORT="$port" RK_WATCHDOG=0 "$@"; exec "$agent" serve 2>/dev/null) &
  serve_pid=$!
}

# wait_agent_json DATA PAUSE: polls every PAUSE seconds until DATA/agent.json is there; ends
# the benchmark when the agent ended without writing it.
wait_agent_json() {
  until [ -f "$1/agent.json" ]; do
    if ! kill -0 "$serve_pid" 2>/dev/null; then echo "serve ended without writing agent.json" >&2; exit 1; fi
    sleep "$2"
  done
}

# stop_serve: asks the agent to stop and waits for it to end, killed after 20 s, so a stuck
# agent never outlives the run.
stop_serve() {
  kill "$serve_pid" 2>/dev/null || true
  for _ in $(seq 200); do kill -0 "$serve_pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$serve_pid" 2>/dev/null || true
  wait "$serve_pid" 2>/dev/null || true
}

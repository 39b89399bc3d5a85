#!/usr/bin/env bash
# Preview latency: request to first byte of GET /api/assets/{id}/preview on a running agent,
# against a bare ffmpeg run with the same arguments (the encoder the agent settled on), over
# 10 windows of a 60 s 720p file that no earlier request cached. Prints both medians in ms.
set -euo pipefail
build="${RK_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}"
agent="$build/bin/reelkit-agent"
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/media"
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=24:duration=60 -f lavfi \
  -i sine=frequency=300:duration=60 -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a flac \
  "$work/media/Ep 01.mkv"
port=48831
RK_DATA_DIR="$work/data" RK_PORT=$port RK_WATCHDOG=0 RK_TRANSCRIBE=0 "$agent" serve 2>/dev/null &
pid=$!
until [ -f "$work/data/agent.json" ]; do sleep 0.05; done
token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$work/data/agent.json")
H="X-RK-Token: $token"; U="http://127.0.0.1:$port/api"
version=$(curl -s -H "$H" "$U/terms" | python3 -c 'import json,sys; print(json.load(sys.stdin)["version"])')
curl -s -o /dev/null -X POST -H "$H" -H 'Content-Type: application/json' -d "{\"version\":\"$version\"}" "$U/terms"
curl -s -o /dev/null -X POST -H "$H" -H 'Content-Type: application/json' -d "{\"path\":\"$work/media\"}" "$U/libraries"
for _ in $(seq 900); do
  status=$(curl -s -H "$H" "$U/jobs" | python3 -c 'import json,sys; j=json.load(sys.stdin); print(j[0]["status"] if j else "")')
  case "$status" in completed|failed|cancelled) break ;; esac
  sleep 0.2
done
asset=$(curl -s -H "$H" "$U/files" | python3 -c 'import json,sys; f=json.load(sys.stdin); print(f[0]["id"] if f else "")')
[ -n "$asset" ] || { echo "no indexed file" >&2; exit 1; }
# One request first, so the encoder listing and failed-encoder marks are settled.
curl -s -o /dev/null -H "$H" "$U/assets/$asset/preview?start=1&end=2"
agent_ms=(); bare_ms=()
for i in $(seq 10); do
  s=$((i * 5))
  t=$(curl -s -o /dev/null -w '%{time_starttransfer}' -H "$H" "$U/assets/$asset/preview?start=$s&end=$((s + 3))")
  agent_ms+=($(python3 -c "print(round($t * 1000))"))
  t0=$(python3 -c "print(f'{max(0.0, $s - 1.5):.3f}')")
  start=$(date +%s%N)
  ffmpeg -nostdin -hide_banner -loglevel error -y -ss "$t0" -protocol_whitelist file -i "$work/media/Ep 01.mkv" \
    -t 6.000 -map 0:v:0 -map '0:a:0?' -sn -dn -map_chapters -1 -vf scale=-2:360 -g 12 \
    -force_key_frames 'expr:gte(t,n_forced*0.5)' -fps_mode cfr -c:v libx264 -preset veryfast -crf 28 \
    -pix_fmt yuv420p -profile:v main -c:a aac -b:a 96k -ac 2 -movflags +faststart "$work/bare.mp4"
  bare_ms+=($(( ($(date +%s%N) - start) / 1000000 )))
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
echo "agent request to first byte (ms): ${agent_ms[*]}"
echo "bare ffmpeg (ms): ${bare_ms[*]}"
a=$(median "${agent_ms[@]}"); b=$(median "${bare_ms[@]}")
echo "median agent $a ms, bare $b ms, ratio $(python3 -c "print(round($a / $b, 2))")"

#!/usr/bin/env bash
# Seek latency on a 1080p H.264 MP4 (x264, a key frame every 50 frames): the player's seek by
# time on a paused file handle, decoding from the key frame to the target and showing it
# (bench_seek_latency, CPU over the seeks), beside `ffmpeg -ss T -i file -frames:v 1` for the
# same targets (CPU of its processes, summed). The same TARGETS random times (100 by default,
# fixed seed) each round; ours and ffmpeg in turns, ROUNDS times (at least 6). Prints each
# round's CPU seconds and the median and range of ffmpeg : ours (above 1 is faster), with the
# load. PEER_THREADS (1 by default) sets ffmpeg's decoding threads: one thread spends the least
# CPU on a single frame.
set -euo pipefail
. "$(dirname "$0")/median_range.sh"
build=${1:-build/release}
rounds=${ROUNDS:-6}
targets=${TARGETS:-100}
seconds=${SECONDS_OF_FILE:-30}
threads=${PEER_THREADS:-1}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cpu() {  # user + system seconds of a command
  /usr/bin/time -f '%U %S' "$@" 2>"$dir/err" >"$dir/out" || { cat "$dir/err" >&2; exit 1; }
  tail -1 "$dir/err" | awk '{print $1 + $2}'
}
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25:duration=$seconds" \
  -c:v libx264 -preset veryfast -g 50 -bf 0 -x264-params scenecut=0 -pix_fmt yuv420p \
  -an "$dir/in.mp4"
# Times in ms over the file but its last second.
mapfile -t times < <(awk -v n="$targets" -v span=$(((seconds - 1) * 1000)) \
  'BEGIN { srand(84); for (i = 0; i < n; ++i) print int(rand() * span) }')
ratios=()
for ((r = 1; r <= rounds; ++r)); do
  "$build/bench/bench_seek_latency" "$dir/in.mp4" "${times[@]}" >"$dir/ours.txt"
  ours=$(awk '{ print $6 }' "$dir/ours.txt")
  peer=0
  for t in "${times[@]}"; do
    s=$(awk -v t="$t" 'BEGIN { printf "%.3f", t / 1000 }')
    c=$(cpu ffmpeg -nostdin -v error -threads "$threads" -ss "$s" -i "$dir/in.mp4" -frames:v 1 \
      -f null -)
    peer=$(awk -v a="$peer" -v b="$c" 'BEGIN { print a + b }')
  done
  ratio=$(awk -v a="$peer" -v b="$ours" 'BEGIN { printf "%.3f", a / (b > 0 ? b : 0.001) }')
  echo "round $r: ours ${ours}s ($(cat "$dir/ours.txt")) ffmpeg ${peer}s ffmpeg:ours $ratio"
  ratios+=("$ratio")
done
median_range ffmpeg:ours "${ratios[@]}"
uptime

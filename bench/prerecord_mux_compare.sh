#!/usr/bin/env bash
# Pre-record muxing of a 60 s 1080p H.264 stream (bench_prerecord_mux: the keeper's queue and
# muxing thread into program-stream pieces) beside `ffmpeg -c copy -f vob` of the same input
# (video only: the vob muxer takes no AAC). Fresh processes in turns, ROUNDS times (at least 6); prints each round's
# CPU seconds and the median and range of ffmpeg : ours (above 1 is faster), with the load.
set -euo pipefail
. "$(dirname "$0")/median_range.sh"
build=${1:-build/release}
rounds=${ROUNDS:-6}
seconds=${SECONDS_OF_STREAM:-60}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cpu() {  # user + system seconds of a command
  /usr/bin/time -f '%U %S' "$@" 2>"$dir/err" >/dev/null || { cat "$dir/err" >&2; exit 1; }
  tail -1 "$dir/err" | awk '{print $1 + $2}'
}
ffmpeg -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25:duration=$seconds" \
  -c:v libx264 -preset ultrafast -g 25 -bf 0 -x264-params aud=1 -pix_fmt yuv420p \
  -f h264 "$dir/in.264"
: >"$dir/in.aac"  # no audio
ratios=()
for ((r = 1; r <= rounds; ++r)); do
  ours=$(cpu "$build/bench/bench_prerecord_mux" "$dir/in.264" "$dir/in.aac" "$dir/ours.ps" 25)
  peer=$(cpu ffmpeg -v error -y -r 25 -i "$dir/in.264" -c copy -f vob "$dir/peer.vob")
  ratio=$(awk -v a="$peer" -v b="$ours" 'BEGIN { printf "%.3f", a / (b > 0 ? b : 0.001) }')
  echo "round $r: ours ${ours}s ffmpeg ${peer}s ffmpeg:ours $ratio"
  ratios+=("$ratio")
done
median_range ffmpeg:ours "${ratios[@]}"
uptime

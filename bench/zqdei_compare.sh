#!/usr/bin/env bash
# The deinterlacer beside ffmpeg's yadif, both single-threaded, on the same
# 720x576 woven clip (ffmpeg's interlace filter over a moving test pattern):
# yuvfix deinterlace --method 0 --level 3 and ffmpeg -vf yadif, each reading
# the raw clip and writing nothing, in turns in fresh processes, ROUNDS times
# (at least 6). Prints each round's frames per CPU second and the median and
# range of ours over yadif's, with the load.
set -euo pipefail
build=${1:-build/release}
rounds=${ROUNDS:-6}
frames=${FRAMES:-300}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ffmpeg -v error -y -f lavfi -i testsrc2=size=720x576:rate=50 -vf interlace=scan=tff -frames:v "$frames" \
  -pix_fmt yuv420p -f rawvideo "$dir/woven.yuv"
cpu() {  # user + system seconds of a command
  /usr/bin/time -f '%U %S' "$@" 2>&1 >/dev/null | tail -1 | awk '{print $1 + $2}'
}
ratios=()
for ((r = 1; r <= rounds; ++r)); do
  ours=$(cpu "$build/tools/yuvfix" deinterlace -i "$dir/woven.yuv" -o /dev/null --size 720x576 \
    --method 0 --level 3 --quiet)
  yadif=$(cpu ffmpeg -v error -threads 1 -filter_threads 1 -f rawvideo -pix_fmt yuv420p -s 720x576 \
    -i "$dir/woven.yuv" -vf yadif=mode=send_frame:parity=tff -f null -)
  read -r fo fy <<<"$(awk -v n="$frames" -v a="$ours" -v b="$yadif" 'BEGIN {printf "%.0f %.0f", n / a, n / b}')"
  echo "round $r: ours ${fo} fps, yadif ${fy} fps (CPU time, file reading included)"
  ratios+=("$(awk -v a="$ours" -v b="$yadif" 'BEGIN {printf "%.3f", b / a}')")
done
sorted=$(printf '%s\n' "${ratios[@]}" | sort -n)
echo "ours : yadif speed, median $(echo "$sorted" | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')x," \
  "range $(echo "$sorted" | head -1)-$(echo "$sorted" | tail -1)x; load $(cut -d' ' -f1 /proc/loadavg)"

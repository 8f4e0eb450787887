#!/bin/sh
# Side-by-side speed of fc_convert and ffmpeg on the same input, interleaved
# pairs: CPU time (user + system) of each process, the ratio ffmpeg / ours
# per pair (above 1: ours is faster), its median and range, and the load
# average around the runs.
#   tools/fc_convert/bench_fc_convert.sh build/release/tools/fc_convert [PAIRS]
set -eu
tool=$1
pairs=${2:-6}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpu() {  # the command's CPU seconds
  /usr/bin/time -f '%U %S' -o "$work/t" "$@" >/dev/null 2>&1
  awk '{print $1 + $2}' "$work/t"
}
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 10 -c:v libx264 \
  -preset veryfast -pix_fmt yuv420p -g 60 -bf 2 -b:v 6M -an "$work/in1080.ts"
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi \
  -i sine=sample_rate=48000 -t 120 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 50 \
  -b:v 3M -c:a aac -f mpegts "$work/pass.ts"
row() {  # name, then pairs of "ours" and "peer" commands through eval
  name=$1 ours=$2 peer=$3
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
  i=0
  : >"$work/ratios"
  while [ "$i" -lt "$pairs" ]; do
    a=$(eval cpu "$ours")
    b=$(eval cpu "$peer")
    echo "$a $b" | awk '{printf "  pair: ours %.2f s, ffmpeg %.2f s, ratio %.3f\n", $1, $2, $2 / $1}'
    echo "$a $b" | awk '{print $2 / $1}' >>"$work/ratios"
    i=$((i + 1))
  done
  sort -n "$work/ratios" | awk -v n="$name" '{r[NR] = $1} END {
    m = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
    printf "%s: ffmpeg/ours CPU median %.3f (%.3f-%.3f), %d pairs\n", n, m, r[1], r[NR], NR }'
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
}
row "transcode 1080p30 -> 720p 1500 kbit/s" \
  "$tool --sync -i $work/in1080.ts -o $work/ours.mp4 --vcodec h264 --size 1280x720 --kbps 1500 --quiet" \
  "ffmpeg -nostdin -v error -y -threads 1 -i $work/in1080.ts -vf scale=1280:720:flags=bilinear -c:v libx264 -preset superfast -b:v 1500k -an $work/peer.mp4"
row "pass-through 120 s 720p TS -> index-first MP4" \
  "$tool -i $work/pass.ts -o $work/ours_pass.mp4 --quiet" \
  "ffmpeg -nostdin -v error -y -i $work/pass.ts -c copy -movflags +faststart $work/peer_pass.mp4"

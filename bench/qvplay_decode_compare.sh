#!/usr/bin/env bash
# The player's decode road (qvplay -i on a program stream behind the media header, one decode
# thread, the decode callback taking every picture) beside ffmpeg decoding the same elementary
# stream with one thread into nothing, for 1080p H.264 and H.265 clips made here. Fresh processes
# in turns, ROUNDS times (at least 6); prints each round's CPU time and the median and range of
# ours : ffmpeg in CPU time (below 1 is faster), with the load. qvplay's time includes its
# program-stream demux and its decode callback (which, without --framemd5, only counts).
set -euo pipefail
build=${1:-build/release}
rounds=${ROUNDS:-6}
frames=${FRAMES:-150}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cpu() {  # user + system seconds of a command
  /usr/bin/time -f '%U %S' "$@" 2>"$dir/err" >/dev/null || { cat "$dir/err" >&2; exit 1; }
  tail -1 "$dir/err" | awk '{print $1 + $2}'
}
header() {  # the 40-byte media header of a program stream with video code $1
  printf 'IMQZ\001\001\000\000\002\000'"$(printf '\\%03o\\%03o' $(($1 & 255)) $(($1 >> 8)))"
  head -c 28 /dev/zero
}
for codec in h264 hevc; do
  if [ "$codec" = h264 ]; then
    es="$dir/clip.264" code=256
    enc=(-c:v libx264 -bf 0 -x264-params keyint=50 -b:v 6M -f h264)
  else
    es="$dir/clip.265" code=5
    enc=(-c:v libx265 -x265-params log-level=0:bframes=0:keyint=50 -b:v 4M -f hevc)
  fi
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v "$frames" \
    -pix_fmt yuv420p "${enc[@]}" "$es"
  "$build/tools/psmux" "$es" --quiet -o "$dir/clip.ps"
  { header "$code"; cat "$dir/clip.ps"; } >"$dir/clip.mhps"
  ratios=()
  for ((r = 1; r <= rounds; ++r)); do
    ours=$(cpu "$build/tools/qvplay" -i "$dir/clip.mhps" --threads 1 --quiet)
    peer=$(cpu ffmpeg -nostdin -v error -threads 1 -i "$es" -f null -)
    echo "$codec round $r: qvplay $ours s, ffmpeg $peer s (CPU time)"
    ratios+=("$(awk -v a="$ours" -v b="$peer" 'BEGIN {printf "%.3f", a / b}')")
  done
  sorted=$(printf '%s\n' "${ratios[@]}" | sort -n)
  n=${#ratios[@]}
  median=$(printf '%s\n' "$sorted" | awk -v n="$n" '{v[NR] = $1} END {
    print (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }')
  echo "$codec qvplay : ffmpeg CPU time, median $median, range $(head -1 <<<"$sorted")-$(tail -1 <<<"$sorted")"
done
echo "load: $(uptime)"

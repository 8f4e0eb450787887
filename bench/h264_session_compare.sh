#!/usr/bin/env bash
# The H.264 encoder over the platform's compression session (bench_h264_session: y4m in,
# Annex-B out as the media session delivers it) beside the x264 program with the same settings
# (veryfast, zero latency, baseline, one thread, ABR at the average with the VBV rate and buffer
# of 1.5 x the average over 1 s, key frames every interval x rate) on the same y4m, at 480x640@15
# and 1080x1920@10. Fresh processes in turns, ROUNDS times (at least 6); prints each round's CPU
# time per frame and the median and range of ours : x264 in frames per CPU second, with the
# load.
set -euo pipefail
build=${1:-build/release}
rounds=${ROUNDS:-6}
frames=${FRAMES:-90}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cpu() {  # user + system seconds of a command
  /usr/bin/time -f '%U %S' "$@" 2>"$dir/err" >/dev/null || { cat "$dir/err" >&2; exit 1; }
  tail -1 "$dir/err" | awk '{print $1 + $2}'
}
for cfg in 480x640:15:655360 1080x1920:10:1500000; do
  IFS=: read -r size fps bps <<<"$cfg"
  interval=2
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=$size:rate=$fps" -f lavfi \
    -i "nullsrc=size=$size:rate=$fps,geq=random(1)*40:128:128" -filter_complex \
    "[0][1]blend=all_mode=addition,format=yuv420p" -frames:v "$frames" "$dir/in.y4m"
  kbps=$((bps / 1000))
  vbv=$((bps * 3 / 2 / 8 * 8 / 1000))
  ratios=()
  for ((r = 1; r <= rounds; ++r)); do
    ours=$(cpu "$build/bench/bench_h264_session" -i "$dir/in.y4m" -o "$dir/ours.h264" \
      --fps "$fps" --bps "$bps" --interval "$interval")
    peer=$(cpu x264 --quiet --preset veryfast --tune zerolatency --profile baseline --threads 1 \
      --fps "$fps" --keyint $((interval * fps)) --bitrate "$kbps" --vbv-maxrate "$vbv" \
      --vbv-bufsize "$vbv" -o "$dir/peer.h264" "$dir/in.y4m")
    read -r mo mp <<<"$(awk -v a="$ours" -v b="$peer" -v m="$frames" \
      'BEGIN {printf "%.2f %.2f", 1000 * a / m, 1000 * b / m}')"
    echo "$size@$fps round $r: ours $mo ms a frame, x264 $mp ms a frame (CPU time)"
    ratios+=("$(awk -v a="$mo" -v b="$mp" 'BEGIN {printf "%.3f", b / a}')")
  done
  echo "$size@$fps sizes: ours $(stat -c %s "$dir/ours.h264") bytes, x264 $(stat -c %s "$dir/peer.h264") bytes"
  sorted=$(printf '%s\n' "${ratios[@]}" | sort -n)
  echo "$size@$fps ours : x264 frames per second, median" \
    "$(echo "$sorted" | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')x," \
    "range $(echo "$sorted" | head -1)-$(echo "$sorted" | tail -1)x; load $(cut -d' ' -f1 /proc/loadavg)"
done

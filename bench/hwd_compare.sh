#!/usr/bin/env bash
# HWD_* (submit, fetch, give back; the platform stand-in's session with libavcodec's h264
# decoder behind, decoding on the caller's thread) beside libavcodec decoding the same 1080p x264
# access units directly, each side in a fresh process of bench_hwd --one, in turns (the order
# alternating), ROUNDS pairs (at least 6), on the clip TIMES times over (2 unless set: 120
# pictures; more spreads what a handle costs once over more pictures). Prints each pair's CPU
# seconds and the median and range of the speed ratio libavcodec time : HWD_* time (target
# 0.95x), with the load.
set -euo pipefail
build=${1:-build/release}
rounds=${ROUNDS:-8}
times=${TIMES:-2}
bench="$build/bench/bench_hwd"
"$bench" --one lavc >/dev/null  # the clip is made once
ratios=()
for ((r = 1; r <= rounds; ++r)); do
  if ((r % 2)); then
    ours=$("$bench" --one hwd "$times")
    peer=$("$bench" --one lavc "$times")
  else
    peer=$("$bench" --one lavc "$times")
    ours=$("$bench" --one hwd "$times")
  fi
  echo "pair $r: HWD_* $ours s, libavcodec $peer s (CPU)"
  ratios+=("$(awk -v a="$ours" -v b="$peer" 'BEGIN {printf "%.3f", b / a}')")
done
sorted=$(printf '%s\n' "${ratios[@]}" | sort -n)
echo "HWD_* : libavcodec speed, median $(echo "$sorted" | awk '{v[NR] = $1} END {
  print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}')x," \
  "range $(echo "$sorted" | head -1)-$(echo "$sorted" | tail -1)x (target 0.95x);" \
  "load $(cut -d' ' -f1-3 /proc/loadavg)"

#!/usr/bin/env bash
# The whole playback road: qvplay on a 1080p x264 + AAC program stream behind the media header
# (60 s by default), one decode thread (LP_NUM_THREADS=1), the pictures shown in a 1280x720
# off-screen view, the sound to the output's null sink. Two parts:
# 1. Pace off (the port's fastest speed): fresh processes in turns with
#    `ffmpeg -threads 1 -filter_threads 1 -i in -vf scale=1280:720,format=rgba -f null -`, ROUNDS
#    times (at least 6); each round's CPU time and pictures, then the median and range of the
#    ratio of pictures per CPU second (ours : ffmpeg's; 1 or more: as fast or faster).
# 2. At 1x (--realtime): the CPU share of a core, |shown - due| p50 / p99 (each picture's wall
#    time since the first was shown against its stamp's distance from the first's) and the p99
#    of |av_ms| of the per-second lines while pictures are still shown.
# PARTS picks the parts (default "1 2"); VIEWS the views of part 2 (default 1280x720; "none"
# plays without a view, to set the drawing's share of the CPU apart from the rest of the road).
# The load average is printed with the results: the machine may be shared.
set -euo pipefail
build=${1:-build/release}
rounds=${ROUNDS:-6}
seconds=${SECONDS_OF_CLIP:-60}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
qvplay="$build/tools/qvplay"
cpu() {  # user + system seconds of a command; its standard error kept in $dir/out
  /usr/bin/time -f '%U %S %e' "$@" 2>"$dir/out" >/dev/null || { cat "$dir/out" >&2; exit 1; }
  tail -1 "$dir/out"
}
frames=$((seconds * 25))
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v "$frames" \
  -pix_fmt yuv420p -c:v libx264 -bf 0 -x264-params keyint=50 -b:v 6M -f h264 "$dir/clip.264"
ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$seconds" \
  -ac 2 -c:a aac -b:a 128k -f adts "$dir/clip.aac"
"$build/tools/psmux" "$dir/clip.264" --audio "$dir/clip.aac" --quiet -o "$dir/clip.ps"
# The media header: PS, H.264, AAC, 2 channels of 16 bits at 48 kHz.
{
  printf 'IMQZ\001\001\000\000\002\000\000\001\001\040\002\020\200\273\000\000'
  head -c 20 /dev/zero
  cat "$dir/clip.ps"
} >"$dir/clip.mhps"
in="$dir/clip.mhps"
road=(--threads 1 --view 1280x720)
parts=${PARTS:-1 2}

ratios=()
for ((r = 1; r <= rounds; ++r)); do
  [[ " $parts " == *" 1 "* ]] || break
  read -r u s _ < <(LP_NUM_THREADS=1 cpu "$qvplay" -i "$in" "${road[@]}" --speed 7 --no-audio)
  ours=$(awk -v u="$u" -v s="$s" 'BEGIN {print u + s}')
  shown=$(sed -n 's/^qvplay: video decoded=[0-9]* shown=\([0-9]*\).*/\1/p' "$dir/out")
  read -r u s _ < <(cpu ffmpeg -nostdin -v error -threads 1 -filter_threads 1 -i "$dir/clip.264" \
    -vf scale=1280:720,format=rgba -f null -)
  peer=$(awk -v u="$u" -v s="$s" 'BEGIN {print u + s}')
  echo "round $r: qvplay $ours s for $shown pictures shown, ffmpeg $peer s for $frames (CPU time)"
  ratios+=("$(awk -v a="$ours" -v n="$shown" -v b="$peer" -v m="$frames" \
    'BEGIN {printf "%.3f", (n / a) / (m / b)}')")
done
if ((${#ratios[@]} > 0)); then
  sorted=$(printf '%s\n' "${ratios[@]}" | sort -n)
  n=${#ratios[@]}
  median=$(printf '%s\n' "$sorted" | awk -v n="$n" '{v[NR] = $1} END {
    print (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }')
  echo "pictures per CPU second, qvplay : ffmpeg: median $median, range" \
    "$(head -1 <<<"$sorted")-$(tail -1 <<<"$sorted") (load: $(cut -d' ' -f1-3 /proc/loadavg))"
fi

# At 1x.
[[ " $parts " == *" 2 "* ]] || exit 0
for view in ${VIEWS:-1280x720}; do
  if [[ $view == none ]]; then at=(--threads 1); else at=(--threads 1 --view "$view"); fi
  read -r u s e < <(LP_NUM_THREADS=1 cpu "$qvplay" -i "$in" "${at[@]}" --realtime --stats \
    --shown "$dir/shown.txt")
  awk -v u="$u" -v s="$s" -v e="$e" -v v="$view" \
    'BEGIN {printf "1x, view %s: CPU %.1f %% of a core over %.1f s\n", v, 100 * (u + s) / e, e}'
  awk 'NR == 1 {first = $1} {d = $3 - ($1 - first); print (d < 0 ? -d : d)}' "$dir/shown.txt" |
    sort -n | awk '{v[NR] = $1} END {
      printf "1x: |shown - due| p50 %d ms, p99 %d ms over %d pictures\n", v[int(NR * 0.5 + 0.5)],
        v[int(NR * 0.99 + 0.5)], NR }'
  # Only the seconds before the last picture was shown: after it, av_ms is the last picture's
  # stamp against the end of the sound (the two streams' lengths), not their sync.
  total=$(sed -n 's/^qvplay: video decoded=[0-9]* shown=\([0-9]*\).*/\1/p' "$dir/out")
  awk -v total="$total" '/^t=/ {
      for (i = 1; i <= NF; ++i) { split($i, kv, "="); f[kv[1]] = kv[2] }
      if (f["shown"] + 0 < total + 0) print (f["av_ms"] < 0 ? -f["av_ms"] : f["av_ms"]) }' \
    "$dir/out" | sort -n | awk '{v[NR] = $1} END {
    printf "1x: |av_ms| p99 %d ms over %d seconds of play\n", v[int(NR * 0.99 + 0.5)], NR }'
  grep '^qvplay: video decoded=' "$dir/out"
  echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
done

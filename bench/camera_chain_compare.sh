#!/usr/bin/env bash
# The camera's beauty and lookup chain (whitening, half-size smoothing, ruddy, lookup filter 3,
# on llvmpipe) beside ffmpeg's CPU filters doing the same kind of work on the same 480x640
# frames: to RGB, a half-size copy box-blurred in two passes and scaled back, blended with the
# picture, lut3d of filter 3's own table, back to 4:2:0. media_camera --beauty --filter 3 and
# ffmpeg -vf ... in turns in fresh processes, ROUNDS times (at least 6), each writing its frames
# to /dev/null. Prints each round's CPU time per frame (file reading and writing included; ours
# counts the frames it wrote, llvmpipe's threads included) and the median and range of
# ffmpeg's per-frame CPU time over ours, with the load.
set -euo pipefail
build=${1:-build/release}
rounds=${ROUNDS:-6}
frames=${FRAMES:-60}
src=$(cd "$(dirname "$0")/.." && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ffmpeg -v error -y -f lavfi -i "testsrc2=size=480x640:rate=15" -f lavfi \
  -i "nullsrc=size=480x640:rate=15,geq=random(1)*60:128:128" -filter_complex \
  "[0][1]blend=all_mode=addition,format=yuv420p" -frames:v "$frames" "$dir/in.y4m"
# Filter 3's table as a 64-level .cube: tile k of 8x8 holds blue level k, red along x, green
# along y.
ffmpeg -v error -y -i "$src/media/resources/6000003_image_1.png" -f rawvideo -pix_fmt rgb24 \
  "$dir/table.rgb"
python3 - "$dir/table.rgb" "$dir/table.cube" <<'EOF'
import sys
data = open(sys.argv[1], 'rb').read()
with open(sys.argv[2], 'w') as out:
    out.write('LUT_3D_SIZE 64\n')
    for b in range(64):
        for g in range(64):
            for r in range(64):
                x, y = (b % 8) * 64 + r, (b // 8) * 64 + g
                p = (y * 512 + x) * 3
                out.write('%.6f %.6f %.6f\n' % (data[p] / 255, data[p + 1] / 255, data[p + 2] / 255))
EOF
graph="format=rgb24,split[o][s];[s]scale=240:320:flags=bilinear,boxblur=4:1,boxblur=4:1,"
graph+="scale=480:640:flags=bilinear[b];[o][b]blend=all_mode=normal:all_opacity=0.5,"
graph+="lut3d=file=$dir/table.cube:interp=trilinear,format=yuv420p"
cpu() {  # user + system seconds of a command
  /usr/bin/time -f '%U %S' "$@" 2>"$dir/err" >/dev/null || { cat "$dir/err" >&2; exit 1; }
  tail -1 "$dir/err" | awk '{print $1 + $2}'
}
ratios=()
for ((r = 1; r <= rounds; ++r)); do
  ours=$(cpu "$build/tools/media_camera" -i "$dir/in.y4m" --size 480x640 --fps 15 \
    --frames "$frames" --beauty --whiteness 0.5 --smoothness 0.5 --ruddyness 0.5 --filter 3 \
    --intensity 1 -o "$dir/out.y4m")
  written=$(grep -c FRAME "$dir/out.y4m" || true)
  peer=$(cpu ffmpeg -v error -threads 1 -filter_threads 1 -filter_complex_threads 1 \
    -i "$dir/in.y4m" -filter_complex "$graph" -f null -)
  read -r mo mp <<<"$(awk -v a="$ours" -v n="$written" -v b="$peer" -v m="$frames" \
    'BEGIN {printf "%.1f %.1f", 1000 * a / n, 1000 * b / m}')"
  echo "round $r: ours ${mo} ms a frame ($written frames written), ffmpeg ${mp} ms a frame (CPU time)"
  ratios+=("$(awk -v a="$mo" -v b="$mp" 'BEGIN {printf "%.3f", b / a}')")
done
sorted=$(printf '%s\n' "${ratios[@]}" | sort -n)
echo "ours : ffmpeg speed, median $(echo "$sorted" | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')x," \
  "range $(echo "$sorted" | head -1)-$(echo "$sorted" | tail -1)x; load $(cut -d' ' -f1 /proc/loadavg)"

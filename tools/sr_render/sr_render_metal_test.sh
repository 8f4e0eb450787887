#!/bin/bash
# Engine 7 (the Metal back end on the Metal-shaped layer) against engine 6 (OpenGL ES): every
# case drawn through both by `sr_render --engine both`, which prints the largest per-channel
# difference of each picture. Each case is held at what it measured: flat pictures 0, 1 with
# post-processing (its target is stored as 8 bits between the passes), one case 3.
set -u
tool="$1"
command -v ffmpeg >/dev/null || { echo "judge missing: ffmpeg"; exit 1; }
dir=$(mktemp -d /tmp/sr_render_metal_test.XXXXXX)
trap 'rm -rf "$dir"' EXIT
W=320 H=240
ffmpeg -v error -y -f lavfi -i "testsrc2=size=${W}x${H},noise=alls=8:allf=t" -frames:v 1 \
  -pix_fmt yuv420p "$dir/in.y4m" || exit 1
for f in yuv420p:i420 nv12:nv12 nv21:nv21; do
  ffmpeg -v error -y -i "$dir/in.y4m" -f rawvideo -pix_fmt "${f%%:*}" "$dir/in.${f##*:}" || exit 1
done
# YV12 is I420 with the chroma planes swapped.
head -c $((W * H)) "$dir/in.i420" > "$dir/in.yv12"
tail -c +$((W * H * 5 / 4 + 1)) "$dir/in.i420" >> "$dir/in.yv12"
head -c $((W * H * 5 / 4)) "$dir/in.i420" | tail -c $((W * H / 4)) >> "$dir/in.yv12"
# 1283 wide (ffmpeg rounds odd widths): a pattern of 1283 x 720 x 3 / 2 bytes.
/usr/bin/python3 -c '
import sys
w, h = 1283, 720
n = w * h * 3 // 2
sys.stdout.buffer.write(bytes(((i % w) * 7 + (i // w) * 3 ^ (i % 251)) & 255 for i in range(n)))
' > "$dir/odd.yuv" || exit 1
failed=0
# check NAME MAX -- TOOL ARGS...
check() {
  local name="$1" max="$2"
  shift 3
  if ! "$tool" -o "$dir/out.png" --quiet --engine both "$@" >"$dir/out" 2>"$dir/err"; then
    echo "FAIL $name: sr_render: $(cat "$dir/err")"
    failed=1
    return
  fi
  local worst
  worst=$(awk 'BEGIN {m = 0} /largest difference/ {d = $5 + 0; if (d > m) m = d; n++} END {print n ? m : -1}' \
    "$dir/out")
  if [ "$worst" -lt 0 ] || [ "$worst" -gt "$max" ]; then
    echo "FAIL $name: $(cat "$dir/out")"
    failed=1
  else
    echo "ok $name: largest difference $worst"
  fi
}
check "i420" 0 -- -i "$dir/in.y4m"
check "yv12" 0 -- -i "$dir/in.yv12" --size ${W}x${H} --format yv12
check "nv12" 0 -- -i "$dir/in.nv12" --size ${W}x${H} --format nv12
check "nv21" 0 -- -i "$dir/in.nv21" --size ${W}x${H} --format nv21
# Drawn from 1280 (the aligned copy) onto 1283 columns: llvmpipe filters the OpenGL ES luminance
# planes and the layer's R8 planes at slightly different weights on this high-contrast pattern,
# and one level of chroma is two to three after conversion (measured 3; capture of the same
# frame, unscaled, is 0).
check "1283 wide" 3 -- -i "$dir/odd.yuv" --size 1283x720
check "1283 wide, capture" 0 -- -i "$dir/odd.yuv" --size 1283x720 --capture
check "crop" 0 -- -i "$dir/in.i420" --size ${W}x${H} --crop ${W},${H},232,8,312,8 --size 304x224
check "smaller window" 0 -- -i "$dir/in.y4m" --window 200x150
check "source" 0 -- -i "$dir/in.y4m" --window 160x120 --src 0.25,0.75,0.25,0.75
check "destination" 0 -- -i "$dir/in.y4m" --window 640x480 --dst 0.5,1,0,0.5
check "rotate 90" 0 -- -i "$dir/in.y4m" --window ${H}x${W} --rotate 90
check "rotate 180" 0 -- -i "$dir/in.y4m" --rotate 180
check "rotate 270 scaled" 0 -- -i "$dir/in.y4m" --rotate 270
check "flip h" 0 -- -i "$dir/in.y4m" --flip h
check "flip v" 0 -- -i "$dir/in.y4m" --flip v
check "post" 1 -- -i "$dir/in.y4m" --post brightness=0.3,contrast=0.2,saturation=-0.4,hue=0.1
check "post sharpness scaled" 1 -- -i "$dir/in.y4m" --window 200x150 --post sharpness=0.5
check "capture" 0 -- -i "$dir/in.y4m" --capture
check "capture of a source" 0 -- -i "$dir/in.y4m" --capture --src 0.1,0.6,0.2,0.9
check "render-to-target off" 0 -- -i "$dir/in.y4m" --direct
# The flat fisheye effects dewarp in the fragment stage, converting the frame's planes where
# they sample them: as for "1283 wide", the two engines filter their planes at slightly
# different weights between texels (measured: 1 or 2 each). With post-processing the dewarping
# samples the converted target (measured: 0 or 1 each).
check "fisheye 1" 2 -- -i "$dir/in.y4m" --effect 1 --fish 0.1,0.9,0.05,0.95,black
check "fisheye 1 cut beside 2" 2 -- -i "$dir/in.y4m" --subports 1,2 --fish 0.1,0.9,0.05,0.95
check "fisheye 2" 2 -- -i "$dir/in.y4m" --effect 2 --window 192x144 --ptz 0.5,0.3
check "fisheye 3" 2 -- -i "$dir/in.y4m" --effect 3 --window 192x144 --ptz 0.3,0.4 --range 0.2
check "fisheye 4" 2 -- -i "$dir/in.y4m" --effect 4 --window 192x144
check "fisheye 24" 2 -- -i "$dir/in.y4m" --effect 24 --window 192x144
for e in 5 6 7 8 9; do
  check "panorama $e" 2 -- -i "$dir/in.y4m" --effect $e --window 320x120 --angle 0.5
done
# The PTZ outlines on the window sub-port: whole (mode 1, or on the picture as captured) and as
# a panorama's fragments.
check "ptz outline on the picture" 2 -- -i "$dir/in.y4m" --subports 1,2 --ptz 0.3,0.4 --marks 2
check "ptz square on the picture" 2 -- -i "$dir/in.y4m" --subports 1,2 --ptz 0.3,0.4 --marks 1
check "ptz outline across a panorama's seam" 2 -- -i "$dir/in.y4m" --subports 5,2 \
  --window 384x144 --ptz 0.45,0.8 --marks 2
check "ptz square on a panorama" 2 -- -i "$dir/in.y4m" --subports 7,3 --window 384x144 \
  --ptz 0.65,0.3 --marks 1
check "fisheye 1 after the conversion pass" 1 -- -i "$dir/in.y4m" --effect 1 \
  --fish 0.1,0.9,0.05,0.95,black --post brightness=0.3
check "fisheye 2 after the conversion pass" 1 -- -i "$dir/in.y4m" --effect 2 --window 192x144 \
  --ptz 0.5,0.3 --post brightness=0.3
check "panorama 5 after the conversion pass" 1 -- -i "$dir/in.y4m" --effect 5 \
  --window 320x120 --angle 0.5 --post brightness=0.3
# Images blended from the draw callback. RGB565 is converted to 32 bits without bit
# replication on this engine (a 5-bit 31 is 248, not 255): up to 7 levels at full opacity.
ffmpeg -v error -y -f lavfi -i "testsrc2=size=64x48" -frames:v 1 "$dir/img.png" || exit 1
ffmpeg -v error -y -f lavfi -i "testsrc2=size=64x48" -frames:v 1 -pix_fmt yuv420p \
  "$dir/img.y4m" || exit 1
check "image rgba" 0 -- -i "$dir/in.y4m" --image "$dir/img.png:0.1,0.6,0.2,0.7:0.8:rgba"
check "image yv12" 0 -- -i "$dir/in.y4m" --image "$dir/img.y4m:0.1,0.6,0.2,0.7:0.8:yv12"
check "image rgb565" 7 -- -i "$dir/in.y4m" --image "$dir/img.png:0.1,0.6,0.2,0.7:1:rgb565"
check "image rotated" 0 -- -i "$dir/in.y4m" --window ${H}x${W} --rotate 90 \
  --image "$dir/img.png:0.1,0.6,0.2,0.7:1:rgba"
check "image in a destination, flipped" 0 -- -i "$dir/in.y4m" --dst 0.1,0.9,0.1,0.9 --flip h \
  --image "$dir/img.png:0.1,0.6,0.2,0.7:0.5:rgba"
# Lines, blocks, text and the mosaic from the draw callback. Mosaic blocks of 8 never have an
# edge on a pixel centre here, where rounding could pick either block.
check "lines" 1 -- -i "$dir/in.y4m" --line "0.1,0.1 0.5,0.3 0.9,0.2:FF0000FF:4" \
  --line "0.2,0.8 0.8,0.6 0.5,0.9:00FF00B0:2:closed"
check "block, flipped" 0 -- -i "$dir/in.y4m" --window 300x200 --flip h \
  --block "0.1,0.1 0.6,0.15 0.55,0.5 0.15,0.45:0000FF80"
check "texts" 0 -- -i "$dir/in.y4m" --text "Hello 123:0.1,0.2:24,24:FFFF00FF:bg=00000080" \
  --text "Wide:0.5,0.6:16,18:FF00FFFF"
check "text turned" 1 -- -i "$dir/in.y4m" --text "Turned:0.2,0.4:20,20:FFFFFFFF:angle=30"
check "mosaic rotated" 0 -- -i "$dir/in.y4m" --mosaic 0,1,0.26,0.51:8 --rotate 90
check "overlays in a destination, flipped" 0 -- -i "$dir/in.y4m" --dst 0.1,0.8,0.2,0.9 \
  --flip v --mosaic 0.1,0.9,0.26,0.51:8 --line "0.1,0.1 0.9,0.9 0.3,0.7:FF0000FF:3"
check "overlays of a source" 0 -- -i "$dir/in.y4m" --src 0.25,0.75,0.25,0.75 --window 200x150 \
  --text "Hello 123:0.1,0.2:24,24:FFFF00FF:bg=00000080" \
  --block "0.1,0.5 0.6,0.55 0.55,0.9:0000FF80"
check "overlays captured" 0 -- -i "$dir/in.y4m" --capture --mosaic 0.1,0.9,0.26,0.51:8 \
  --text "Hello 123:0.1,0.2:24,24:FFFF00FF:bg=00000080" --line "0.1,0.1 0.9,0.9:FF0000FF:3"
# The Metal picture is written beside the other.
"$tool" -i "$dir/in.y4m" -o "$dir/pair.png" --quiet --engine both >/dev/null 2>&1
[ -s "$dir/pair.metal.png" ] || { echo "FAIL no pair.metal.png"; failed=1; }
exit $failed

#!/bin/bash
# sr_render's fisheye views on Mesa, read back by ffmpeg, against the numpy evaluation of
# each effect's dewarping (render/sr/tests/dewarp_model.py): PSNR at least 33 dB and a mean
# absolute difference of at most 1 per channel, plus the probes of each effect.
set -u
tool="$1"
model="$2"
for judge in ffmpeg /usr/bin/python3; do
  command -v "$judge" >/dev/null || { echo "judge missing: $judge"; exit 1; }
done
/usr/bin/python3 -c 'import numpy' 2>/dev/null || { echo "judge missing: python3-numpy"; exit 1; }
dir=$(mktemp -d /tmp/sr_fisheye_test.XXXXXX)
trap 'rm -rf "$dir"' EXIT
W=320 H=240
# A smooth colour pattern over the whole frame: every part of it is lens picture.
ffmpeg -v error -y -f lavfi -i "nullsrc=size=${W}x${H},geq=lum='128+90*sin(X/37)*cos(Y/47)':cb='128+80*sin((X+Y)/53)':cr='128+80*cos((X-Y)/43)',format=yuv420p" \
  -frames:v 1 "$dir/in.y4m" || exit 1
ffmpeg -v error -y -i "$dir/in.y4m" -f rawvideo -pix_fmt yuv420p "$dir/ref.yuv" || exit 1
failed=0
# check NAME PNG WW WH EFFECT "MODEL OPTIONS" -- TOOL ARGS...
check() {
  local name="$1" png="$2" ww="$3" wh="$4" effect="$5" model_options="$6"
  shift 7
  if ! "$tool" -i "$dir/in.y4m" -o "$dir/out.png" --quiet "$@" 2>"$dir/err"; then
    echo "FAIL $name: sr_render: $(cat "$dir/err")"
    failed=1
    return
  fi
  ffmpeg -v error -y -i "$dir/$png" -f rawvideo -pix_fmt rgba "$dir/out.rgba"
  local verdict
  verdict=$(/usr/bin/python3 "$model" "$dir/ref.yuv" $W $H "$dir/out.rgba" "$ww" "$wh" "$effect" \
    $model_options 2>&1)
  if ! echo "$verdict" |
    awk '{split($1,a,"="); split($2,b,"="); exit !(a[2] >= 33 && b[2] <= 1 && $4 == "probe=ok")}'; then
    echo "FAIL $name: $verdict"
    failed=1
  else
    echo "ok $name: $verdict"
  fi
}
check "1 as captured" out.png $W $H 1 "" -- --effect 1
check "1 black" out.png $W $H 1 "--black --probe corners" -- --effect 1 --fish 0,1,0,1,black
check "1 black inside" out.png $W $H 1 "--fish 0.1,0.9,0.05,0.95 --black" -- \
  --effect 1 --fish 0.1,0.9,0.05,0.95,black
check "1 cut beside a PTZ view" out.0.png $W $H 1 "--fish 0.1,0.9,0.05,0.95 --cut" -- \
  --subports 1,2 --fish 0.1,0.9,0.05,0.95
check "1 overhanging, not cut" out.png $W $H 1 "--fish=-0.1,1.1,-0.05,1.05" -- \
  --effect 1 --fish -0.1,1.1,-0.05,1.05
check "2 straight ahead" out.png 192 144 2 "--probe centre" -- --effect 2 --window 192x144
check "2 at 0.5,0.3" out.png 192 144 2 "--ptz 0.5,0.3" -- --effect 2 --window 192x144 --ptz 0.5,0.3
check "2 at 0.3,0.4 range 0.2" out.png 192 144 2 "--ptz 0.3,0.4 --range 0.2" -- --effect 2 \
  --window 192x144 --ptz 0.3,0.4 --range 0.2
check "2 inside circle 0.3,0.4" out.png 192 144 2 "--fish 0.1,0.9,0.05,0.95 --ptz 0.3,0.4" -- \
  --effect 2 --window 192x144 --fish 0.1,0.9,0.05,0.95 --ptz 0.3,0.4
check "3 straight ahead" out.png 192 144 3 "--probe centre" -- --effect 3 --window 192x144
check "3 at 0.6,0.35 range 0.1" out.png 192 144 3 "--ptz 0.6,0.35 --range 0.1" -- --effect 3 \
  --window 192x144 --ptz 0.6,0.35 --range 0.1
check "4 straight ahead" out.png 192 144 4 "--probe centre" -- --effect 4 --window 192x144
check "4 at 0.4,0.6" out.png 192 144 4 "--ptz 0.4,0.6 --range 0.3" -- --effect 4 \
  --window 192x144 --ptz 0.4,0.6 --range 0.3
check "24 sector" out.png 192 144 24 "" -- --effect 24 --window 192x144
check "24 at 0.7,0.3" out.png 192 144 24 "--ptz 0.7,0.3" -- --effect 24 --window 192x144 \
  --ptz 0.7,0.3
for e in 5 6 7 8; do
  check "$e angle 0" out.png 384 144 $e "--probe rows" -- --effect $e --window 384x144
  check "$e angle 1.0" out.png 384 144 $e "--angle 1.0 --probe rows" -- --effect $e \
    --window 384x144 --angle 1.0
  check "$e overhanging" out.png 384 144 $e "--fish=-0.1,1.1,-0.05,1.05 --probe rows" -- \
    --effect $e --window 384x144 --fish -0.1,1.1,-0.05,1.05
done
# A post-processing step (brightness 0.001, a quarter level) keeps the picture's own conversion
# pass before the dewarping; without it the dewarping converts the planes where it samples them.
check "5 angle 1.0 after the conversion pass" out.png 384 144 5 "--angle 1.0 --probe rows" -- \
  --effect 5 --window 384x144 --angle 1.0 --post brightness=0.001
check "2 at 0.3,0.4 after the conversion pass" out.png 192 144 2 "--ptz 0.3,0.4" -- --effect 2 \
  --window 192x144 --ptz 0.3,0.4 --post brightness=0.001
# From two-plane frames (the later -i wins): the interleaved chroma converted where sampled.
for f in nv12 nv21; do
  ffmpeg -v error -y -i "$dir/in.y4m" -f rawvideo -pix_fmt $f "$dir/in.$f" || exit 1
  check "5 angle 1.0 from $f" out.png 384 144 5 "--angle 1.0 --probe rows" -- --effect 5 \
    --window 384x144 --angle 1.0 -i "$dir/in.$f" --size ${W}x${H} --format $f
done
check "9 inside" out.png 288 144 9 "--fish 0.1,0.9,0.05,0.95" -- --effect 9 --window 288x144 \
  --fish 0.1,0.9,0.05,0.95
check "9 overhanging the top" out.png 288 144 9 "--fish=0.05,0.95,-0.3,1.2" -- --effect 9 \
  --window 288x144 --fish 0.05,0.95,-0.3,1.2
check "9 overhanging all round" out.png 288 144 9 "--fish=-0.1,1.1,-0.2,1.25" -- --effect 9 \
  --window 288x144 --fish -0.1,1.1,-0.2,1.25
# PTZ marks on the window sub-port over a grey frame: the numpy-mapped outline (mode 2) or square
# (mode 1) of the PTZ view lies on drawn pixels within 2 pixels. The window shows the picture
# (effect 1) or a panorama (5, 7, 9), on which the outline is cut at the seam and nothing is drawn
# more than 3 pixels off it.
outline="$(dirname "$model")/outline_model.py"
ffmpeg -v error -y -f lavfi -i "color=gray:size=${W}x${H},format=yuv420p" -frames:v 1 \
  "$dir/grey.y4m" || exit 1
# marks NAME MODE PTZ-EFFECT X Y [WINDOW-EFFECT]
marks() {
  local name="$1" mode="$2" effect="$3" x="$4" y="$5" window="${6:-1}" ww=$W wh=$H
  [ "$window" -ne 1 ] && ww=384 wh=144
  if ! "$tool" -i "$dir/grey.y4m" -o "$dir/marks.png" --quiet --subports $window,$effect \
    --window ${ww}x${wh} --ptz $x,$y --marks $mode 2>"$dir/err"; then
    echo "FAIL $name: sr_render: $(cat "$dir/err")"
    failed=1
    return
  fi
  ffmpeg -v error -y -i "$dir/marks.0.png" -f rawvideo -pix_fmt rgba "$dir/marks.rgba"
  local verdict
  verdict=$(/usr/bin/python3 "$outline" "$dir/marks.rgba" $ww $wh $mode $effect $x $y $window 2>&1)
  case "$verdict" in
    ok*) echo "ok $name: $verdict" ;;
    *) echo "FAIL $name: $verdict"; failed=1 ;;
  esac
}
marks "ceiling outline" 2 2 0.3 0.4
marks "ceiling square" 1 2 0.3 0.4
marks "wall outline" 2 4 0.6 0.45
marks "floor outline" 2 3 0.65 0.3
marks "ceiling outline on its panorama" 2 2 0.3 0.4 5
marks "ceiling outline across the seam" 2 2 0.45 0.8 5
marks "ceiling square on its panorama" 1 2 0.45 0.8 5
marks "floor outline on its panorama" 2 3 0.65 0.3 7
marks "floor outline across the seam" 2 3 0.5 0.8 7
marks "floor square on its panorama" 1 3 0.65 0.3 7
marks "wall outline on its panorama" 2 4 0.6 0.45 9
marks "wall square on its panorama" 1 4 0.3 0.6 9
# Picking: the mark holding the point answers in either mode; a point on no mark is refused.
for mode in 1 2; do
  pick=$("$tool" -i "$dir/grey.y4m" -o "$dir/pick.png" --quiet --subports 1,2 --ptz 0.3,0.4 \
    --marks $mode --pick 0.3,0.4)
  echo "$pick" | grep -q "result 0x00000001 sub-port 1" || { echo "FAIL pick $mode: $pick"; failed=1; }
  pick=$("$tool" -i "$dir/grey.y4m" -o "$dir/pick.png" --quiet --subports 1,2 --ptz 0.3,0.4 \
    --marks $mode --pick 0.9,0.9)
  echo "$pick" | grep -q "result 0x80000006 sub-port -1" || { echo "FAIL miss $mode: $pick"; failed=1; }
done
# Mesh views against a numpy rasterisation of the mesh through the camera (morph_model.py):
# the same pixels lit, none off the model's edges, the centre pixel's colour, and inside the lit
# pixels a mean difference of at most 1 (measured on llvmpipe: 0.50 to 0.56).
morph="$(dirname "$model")/morph_model.py"
# mesh_check NAME PNG EFFECT MODEL-ARGS... (lit_slack: lit pixels the two may differ by)
lit_slack=0
mesh_check() {
  local name="$1" png="$2" effect="$3" verdict
  shift 3
  ffmpeg -v error -y -i "$png" -f rawvideo -pix_fmt rgba "$dir/mesh.rgba"
  verdict=$(/usr/bin/python3 "$morph" "$dir/ref.yuv" $W $H "$dir/mesh.rgba" $W $H $effect "$@" 2>&1)
  if echo "$verdict" | awk -v slack=$lit_slack '{split($1,l,"[=/]"); split($2,s,"=");
      split($3,c,"="); split($4,m,"=");
      exit !(l[2] > 0 && l[2] - l[3] <= slack && l[3] - l[2] <= slack && s[2] == 0 && c[2] <= 0.5 &&
      m[2] <= 1 && $5 == "probe=ok")}'; then
    echo "ok $name: $verdict"
  else
    echo "FAIL $name: $verdict"
    failed=1
  fi
}
# Every step of a transition draws. From the middle of the cylinder-to-semisphere transition on,
# the steps do not depend on the cells' speeds (the far shapes are a few pixels, the last the
# near bowl, whose faces need the depth test).
for effect in 20 21; do
  rm -f "$dir"/anim6_*.png
  if ! "$tool" -i "$dir/in.y4m" -o "$dir/x.png" --quiet --effect $effect --window ${W}x${H} \
    --anim-all 6:10 "$dir"; then
    echo "FAIL anim-all $effect"
    failed=1
    continue
  fi
  [ "$(ls "$dir"/anim6_*.png | wc -l)" -eq 11 ] || { echo "FAIL anim-all count"; failed=1; }
  for step in 5 6 7 8 9 10; do
    mesh_check "transition 6 on $effect step $step" "$dir/anim6_$(printf %02d $step).png" \
      $effect $step 10
  done
done
# The split cylinders flat (pitch 0, rate 1) and rolled up (pi/4, rate 0) through their
# orthographic camera.
for effect in 15 16; do
  for pitch in 0 0.7853982; do
    if "$tool" -i "$dir/in.y4m" -o "$dir/split.png" --quiet --effect $effect \
      --window ${W}x${H} --pitch $pitch 2>"$dir/err"; then
      mesh_check "split $effect at $pitch" "$dir/split.png" $effect $pitch
    else
      echo "FAIL split $effect at $pitch: sr_render: $(cat "$dir/err")"
      failed=1
    fi
  done
done
# The other mesh views at their starting view values and turned: the same checks, the centre
# pixel on the mesh (or, looking through the cylinders and the planet's hole, black) where the
# model puts it. Turned views may differ by a few lit pixels along slanted edges (measured: 2).
for view in "13" "14" "17" "18" "19" "13 0.4 0.5" "14 0.3 -0.6" "17 -0.5 1.0" "18 0.1 0.3" \
  "19 -0.2 -0.1"; do
  set -- $view
  turned=()
  [ $# -eq 3 ] && turned=(--pitch $2 --yaw $3)
  if "$tool" -i "$dir/in.y4m" -o "$dir/view.png" --quiet --effect $1 --window ${W}x${H} \
    "${turned[@]}" 2>"$dir/err"; then
    lit_slack=$((($# - 1) * 4))
    mesh_check "mesh view $view" "$dir/view.png" "$@"
    lit_slack=0
  else
    echo "FAIL mesh view $view: sr_render: $(cat "$dir/err")"
    failed=1
  fi
done
# Refusals: exit 1 with the codes of the parameter manager.
expect() {
  local name="$1" code="$2"
  shift 2
  "$tool" -i "$dir/in.y4m" -o "$dir/x.png" --quiet "$@" 2>"$dir/err"
  if [ $? -ne 1 ] || ! grep -q "$code" "$dir/err"; then
    echo "FAIL $name: $(cat "$dir/err")"
    failed=1
  else
    echo "ok $name"
  fi
}
expect "two window effects" 0x80000002 --subports 1,5
expect "ceiling beside floor" 0x80000002 --subports 2,3
expect "circle bound 0.4 open" 0x80000006 --effect 1 --fish 0.4,1,0,1
expect "PTZ at the rim" 0x80000006 --effect 2 --ptz 0.5,0
expect "range too small" 0x80000006 --effect 2 --range 0.0000099
expect "range NaN" 0x80000006 --effect 2 --range nan
expect "sector outside the circle" 0x80000017 --effect 24 --ptz 0.9,0.9
exit $failed

#!/bin/bash
# sr_render's overlays, drawn from the sub-port's draw callback on Mesa, against the numpy
# model of their geometry and programs (render/sr/tests/overlay_model.py): the picture drawn
# without overlays under the same geometry is the frame they are blended over.
set -u
tool="$1"
model="$2"
for judge in ffmpeg ffprobe /usr/bin/python3; do
  command -v "$judge" >/dev/null || { echo "judge missing: $judge"; exit 1; }
done
/usr/bin/python3 -c 'import numpy' 2>/dev/null || { echo "judge missing: python3-numpy"; exit 1; }
dir=$(mktemp -d /tmp/sr_overlay_test.XXXXXX)
trap 'rm -rf "$dir"' EXIT
ffmpeg -v error -y -f lavfi -i "testsrc2=size=320x240" -frames:v 1 -pix_fmt yuv420p \
  "$dir/frame.y4m" || exit 1
ffmpeg -v error -y -f lavfi -i "testsrc2=size=1280x720" -frames:v 1 -pix_fmt yuv420p \
  "$dir/hd.y4m" || exit 1
# Images: RGBA with an alpha ramp (sent as RGBA and as RGB565) and a 4:2:0 picture (YV12).
ffmpeg -v error -y -f lavfi -i "testsrc=size=64x48" \
  -vf "format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='X*4'" -frames:v 1 "$dir/img.png" ||
  exit 1
ffmpeg -v error -y -f lavfi -i "testsrc=size=64x48" -frames:v 1 -pix_fmt yuv420p \
  "$dir/img.y4m" || exit 1
failed=0
# check NAME FRAME "GEOMETRY OPTIONS" OVERLAY OPTIONS... (the base picture of a frame and
# geometry is drawn once)
check() {
  local name="$1" frame="$2" geometry="$3"
  shift 3
  local base
  base="$dir/base-$(basename "$frame")-$(echo "$geometry" | tr -c 'a-z0-9' _).png"
  if { [[ -f $base ]] || "$tool" -i "$frame" -o "$base" --quiet $geometry 2>"$dir/err"; } &&
    "$tool" -i "$frame" -o "$dir/out.png" --quiet $geometry "$@" 2>"$dir/err"; then
    :
  else
    echo "FAIL $name: sr_render: $(cat "$dir/err")"
    failed=1
    return
  fi
  local verdict
  if verdict=$(/usr/bin/python3 "$model" "$base" "$dir/out.png" $geometry "$@" 2>&1); then
    echo "ok $name: $verdict"
  else
    echo "FAIL $name: $verdict"
    failed=1
  fi
}
f="$dir/frame.y4m"
images() {  # the three formats at one alpha, in three places
  echo --image "$dir/img.png:$2,$3,0.05,0.3:$1:rgba" --image "$dir/img.png:$2,$3,0.35,0.6:$1:rgb565" \
    --image "$dir/img.y4m:$2,$3,0.65,0.95:$1:yv12"
}
# Over each other in the callback's order: mosaic, images, blocks, lines (one width-4 line
# 7 pixels tall, a diagonal, a closed triangle).
check "mosaic, images at alpha 0.5, blocks and lines" "$f" "" --mosaic 0.1,0.6,0.3,0.7:10 \
  $(images 0.5 0.05 0.45) --block "0.1,0.1 0.3,0.1 0.3,0.3 0.1,0.3:00FF0080" \
  --block "0.5,0.5 0.9,0.6 0.6,0.9:FF00FFFF" --line "0.1,0.5 0.9,0.5:FF0000FF:4" \
  --line "0.1,0.2 0.803,0.9:00FF00C0:3" --line "0.2,0.2 0.5,0.3 0.3,0.6:0000FFFF:2:closed"
check "images at alpha 0 and 1" "$f" "" $(images 0 0.05 0.45) $(images 1 0.55 0.95)
check "a half-height destination: lines twice as tall" "$f" "--dst 0.5,1,0,1" \
  --line "0.1,0.5 0.9,0.5:FF0000FF:4" --image "$dir/img.png:0.25,0.45,0.25,0.45:1:rgba"
check "horizontal flip" "$f" "--flip h" --line "0.25,0.1 0.25,0.9:FF0000FF:2" \
  --block "0.1,0.6 0.2,0.6 0.2,0.8:FFFF00FF" --image "$dir/img.png:0.25,0.45,0.25,0.45:1"
check "vertical flip" "$f" "--flip v" --line "0.1,0.25 0.9,0.25:FF0000FF:2" \
  --block "0.1,0.6 0.2,0.6 0.2,0.8:FFFF00FF" --image "$dir/img.png:0.25,0.45,0.25,0.45:1"
check "a sub-port drawing the planes itself" "$f" "--direct" --line "0.1,0.1 0.9,0.15:FF0000FF:4" \
  --block "0.1,0.6 0.2,0.6 0.2,0.8:FFFF00FF" --image "$dir/img.png:0.25,0.45,0.25,0.45:1"
check "mosaic 16 on 1280x720" "$dir/hd.y4m" "" --mosaic 0,1,0.25,0.5:16
# A refused overlay fails the run with its code.
if "$tool" -i "$f" -o "$dir/out.png" --quiet --mosaic 0,1,0,1:0 2>"$dir/err" ||
  ! grep -q "SR_DrawMosaic failed: 0x80000006" "$dir/err"; then
  echo "FAIL block size 0: $(cat "$dir/err")"
  failed=1
else
  echo "ok block size 0 refused"
fi
exit $failed

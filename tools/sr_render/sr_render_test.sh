#!/bin/bash
# sr_render's PNG, read back by ffmpeg, against the numpy model of the colour stage
# (render/sr/tests/yuv_model.py): one case per option.
set -u
tool="$1"
model="$2"
for judge in ffmpeg /usr/bin/python3; do
  command -v "$judge" >/dev/null || { echo "judge missing: $judge"; exit 1; }
done
/usr/bin/python3 -c 'import numpy' 2>/dev/null || { echo "judge missing: python3-numpy"; exit 1; }
dir=$(mktemp -d /tmp/sr_render_test.XXXXXX)
trap 'rm -rf "$dir"' EXIT
W=320 H=240
ffmpeg -v error -y -f lavfi -i "testsrc2=size=${W}x${H},noise=alls=8:allf=t" -frames:v 2 \
  -pix_fmt yuv420p "$dir/in.y4m" || exit 1
# The second frame as raw I420 (the model's input) and in the other layouts.
ffmpeg -v error -y -i "$dir/in.y4m" -vf "select=eq(n\,1)" -frames:v 1 -f rawvideo \
  -pix_fmt yuv420p "$dir/ref.yuv" || exit 1
ffmpeg -v error -y -i "$dir/in.y4m" -vf "select=eq(n\,1)" -frames:v 1 -f rawvideo \
  -pix_fmt nv12 "$dir/ref.nv12" || exit 1
ffmpeg -v error -y -i "$dir/in.y4m" -vf "select=eq(n\,1)" -frames:v 1 -f rawvideo \
  -pix_fmt nv21 "$dir/ref.nv21" || exit 1
failed=0
# check NAME WINDOW_W WINDOW_H "MODEL OPTIONS" -- TOOL ARGS...
check() {
  local name="$1" ww="$2" wh="$3" model_options="$4"
  shift 5
  if ! "$tool" -o "$dir/out.png" --quiet "$@" 2>"$dir/err"; then
    echo "FAIL $name: sr_render: $(cat "$dir/err")"
    failed=1
    return
  fi
  ffmpeg -v error -y -i "$dir/out.png" -vf vflip -f rawvideo -pix_fmt rgba "$dir/out.rgba"
  local verdict
  verdict=$(/usr/bin/python3 "$model" "$dir/ref.yuv" $W $H "$dir/out.rgba" "$ww" "$wh" \
    $model_options 2>&1)
  if ! echo "$verdict" | awk '{split($1,a,"="); split($2,b,"="); exit !(a[2] <= 3 && b[2] <= 0.01)}'; then
    echo "FAIL $name: $verdict"
    failed=1
  else
    echo "ok $name: $verdict"
  fi
}
check "y4m frame 1" $W $H "" -- -i "$dir/in.y4m" --frame 1
check "raw nv12" $W $H "" -- -i "$dir/ref.nv12" --size ${W}x${H} --format nv12
check "raw nv21 direct" $W $H "" -- -i "$dir/ref.nv21" --size ${W}x${H} --format nv21 --direct
check "window and destination" 640 480 "--dst 0.5,1,0,0.5" -- -i "$dir/in.y4m" --frame 1 \
  --window 640x480 --dst 0.5,1,0,0.5
check "source" 160 120 "--src 0.25,0.75,0.25,0.75" -- -i "$dir/in.y4m" --frame 1 \
  --window 160x120 --src 0.25,0.75,0.25,0.75
check "rotate 90" $H $W "--rotate 90" -- -i "$dir/in.y4m" --frame 1 --window ${H}x${W} --rotate 90
check "flip h" $W $H "--flip h" -- -i "$dir/in.y4m" --frame 1 --flip h
check "post" $W $H "--post --brightness 0.2 --saturation -0.5" -- -i "$dir/in.y4m" --frame 1 \
  --post brightness=0.2,saturation=-0.5
check "blur" $W $H "--blur 3 --margin 3" -- -i "$dir/in.y4m" --frame 1 --post blur=3
check "capture" $W $H "" -- -i "$dir/in.y4m" --frame 1 --capture
check "effect 0" $W $H "" -- -i "$dir/in.y4m" --frame 1 --effect 0
# A crop of 304 x 224 at (8, 8) of the picture in memory.
/usr/bin/python3 - "$dir" $W $H <<'PY'
import sys, numpy as np
d, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
raw = np.fromfile(d + "/ref.yuv", np.uint8)
y = raw[:w*h].reshape(h, w)[8:232, 8:312]
u = raw[w*h:w*h*5//4].reshape(h//2, w//2)[4:116, 4:156]
v = raw[w*h*5//4:].reshape(h//2, w//2)[4:116, 4:156]
np.concatenate([y.ravel(), u.ravel(), v.ravel()]).tofile(d + "/crop.yuv")
PY
cp "$dir/ref.yuv" "$dir/full.yuv"
mv "$dir/crop.yuv" "$dir/ref_crop.yuv"
W0=$W H0=$H
W=304 H=224
cp "$dir/ref_crop.yuv" "$dir/ref.yuv"
check "crop" 304 224 "" -- -i "$dir/full.yuv" --size ${W0}x${H0} --format i420 \
  --crop ${W0},${H0},232,8,312,8
# Bad input: exit 2 for usage, 1 for a frame that is not there.
"$tool" -i "$dir/in.y4m" -o "$dir/x.png" --rotate 45 2>/dev/null; [ $? -eq 2 ] || { echo "FAIL usage"; failed=1; }
"$tool" -i "$dir/in.y4m" -o "$dir/x.png" --frame 9 2>/dev/null; [ $? -eq 1 ] || { echo "FAIL frame"; failed=1; }
exit $failed

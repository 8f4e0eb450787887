#!/bin/bash
# The system font rebuilt by sr_render against the installed font (fontTools reads it, the
# directory is checked word by word), and texts drawn over a frame: Chinese and Latin from the
# rebuilt system font, one text with smooth edges, several with hard edges in their own
# colours, backgrounds around their texts.
set -u
tool="$1"
judge="$2"
for program in ffmpeg fc-match /usr/bin/python3; do
  command -v "$program" >/dev/null || { echo "judge missing: $program"; exit 1; }
done
for module in numpy fontTools; do
  /usr/bin/python3 -c "import $module" 2>/dev/null || { echo "judge missing: python3 $module"; exit 1; }
done
dir=$(mktemp -d /tmp/sr_text_test.XXXXXX)
trap 'rm -rf "$dir"' EXIT
failed=0
result() {  # NAME STATUS TEXT
  if [[ $2 == 0 ]]; then echo "ok $1: $3"; else echo "FAIL $1: $3"; failed=1; fi
}
for family in "Noto Sans CJK SC:4f54544f" "DejaVu Sans:00010000"; do
  name="${family%%:*}"
  file=$(fc-match -f '%{file}' "$name")
  out=$(QV_SYSTEM_FONT="$name" "$tool" --dump-system-font "$dir/font.otf" 2>&1) || {
    result "rebuilt $name" 1 "$out"
    continue
  }
  verdict=$(/usr/bin/python3 "$judge" "$dir/font.otf" "$file" "${family##*:}" 2>&1)
  result "rebuilt $name" $? "$verdict"
done
ffmpeg -v error -y -f lavfi -i "color=c=0x204060:size=320x240" -frames:v 1 -pix_fmt yuv420p \
  "$dir/frame.y4m" || exit 1
"$tool" -i "$dir/frame.y4m" -o "$dir/base.png" --quiet || exit 1
# draw NAME TOOL-OPTIONS... : sr_render's picture and what changed, as numpy arrays in a script
draw() {
  "$tool" -i "$dir/frame.y4m" -o "$dir/out.png" --quiet "$@" 2>"$dir/err" || {
    cat "$dir/err"
    return 1
  }
}
measure() {  # PYTHON: base, out (H x W x 3 ints) and changed (mask) are defined
  /usr/bin/python3 - "$dir/base.png" "$dir/out.png" <<PY
import subprocess, sys
import numpy as np
def read(path):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         capture_output=True, check=True).stdout
    return np.frombuffer(raw, np.uint8).reshape(240, 320, 3).astype(int)
base, out = read(sys.argv[1]), read(sys.argv[2])
changed = np.abs(out - base).max(-1) > 0
ys, xs = np.nonzero(changed)
$1
PY
}
# The system font draws Chinese and Latin: each half of the line has ink.
if draw --text "中文字体 Latin:0.05,0.4:28,28:FFFFFFFF"; then
  verdict=$(measure '
left, right = changed[:, :110].sum(), changed[:, 150:].sum()
print(f"ink left {left} right {right}")
sys.exit(0 if left > 100 and right > 100 else 1)')
  result "Chinese and Latin from the system font" $? "$verdict"
else
  result "Chinese and Latin from the system font" 1 "$(cat "$dir/err")"
fi
# One text: coverage drawn in its colour, so its edges hold intermediate values.
draw --text "Smooth:0.1,0.3:40,40:FF0000FF" --font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
verdict=$(measure '
full = (out[changed] == [255, 0, 0]).all(-1).sum()
partial = changed.sum() - full
print(f"{full} solid, {partial} blended pixels")
sys.exit(0 if full > 50 and partial > 50 else 1)')
result "one text has smooth edges" $? "$verdict"
# Several texts: every pixel drawn is exactly one of their colours.
draw --text "Hard:0.1,0.2:40,40:FF0000FF" --text "Edges:0.1,0.6:40,40:00FF00FF" \
  --font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
verdict=$(measure '
red = (out == [255, 0, 0]).all(-1) & changed
green = (out == [0, 255, 0]).all(-1) & changed
other = changed & ~red & ~green
print(f"{red.sum()} red, {green.sum()} green, {other.sum()} other")
sys.exit(0 if red.sum() > 50 and green.sum() > 50 and other.sum() == 0 and ys[red[ys, xs]].max() < 0.6 * 240 else 1)')
result "several texts have hard edges in their own colours" $? "$verdict"
# A background: a block reaching 0.01 beyond the text, every text pixel inside it.
draw --text "Box:0.3,0.3:40,40:FF0000FF:bg=0000FFFF" \
  --font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
verdict=$(measure '
blue = (out == [0, 0, 255]).all(-1)
by, bx = np.nonzero(blue)
inside = np.zeros_like(changed)
inside[by.min():by.max() + 1, bx.min():bx.max() + 1] = True
text = changed & ~blue
ty, tx = np.nonzero(text)
margin_l, margin_t = tx.min() - bx.min(), ty.min() - by.min()
print(f"background {bx.min()}..{bx.max()} x {by.min()}..{by.max()}, text {tx.min()}..{tx.max()} x "
      f"{ty.min()}..{ty.max()}, left margin {margin_l} top margin {margin_t}")
ok = not (text & ~inside).any() and abs(bx.min() - (0.3 - 0.01) * 320) <= 1 and margin_t >= 1
sys.exit(0 if ok else 1)')
result "a background around its text" $? "$verdict"
exit $failed

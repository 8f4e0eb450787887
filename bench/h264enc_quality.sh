#!/usr/bin/env bash
# Quality of the H264ENC_* encoder beside x264 at matched settings: one
# thread, GOP 25, no B frames, one reference, --tune psnr, the same target
# rates. PSNR-Y and SSIM from ffmpeg's psnr and ssim filters, the achieved
# rates, and the BD-rate and BD-PSNR against x264 superfast and ultrafast.
#   bench/h264enc_quality.sh [build/release] [seconds]
set -euo pipefail
build=${1:-build/release}
seconds=${2:-4}
enc=$build/tools/h264enc
dir=$(mktemp -d /tmp/h264enc_quality.XXXXXX)
trap 'rm -rf "$dir"' EXIT
rates="512 1024 2048 4096"

measure() {  # measure SRC SIZE STREAM -> "kbps psnr_y ssim"
  local src=$1 size=$2 stream=$3
  local bytes; bytes=$(stat -c %s "$stream")
  local log; log=$(ffmpeg -nostdin -v info -i "$stream" -f rawvideo -pix_fmt yuv420p -s "$size" -r 25 -i "$src" \
    -lavfi "[0:v][1:v]psnr=stats_file=-:shortest=1;[0:v][1:v]ssim=shortest=1" -f null - 2>&1 >/dev/null || true)
  local y ssim
  y=$(echo "$log" | sed -n 's/.*PSNR y:\([0-9.inf]*\).*/\1/p' | tail -1)
  ssim=$(echo "$log" | sed -n 's/.*SSIM Y:\([0-9.]*\).*/\1/p' | tail -1)
  echo "$(python3 -c "print(round($bytes*8/$seconds/1000,1))") $y $ssim"
}

for clip in "1280x720 mandelbrot" "1920x1080 mandelbrot" "1920x1080 testsrc2"; do
  set -- $clip
  size=$1 source=$2
  src=$dir/$size.yuv
  ffmpeg -nostdin -v error -y -f lavfi -i "$source=size=$size:rate=25" -t "$seconds" -pix_fmt yuv420p -f rawvideo "$src"
  w=${size%x*} h=${size#*x}
  : > "$dir/points"
  for kbps in $rates; do
    "$enc" -i "$src" -s "$size" --fps 25 --kbps "$kbps" --gop 25 --me 5 --cabac 1 --quiet -o "$dir/ours.264"
    echo "ours $kbps $(measure "$src" "$size" "$dir/ours.264")" >> "$dir/points"
    for preset in superfast ultrafast; do
      ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt yuv420p -s "$size" -r 25 -i "$src" -c:v libx264 \
        -preset "$preset" -tune psnr -threads 1 -g 25 -bf 0 -refs 1 -b:v "${kbps}k" -f h264 "$dir/x264.264"
      echo "$preset $kbps $(measure "$src" "$size" "$dir/x264.264")" >> "$dir/points"
    done
  done
  echo "== $size $source, $seconds s"
  python3 - "$dir/points" <<'PY'
import math, sys
rows = [l.split() for l in open(sys.argv[1])]
by = {}
for name, target, kbps, y, ssim in rows:
    by.setdefault(name, []).append((float(kbps), float(y), float(ssim), int(target)))
print(f"{'encoder':10} {'target':>6} {'kbit/s':>8} {'PSNR-Y':>7} {'SSIM':>7}")
for name, pts in by.items():
    for kbps, y, ssim, target in pts:
        print(f"{name:10} {target:6d} {kbps:8.1f} {y:7.3f} {ssim:7.4f}")

def cubic(xs, ys):  # least squares cubic through the points (exact for four)
    n = 4
    a = [[sum(x ** (i + j) for x in xs) for j in range(n)] for i in range(n)]
    b = [sum(y * x ** i for x, y in zip(xs, ys)) for i in range(n)]
    for c in range(n):  # Gaussian elimination
        p = max(range(c, n), key=lambda r: abs(a[r][c]))
        a[c], a[p], b[c], b[p] = a[p], a[c], b[p], b[c]
        for r in range(c + 1, n):
            f = a[r][c] / a[c][c]
            for k in range(c, n): a[r][k] -= f * a[c][k]
            b[r] -= f * b[c]
    coef = [0.0] * n
    for r in range(n - 1, -1, -1):
        coef[r] = (b[r] - sum(a[r][k] * coef[k] for k in range(r + 1, n))) / a[r][r]
    return coef

def integral(coef, lo, hi):
    return sum(c / (i + 1) * (hi ** (i + 1) - lo ** (i + 1)) for i, c in enumerate(coef))

def bd(ref, test):
    lr = [math.log10(p[0]) for p in ref]; yr = [p[1] for p in ref]
    lt = [math.log10(p[0]) for p in test]; yt = [p[1] for p in test]
    lo, hi = max(min(lr), min(lt)), min(max(lr), max(lt))
    psnr = (integral(cubic(lr, yr), lo, hi) - integral(cubic(lt, yt), lo, hi)) / (hi - lo)
    lo2, hi2 = max(min(yr), min(yt)), min(max(yr), max(yt))
    rate = (integral(cubic(yt, lt), lo2, hi2) - integral(cubic(yr, lr), lo2, hi2)) / (hi2 - lo2)
    return -psnr, (10 ** rate - 1) * 100

for peer in ("superfast", "ultrafast"):
    d_psnr, d_rate = bd(by[peer], by["ours"])
    print(f"ours against x264 {peer}: BD-PSNR {d_psnr:+.3f} dB, BD-rate {d_rate:+.1f} %")
PY
done

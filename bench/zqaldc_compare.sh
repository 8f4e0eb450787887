#!/usr/bin/env bash
# Lens correction table mode beside OpenCV's cv::remap (CV_16SC2 maps with
# their 5-bit fractions, one thread: bilinear luma and nearest chroma, as
# table mode does), 1920x1080 YV12, the same camera model. Each side runs in
# a fresh process per round, ROUNDS times (at least 6), and reports its own
# CPU milliseconds per frame after its maps are made; prints the median and
# range of OpenCV's time over ours, with the load.
set -euo pipefail
build=${1:-build/release}
rounds=${ROUNDS:-6}
peer() {
  /usr/bin/python3 - <<'PY'
import time

import cv2
import numpy as np

cv2.setNumThreads(1)
W, H = 1920, 1080
K = np.array([[1800, 0, 960], [0, 1050, 540], [0, 0, 1]], np.float64)
D = np.array([-0.3, 0.1, 0.001, -0.0015, -0.01])
mx, my = cv2.initUndistortRectifyMap(K, D, None, K, (W, H), cv2.CV_32FC1)
m1, m2 = cv2.convertMaps(mx, my, cv2.CV_16SC2)
c1, _ = cv2.convertMaps(mx[::2, ::2] / 2, my[::2, ::2] / 2, cv2.CV_16SC2)
y = (np.arange(W * H) % 251).astype(np.uint8).reshape(H, W)
u = y[::2, ::2].copy()
v = u.copy()
n = 40
t0 = time.process_time()
for _ in range(n):
    cv2.remap(y, m1, m2, cv2.INTER_LINEAR)
    cv2.remap(u, c1, None, cv2.INTER_NEAREST)
    cv2.remap(v, c1, None, cv2.INTER_NEAREST)
print(f"{(time.process_time() - t0) / n * 1000:.3f}")
PY
}
ours() {
  "$build/bench/bench_zqaldc" --benchmark_filter='^BM_Table$' --benchmark_format=csv 2>/dev/null |
    grep '^"BM_Table"' | awk -F, '{print $4}'
}
ratios=()
for ((r = 1; r <= rounds; ++r)); do
  o=$(ours)
  p=$(peer)
  echo "round $r: ours ${o} ms, cv::remap ${p} ms per frame (CPU)"
  ratios+=("$(awk -v a="$o" -v b="$p" 'BEGIN {printf "%.3f", b / a}')")
done
sorted=$(printf '%s\n' "${ratios[@]}" | sort -n)
echo "ours : cv::remap speed, median $(echo "$sorted" | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')x," \
  "range $(echo "$sorted" | head -1)-$(echo "$sorted" | tail -1)x; load $(cut -d' ' -f1 /proc/loadavg)"

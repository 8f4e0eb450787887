#!/usr/bin/python3
"""Judges the lens correction with OpenCV's camera model.

Reads a folder written by zqaldc_oracle_test: params.txt (input and output
size, camera, ratio), pos.f64 (the per-pixel mode's source positions),
map.i16 and frac.u8 (table mode's table), in_y.u8 and out_y.u8 (table mode's
luma); pos.f64 and the table are optional, and in_c1/out_c1, in_c2/out_c2
(chroma planes in buffer order) are judged when present. Builds the new
camera matrix as the decoder's model does, but from
cv2.undistortPoints of the 9 x 9 grid, takes cv2.initUndistortRectifyMap's
maps for it and checks: positions of both modes within 0.01 pixel, and the
table-mode luma equal to the 8-bit fixed-point bilinear of OpenCV's maps on
at least 99.9 % of the pixels away from the edge of the valid area, within
1 elsewhere. Prints one line; exit status 1 when a check fails."""
import os
import sys

import cv2
import numpy as np

d = sys.argv[1]
p = open(d + "/params.txt").read().split()
W, H, w, h = (int(x) for x in p[:4])
fx, fy, cx, cy, k1, k2, k3, p1, p2, ratio = (float(np.float32(x)) for x in p[4:14])

# Crop window of a ratio below 1.
top = bottom = left = right = 0
if ratio < 1:
    ex, ey = int(cx + 0.5), int(cy + 0.5)
    hx, hy = min(ex, W - ex), min(ey, H - ey)
    if hx < hy:
        hw, hh = int(hx * ratio + 0.5), int(hx * ratio * H / W + 0.5)
    else:
        hh, hw = int(hy * ratio + 0.5), int(hy * ratio * W / H + 0.5)
    top, bottom, left, right = ey - hh, H - ey - hh, ex - hw, W - ex - hw

K = np.array([[fx, 0, cx], [0, fy, cy], [0, 0, 1]], np.float64)
D = np.array([k1, k2, p1, p2, k3], np.float64)
grid = np.array([[j * W / 8.0, i * H / 8.0] for i in range(9) for j in range(9)], np.float64)
und = cv2.undistortPoints(grid.reshape(-1, 1, 2), K, D).reshape(9, 9, 2)
X, Y = und[..., 0], und[..., 1]
b = 0.38 if ratio <= 1 else min(max(ratio - 1 + 0.38, 0.38), 1.0)
il, ir, it, ib = X[:, 0].max(), X[:, 8].min(), Y[0, :].max(), Y[8, :].min()
ol, orr, ot, ob = X.min(), X.max(), Y.min(), Y.max()
nfx = (1 - b) * W / (ir - il) + b * W / (orr - ol)
ncx = -(1 - b) * il * W / (ir - il) - b * ol * W / (orr - ol)
nfy = (1 - b) * H / (ib - it) + b * H / (ob - ot)
ncy = -(1 - b) * it * H / (ib - it) - b * ot * H / (ob - ot)
Kn = np.array([[nfx, 0, ncx], [0, nfy, ncy], [0, 0, 1]], np.float64)
mapx, mapy = cv2.initUndistortRectifyMap(K, D, None, Kn, (W, H), cv2.CV_32FC1)

xs = np.trunc((np.arange(w) + 0.5) * (W - left - right) / w - 0.5 + left).astype(np.int64)
ys = np.trunc((np.arange(h) + 0.5) * (H - top - bottom) / h - 0.5 + top).astype(np.int64)
ex = mapx[np.ix_(ys, xs)].astype(np.float64)
ey = mapy[np.ix_(ys, xs)].astype(np.float64)

ok = True
# Positions and the table are judged when the folder has them (a caller of the
# library hands in only pictures).
pos_err = table_err = 0.0
if os.path.exists(d + "/pos.f64"):
    pos = np.fromfile(d + "/pos.f64", np.float64).reshape(h, w, 2)
    pos_err = max(np.abs(pos[..., 0] - ex).max(), np.abs(pos[..., 1] - ey).max())
    ok &= pos_err < 0.01

cv_inside = (ex >= 0) & (ey >= 0) & (ex < W - 1) & (ey < H - 1)
if os.path.exists(d + "/map.i16"):
    m = np.fromfile(d + "/map.i16", np.int16).reshape(h, w, 2).astype(np.float64)
    f = np.fromfile(d + "/frac.u8", np.uint8).reshape(h, w, 2).astype(np.float64)
    ours_inside = (m != 0).any(axis=2) | (f != 0).any(axis=2)
    table_err = max(np.abs(m[..., 0] + f[..., 0] / 256 - ex)[ours_inside].max(),
                    np.abs(m[..., 1] + f[..., 1] / 256 - ey)[ours_inside].max())
    ok &= table_err < 0.01

# The fixed-point bilinear of OpenCV's maps; outside pixels read entry 0
# with no fraction, whose sample is black.
src = np.fromfile(d + "/in_y.u8", np.uint8).reshape(H, W).astype(np.int64)
src[0, 0] = 0
u = np.where(cv_inside, np.trunc(ex), 0).astype(np.int64)
v = np.where(cv_inside, np.trunc(ey), 0).astype(np.int64)
fu = np.where(cv_inside, np.trunc((ex - u) * 256), 0).astype(np.int64)
fv = np.where(cv_inside, np.trunc((ey - v) * 256), 0).astype(np.int64)
a = (fu * fv) >> 8
u1 = np.minimum(u + 1, W - 1)
v1 = np.minimum(v + 1, H - 1)
model = ((256 - fu - fv + a) * src[v, u] + (fu - a) * src[v, u1] + (fv - a) * src[v1, u] + a * src[v1, u1]) >> 8
out = np.fromfile(d + "/out_y.u8", np.uint8).reshape(h, w).astype(np.int64)
# The edge of the valid area: pixels whose 3 x 3 neighbourhood is not all
# inside (or all outside) for OpenCV.
pad = np.pad(cv_inside, 1, mode="edge")
mixed = np.zeros_like(cv_inside)
for dy in (-1, 0, 1):
    for dx in (-1, 0, 1):
        mixed |= pad[1 + dy:1 + dy + h, 1 + dx:1 + dx + w] != cv_inside
judged = ~mixed
diff = np.abs(out - model)
equal = (diff[judged] == 0).mean()
ok &= equal >= 0.999 and diff[judged].max() <= 1

# Chroma planes (in_c1.u8 / out_c1.u8 ... in buffer order) when given: each
# output sample is the input sample nearest to OpenCV's position of the even
# luma pixel; smooth planes, so a position on the other side of an integer
# moves the sample by at most 1.
chroma = ""
for c in (1, 2):
    if not os.path.exists(d + f"/in_c{c}.u8"):
        continue
    cs = np.fromfile(d + f"/in_c{c}.u8", np.uint8).reshape(H // 2, W // 2).astype(np.int64)
    co = np.fromfile(d + f"/out_c{c}.u8", np.uint8).reshape(h // 2, w // 2).astype(np.int64)
    ce = np.minimum((v[::2, ::2] + 1) >> 1, H // 2 - 1)
    cu = np.minimum((u[::2, ::2] + 1) >> 1, W // 2 - 1)
    cmodel = cs[ce, cu]
    cj = judged[::2, ::2] & cv_inside[::2, ::2]
    cdiff = np.abs(co - cmodel)[cj]
    ok &= cdiff.max() <= 1 and (cdiff == 0).mean() >= 0.95
    chroma += f"; chroma plane {c} equal on {100 * (cdiff == 0).mean():.2f} % (max diff {cdiff.max()})"

print(f"ratio {ratio:g}: K' fx {nfx:.3f} fy {nfy:.3f} cx {ncx:.3f} cy {ncy:.3f}; "
      f"per-pixel positions within {pos_err:.5f} px, table within {table_err:.5f} px; "
      f"luma equal on {100 * equal:.3f} % of {judged.sum()} pixels (max diff {diff[judged].max()}, "
      f"{mixed.sum()} edge pixels left out){chroma}")
sys.exit(0 if ok else 1)

#!/usr/bin/env python3
"""Judges a fisheye sub-port drawn by the render library against a numpy evaluation of the
dewarping of its effect.

The model converts the I420 frame to the RGBA picture the back end renders once (limited-range
BT.601 sampled at texel centres, stored as 8 bits), works out the view's pan, tilt and zoom
from the PTZ position and range as the parameter manager is to, maps every pixel centre of the
window to the picture by the effect's mapping, and samples the picture there bilinearly as GL
does. It compares with the window drawn (RGBA, rows from the top).

Prints "psnr=<dB> mad=<mean absolute difference> max=<largest> probe=<ok|what failed>".
"""
import argparse
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from yuv_model import bilinear, colour  # noqa: E402


def rgba_picture(path, w, h):
    raw = np.fromfile(path, np.uint8)
    planes = [raw[:w * h].reshape(h, w),
              raw[w * h:w * h * 5 // 4].reshape(h // 2, w // 2),
              raw[w * h * 5 // 4:w * h * 3 // 2].reshape(h // 2, w // 2)]
    u, v = np.meshgrid((np.arange(w) + 0.5) / w, (np.arange(h) + 0.5) / h)
    rgb = colour(planes, u, v)
    return np.clip(np.rint(np.clip(rgb, 0, 1) * 255), 0, 255).astype(np.uint8)


def view(effect, x, y, rng):
    """Pan cos/sin, tilt cos/sin and zoom of a PTZ view at (x, y) with range rng."""
    zoom = 0.835 if rng is None else rng * 7 + 0.8
    if effect == 24:
        if rng is None and x is None:
            return 1.0, 0.0, 0.7071068, 0.70710677, 0.505
        zoom = 0.505 if rng is None else min(zoom - 0.33, 0.505)
    if x is None:
        return 1.0, 0.0, 1.0, 0.0, zoom
    if effect == 24:
        if y == 0.5:
            y -= 0.01
        a = math.atan(abs(x - 0.5) / abs(y - 0.5))
        x = 0.5 - 0.25 * math.sin(a) if x <= 0.5 else 0.5 + 0.25 * math.sin(a)
        y = 0.5 - 0.25 * math.cos(a) if y <= 0.5 else 0.5 + 0.25 * math.cos(a)
    if effect == 4:
        vs = 2 * (y - 0.5)
        vc = math.cos(math.asin(vs))
        hs = 2 * (x - 0.5) / vc
        return math.cos(math.asin(hs)), hs, vc, vs, zoom
    e = math.hypot(x - 0.5, y - 0.5)
    if e < 0.001:
        return 1.0, 0.0, 1.0, 0.0, zoom
    hs = (0.5 - x) / e
    if effect == 3:
        return (y - 0.5) / e, hs, 2 * math.sqrt(0.25 - e * e), 2 * e, zoom
    return (0.5 - y) / e, hs, math.cos(math.pi * e), math.sin(math.pi * e), zoom


def lens(ox, oy, z):
    n = np.sqrt(ox * ox + oy * oy)
    d = np.sqrt(ox * ox + oy * oy + z * z)
    k = np.arcsin(n / d) / 1.5707963 * 0.5
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(n > 0, k * ox / n, 0), np.where(n > 0, k * oy / n, 0)


def mapping(a, s, t):
    """Texture point of window point (s, t) for the effect; second value: no range test."""
    L, R, T, B = a.circle
    w = 1.0
    h = (R - L) / (B - T)
    cx, cy = (L + R) / 2 * w, (T + B) / 2 * h
    rad = (R - L) / 2 * w
    e = a.effect
    if e == 1:
        left, right, top, bottom = 0.0, 1.0, 0.0, 1.0
        if a.cut:
            left = L if L > 0 else 0.0
            right = R if R < 1 else 1.0
            top = T if T > 0 else 0.0
            bottom = B if B < 1 else 1.0
        ox = s * (right - left) + left
        oy = t * (bottom - top) + top
        black = (ox * w - cx) ** 2 + (oy * h - cy) ** 2 > rad * rad if a.black else None
        return ox, oy, black
    if e in (2, 3, 4, 24):
        hc, hs, vc, vs, z = view(e, a.x, a.y, a.range)
        if e == 4:
            ox, oy = s - 0.5, t - 0.5
            o2x, o2y = ox, oy * vc + z * vs
            z2 = z * vc - oy * vs
            o3x = o2x * hc + z2 * hs
            z3 = z2 * hc - o2x * hs
            kx, ky = lens(o3x, o2y, z3)
            return (kx * 2 * rad + cx) / w, (ky * 2 * rad + cy) / h, None
        floor = e == 3
        ox, oy = s - 0.5, (t - 0.5 if floor else 0.5 - t)
        o2x, o2y = ox, oy * vc + z * vs
        z2 = z * vc - oy * vs
        kx, ky = lens(o2x, o2y, z2)
        rx = ((kx * hc - ky * hs) * 2 * rad + cx) / w
        turn = kx * hs + ky * hc
        ry = ((turn if floor else -turn) * 2 * rad + cy) / h
        return rx, ry, None
    if 5 <= e <= 8:
        over = 0.0
        if L < 0:
            over = max(over, -L * w)
        if R > 1:
            over = max(over, (R - 1) * w)
        if T < 0:
            over = max(over, -T * h)
        if B > 1:
            over = max(over, (B - 1) * h)
        top_cut, bottom_cut = over / rad, 0.8
        if e == 5:
            qx, qy = s, t
        elif e == 6:
            qx = np.where(t <= 0.5, s / 2 + 0.5, s / 2)
            qy = np.where(t <= 0.5, t * 2, (t - 0.5) * 2)
        elif e == 7:
            qx, qy = 1 - s, 1 - t
        else:
            qx = 1 - np.where(t <= 0.5, s / 2, s / 2 + 0.5)
            qy = 1 - np.where(t <= 0.5, t * 2, (t - 0.5) * 2)
        oy = (bottom_cut - top_cut) * qy + top_cut
        angle = -a.angle if e in (5, 6) else a.angle
        theta = 6.2831853 * qx + angle
        d = rad * (1 - oy)
        return (cx - d * np.sin(theta)) / w, (cy + d * np.cos(theta)) / h, None
    # 9: every row of the circle stretched to the full width
    span = 2 * rad
    left, right, top, bottom = 0.0, 1.0, 0.1, 0.9
    if L < 0:
        left = -L * w / span
    if R > 1:
        right = 1 - (R - 1) * w / span
    if T < 0:
        top = max(-T * h / span, 0.1)
    if B > 1 and (B - 1) * h / span > 0.1:
        bottom = 1 - (B - 1) * h / span
    ox = s * (right - left) + left
    oy = t * (bottom - top) + top
    X = ox * span + cx - rad
    Y = oy * span + cy - rad
    c = np.sqrt(np.maximum(rad * rad - (Y - cy) ** 2, 0))
    return ((X - cx) * c / rad + cx) / w, Y / h, None


def render(a, pic):
    s, t = np.meshgrid((np.arange(a.ww) + 0.5) / a.ww, (np.arange(a.wh) + 0.5) / a.wh)
    tx, ty, black = mapping(a, s, t)
    out = np.stack([bilinear(pic[..., c], tx, ty) for c in range(3)], -1) * 255
    if a.effect == 1:
        if black is not None:
            out[black] = 0
    else:
        outside = (tx < 0) | (tx > 1) | (ty < 0) | (ty > 1)
        out[outside] = 0
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("i420")
    p.add_argument("w", type=int)
    p.add_argument("h", type=int)
    p.add_argument("drawn")
    p.add_argument("ww", type=int)
    p.add_argument("wh", type=int)
    p.add_argument("effect", type=int)
    p.add_argument("--fish", type=lambda v: [float(x) for x in v.split(",")],
                   default=[0, 1, 0, 1])
    p.add_argument("--black", action="store_true")
    p.add_argument("--cut", action="store_true")
    p.add_argument("--ptz", type=lambda v: [float(x) for x in v.split(",")])
    p.add_argument("--range", type=float)
    p.add_argument("--angle", type=float, default=0.0)
    p.add_argument("--probe", default="")
    a = p.parse_args()
    a.circle = a.fish
    a.x, a.y = (a.ptz if a.ptz else (None, None))
    pic = rgba_picture(a.i420, a.w, a.h)
    model = render(a, pic)
    drawn = np.fromfile(a.drawn, np.uint8).reshape(a.wh, a.ww, 4)[..., :3].astype(np.float64)
    diff = np.abs(drawn - model)
    mse = np.mean(diff ** 2)
    psnr = 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)
    probe = "ok"
    if a.probe == "corners":
        # the four corners lie outside the inscribed circle: exactly black
        for y, x in ((0, 0), (0, a.ww - 1), (a.wh - 1, 0), (a.wh - 1, a.ww - 1)):
            if drawn[y, x].any():
                probe = "corner %d,%d not black" % (x, y)
    elif a.probe == "centre":
        # a straight-ahead view shows the circle's centre in its middle
        L, R, T, B = a.circle
        c = np.stack([bilinear(pic[..., k], np.array((L + R) / 2), np.array((T + B) / 2))
                      for k in range(3)], -1) * 255
        mid = drawn[a.wh // 2 - 1:a.wh // 2 + 1, a.ww // 2 - 1:a.ww // 2 + 1].mean(axis=(0, 1))
        if np.abs(mid - c).max() > 3:
            probe = "centre %s, circle centre %s" % (mid, c)
    elif a.probe == "rows":
        # top row on the rim (less the overhang), bottom row on the ring at 0.2 R
        for row in (0, a.wh - 1):
            if diff[row].mean() > 2:
                probe = "row %d off by %.2f" % (row, diff[row].mean())
    print("psnr=%.2f mad=%.3f max=%d probe=%s" % (psnr, diff.mean(), diff.max(), probe))


if __name__ == "__main__":
    main()

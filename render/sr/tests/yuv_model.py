#!/usr/bin/env python3
"""Judges pixels drawn by the render library against a numpy evaluation of its colour stage.

The model converts an I420 picture with limited-range BT.601 (the constants of the YUV
programs), sampling each plane as GL does: bilinear between texel centres, clamped to the
edges. It applies the post-processing (sharpen, hue, saturation, brightness, contrast or a
Gaussian blur), then crops, places, rotates and mirrors the picture as the quads do, and
compares with the RGBA drawn (rows from the bottom, as glReadPixels returns them).

Prints "max=<largest difference> over2=<fraction of channels above 2> psnr=<dB vs ffmpeg>".
"""
import argparse
import sys

import numpy as np

BLUR = {
    1: [[0.3377, 0.1217], [0.1217, 0.0438]],
    2: [[0.2042, 0.1238], [0.1238, 0.0751]],
    3: [[0.3248, 0.1171, 0.0055], [0.1171, 0.0422, 0.0020], [0.0055, 0.0020, 0.0001]],
    4: [[0.1621, 0.0983, 0.0219], [0.0983, 0.0596, 0.0133], [0.0219, 0.0133, 0.0030]],
}


def bilinear(plane, u, v):
    h, w = plane.shape
    x = u * w - 0.5
    y = v * h - 0.5
    x0 = np.floor(x)
    y0 = np.floor(y)
    fx = x - x0
    fy = y - y0
    x0 = x0.astype(np.int64)
    y0 = y0.astype(np.int64)
    xa = np.clip(x0, 0, w - 1)
    xb = np.clip(x0 + 1, 0, w - 1)
    ya = np.clip(y0, 0, h - 1)
    yb = np.clip(y0 + 1, 0, h - 1)
    p = plane.astype(np.float64) / 255.0
    top = p[ya, xa] * (1 - fx) + p[ya, xb] * fx
    bottom = p[yb, xa] * (1 - fx) + p[yb, xb] * fx
    return top * (1 - fy) + bottom * fy


def colour(planes, u, v):
    y = 1.1643 * (bilinear(planes[0], u, v) - 0.0625)
    cb = bilinear(planes[1], u, v) - 0.5
    cr = bilinear(planes[2], u, v) - 0.5
    return np.stack([y + 1.5958 * cr, y - 0.39173 * cb - 0.81290 * cr, y + 2.017 * cb], axis=-1)


def to_hsv(c):
    r, g, b = c[..., 0], c[..., 1], c[..., 2]
    gb = g >= b
    p = np.where(gb[..., None], np.stack([g, b, np.zeros_like(g), np.full_like(g, -1 / 3)], -1),
                 np.stack([b, g, np.full_like(g, -1.0), np.full_like(g, 2 / 3)], -1))
    rp = r >= p[..., 0]
    q = np.where(rp[..., None], np.stack([r, p[..., 1], p[..., 2], p[..., 0]], -1),
                 np.stack([p[..., 0], p[..., 1], p[..., 3], r], -1))
    d = q[..., 0] - np.minimum(q[..., 3], q[..., 1])
    e = 1e-10
    return np.stack([np.abs(q[..., 2] + (q[..., 3] - q[..., 1]) / (6 * d + e)), d / (q[..., 0] + e),
                     q[..., 0]], -1)


def from_hsv(c):
    k = np.array([1.0, 2 / 3, 1 / 3])
    h = c[..., 0:1]
    p = np.abs(np.modf(h + k)[0] % 1.0 * 6 - 3.0)
    return c[..., 2:3] * (1 + (np.clip(p - 1, 0, 1) - 1) * c[..., 1:2])


def picture(planes, w, h, args):
    """The colour stage drawn at w x h (texel centres), rows from the top."""
    u = (np.arange(w) + 0.5) / w
    v = (np.arange(h) + 0.5) / h
    uu, vv = np.meshgrid(u, v)
    rgb = colour(planes, uu, vv)
    dx, dy = 1.0 / w, 1.0 / h
    if args.blur:
        kernel = BLUR[args.blur]
        reach = len(kernel) - 1
        out = np.zeros_like(rgb)
        for oy in range(-reach, reach + 1):
            for ox in range(-reach, reach + 1):
                out += colour(planes, uu + ox * dx, vv + oy * dy) * kernel[abs(oy)][abs(ox)]
        return out
    if not args.post:
        return rgb
    s = args.sharpness
    c = (1 + 4 * s) * rgb
    for ox, oy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
        c = c - s * colour(planes, uu + ox * dx, vv + oy * dy)
    hsv = to_hsv(c)
    hsv[..., 0] += args.hue
    hsv[..., 1] *= args.saturation + 1
    c = from_hsv(hsv)
    b = args.brightness
    c = c + (1 - c) * b if b > 0 else c + c * b
    k = args.contrast * 10 if args.contrast > 0 else args.contrast
    return (c - 0.5) * max(k + 1, 0) + 0.5


def to_bytes(rgb):
    return np.clip(np.rint(np.clip(rgb, 0, 1) * 255), 0, 255)


def main():
    a = argparse.ArgumentParser()
    a.add_argument("yuv")
    a.add_argument("width", type=int)
    a.add_argument("height", type=int)
    a.add_argument("drawn")
    a.add_argument("window_width", type=int)
    a.add_argument("window_height", type=int)
    a.add_argument("--src", default="0,1,0,1")  # top, bottom, left, right of the picture
    a.add_argument("--dst", default="0,1,0,1")  # of the window
    a.add_argument("--rotate", type=int, default=0)
    a.add_argument("--flip", default="")
    a.add_argument("--post", action="store_true")
    a.add_argument("--brightness", type=float, default=0)
    a.add_argument("--contrast", type=float, default=0)
    a.add_argument("--saturation", type=float, default=0)
    a.add_argument("--hue", type=float, default=0)
    a.add_argument("--sharpness", type=float, default=0)
    a.add_argument("--blur", type=int, default=0)
    a.add_argument("--margin", type=int, default=0, help="ignore this many pixels at the edges")
    a.add_argument("--ffmpeg-rgb", default="")
    args = a.parse_args()

    w, h = args.width, args.height
    raw = np.fromfile(args.yuv, dtype=np.uint8)
    y = raw[:w * h].reshape(h, w)
    cb = raw[w * h:w * h * 5 // 4].reshape(h // 2, w // 2)
    cr = raw[w * h * 5 // 4:w * h * 3 // 2].reshape(h // 2, w // 2)
    full = to_bytes(picture((y, cb, cr), w, h, args))

    t, b, l, r = (float(x) for x in args.src.split(","))
    shown = full[int(round(t * h)):int(round(b * h)), int(round(l * w)):int(round(r * w))]
    shown = np.rot90(shown, k=-(args.rotate // 90))
    if args.flip == "h":
        shown = shown[:, ::-1]
    elif args.flip == "v":
        shown = shown[::-1]
    ww, wh = args.window_width, args.window_height
    expected = np.zeros((wh, ww, 3))
    t, b, l, r = (float(x) for x in args.dst.split(","))
    region = expected[int(round(t * wh)):int(round(b * wh)), int(round(l * ww)):int(round(r * ww))]
    if region.shape != shown.shape:
        sys.exit("placement %s does not match the picture %s" % (region.shape, shown.shape))
    region[...] = shown

    drawn = np.fromfile(args.drawn, dtype=np.uint8).reshape(wh, ww, 4)[::-1, :, :3]
    m = args.margin
    diff = np.abs(drawn.astype(np.float64) - expected)
    if m:
        diff = diff[m:-m, m:-m]
    psnr = float("nan")
    if args.ffmpeg_rgb:
        ref = np.fromfile(args.ffmpeg_rgb, dtype=np.uint8).reshape(h, w, 3).astype(np.float64)
        mse = np.mean((ref - drawn.astype(np.float64)) ** 2)
        psnr = 10 * np.log10(255 * 255 / mse) if mse > 0 else 99.0
    print("max=%.3f over2=%.6f psnr=%.2f" % (diff.max(), np.mean(diff > 2), psnr))


if __name__ == "__main__":
    main()

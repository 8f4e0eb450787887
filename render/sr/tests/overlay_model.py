#!/usr/bin/env python3
"""Judges the overlays sr_render draws against a numpy evaluation of their geometry and programs.

Given the picture sr_render drew without overlays (BASE) and with them (OUT), both PNG, and the
same overlay options, the model rasterises what the overlays must draw: the quads of the lines
with their edge value running from -1 to +1 across (solid in the central fifth, fading linearly
outside it), the fans of the blocks, the pictures of the images sampled bilinearly between
texel centres (RGBA, RGB565 with 5/6-bit channels, YV12 through limited-range BT.601), and the
mosaic sampling the video at each block's top-left corner; each is blended with source alpha
over one minus source alpha at the pixel centres, inside the destination rectangle.

Prints "max=<largest difference> outside=<pixels changed outside the overlays>" and exits 1 when
the largest difference is above the tolerance or anything outside changed.
"""
import argparse
import subprocess
import sys

import numpy as np


def read_png(path):
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height", "-of", "csv=p=0", path],
                           capture_output=True, text=True, check=True).stdout.strip()
    w, h = (int(v) for v in probe.split(","))
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt",
                          "rgba", "-"], capture_output=True, check=True).stdout
    return np.frombuffer(raw, np.uint8).reshape(h, w, 4).astype(np.float64) / 255.0


def read_y4m(path):
    data = open(path, "rb").read()
    end = data.index(b"\n")
    fields = data[:end].split()
    w = int(next(f[1:] for f in fields if f.startswith(b"W")))
    h = int(next(f[1:] for f in fields if f.startswith(b"H")))
    start = data.index(b"\n", end + 1) + 1
    y = np.frombuffer(data, np.uint8, w * h, start).reshape(h, w)
    u = np.frombuffer(data, np.uint8, (w // 2) * (h // 2), start + w * h).reshape(h // 2, w // 2)
    v = np.frombuffer(data, np.uint8, (w // 2) * (h // 2),
                      start + w * h + (w // 2) * (h // 2)).reshape(h // 2, w // 2)
    return y, u, v


def bilinear(plane, u, v):
    """GL_LINEAR with clamp to edge: plane (h, w[, c]) in 0..1 sampled at (u, v)."""
    h, w = plane.shape[:2]
    x = u * w - 0.5
    y = v * h - 0.5
    x0 = np.floor(x)
    y0 = np.floor(y)
    fx = x - x0
    fy = y - y0
    if plane.ndim == 3:
        fx = fx[..., None]
        fy = fy[..., None]
    x0 = x0.astype(np.int64)
    y0 = y0.astype(np.int64)
    xa = np.clip(x0, 0, w - 1)
    xb = np.clip(x0 + 1, 0, w - 1)
    ya = np.clip(y0, 0, h - 1)
    yb = np.clip(y0 + 1, 0, h - 1)
    top = plane[ya, xa] * (1 - fx) + plane[ya, xb] * fx
    bottom = plane[yb, xa] * (1 - fx) + plane[yb, xb] * fx
    return top * (1 - fy) + bottom * fy


def parse_rect(text):
    t, b, l, r = (float(v) for v in text.split(","))
    return t, b, l, r


def parse_colour(text):
    v = int(text, 16)
    return np.array([(v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255]) / 255.0


class Frame:
    def __init__(self, base, dst, flip):
        self.img = base.copy()
        self.h, self.w = base.shape[:2]
        self.dst = dst
        self.flip = flip
        self.touched = np.zeros((self.h, self.w), bool)
        self.ambiguous = np.zeros((self.h, self.w), bool)
        t, b, l, r = dst
        ys = np.arange(self.h) + 0.5
        xs = np.arange(self.w) + 0.5
        self.px, self.py = np.meshgrid(xs, ys)
        # The scissor of the destination rectangle, in whole pixels from the bottom.
        sx, sy = int(l * self.w), int((1 - b) * self.h)
        sw, sh = int((r - l) * self.w), int((b - t) * self.h)
        rows_from_bottom = self.h - 1 - np.arange(self.h)
        inside_y = (rows_from_bottom >= sy) & (rows_from_bottom < sy + sh)
        inside_x = (np.arange(self.w) >= sx) & (np.arange(self.w) < sx + sw)
        self.scissor = inside_y[:, None] & inside_x[None, :]

    def map_point(self, x, y, h_flip, v_flip):
        """A picture point to window fractions (the source rectangle is the whole picture)."""
        t, b, l, r = self.dst
        xd = l + x * (r - l)
        yd = t + y * (b - t)
        if h_flip:
            xd = l + r - xd
        if v_flip:
            yd = t + b - yd
        return xd, yd

    def blend(self, mask, colour, alpha):
        mask = mask & self.scissor
        a = np.clip(alpha, 0, 1)
        if np.ndim(a) == 2:
            a = a[mask][:, None]
        c = colour[mask] if np.ndim(colour) == 3 else colour[None, :3]
        self.img[mask, :3] = np.clip(c, 0, 1) * a + self.img[mask, :3] * (1 - a)
        self.touched |= mask


# Pixel centres closer than this to a triangle's edge may fall either way (GL snaps vertices
# to a sub-pixel grid and breaks ties by its fill rule): they are not compared.
EDGE_MARGIN = 1 / 32


def triangle(frame, a, b, c):
    """Barycentric weights of the pixel centres in the triangle of window-pixel corners."""
    (x0, y0), (x1, y1), (x2, y2) = a, b, c
    den = (y1 - y2) * (x0 - x2) + (x2 - x1) * (y0 - y2)
    if abs(den) < 1e-12:
        return None, None
    w0 = ((y1 - y2) * (frame.px - x2) + (x2 - x1) * (frame.py - y2)) / den
    w1 = ((y2 - y0) * (frame.px - x2) + (x0 - x2) * (frame.py - y2)) / den
    w2 = 1 - w0 - w1
    # Distances to the edges opposite each corner, in pixels.
    lengths = (np.hypot(x1 - x2, y1 - y2), np.hypot(x2 - x0, y2 - y0), np.hypot(x0 - x1, y0 - y1))
    dist = [w * abs(den) / max(l, 1e-12) for w, l in zip((w0, w1, w2), lengths)]
    inside = (dist[0] >= 0) & (dist[1] >= 0) & (dist[2] >= 0)
    near = ((dist[0] > -EDGE_MARGIN) & (dist[1] > -EDGE_MARGIN) & (dist[2] > -EDGE_MARGIN) &
            ~((dist[0] > EDGE_MARGIN) & (dist[1] > EDGE_MARGIN) & (dist[2] > EDGE_MARGIN)))
    frame.ambiguous |= near
    return inside, (w0, w1, w2)


def draw_line(frame, spec):
    parts = spec.split(":")
    pts = [tuple(float(v) for v in p.split(",")) for p in parts[0].split()]
    colour = parse_colour(parts[1])
    width = int(parts[2])
    closed = len(parts) > 3
    t, b, l, r = frame.dst
    area_w = max(abs(int((r - l) * frame.w)), 1)
    area_h = max(abs(int((b - t) * frame.h)), 1)
    clip = []
    for x, y in pts:
        xd, yd = frame.map_point(x, y, frame.flip == "h", frame.flip == "v")
        clip.append((2 * xd - 1, 1 - 2 * yd))
    pairs = list(zip(clip, clip[1:]))
    if closed and len(clip) > 2:
        pairs.append((clip[0], clip[-1]))
    k = width * 3.5
    for (x0, y0), (x1, y1) in pairs:
        length = np.hypot(x1 - x0, y1 - y0)
        if length < 1e-5:
            continue
        nx = -(y1 - y0) / length * k / area_w * 0.5
        ny = (x1 - x0) / length * k / area_h * 0.5
        quad = [((x0 + nx, y0 + ny), -1), ((x1 - nx, y1 - ny), 1), ((x0 - nx, y0 - ny), 1),
                ((x0 + nx, y0 + ny), -1), ((x1 + nx, y1 + ny), -1), ((x1 - nx, y1 - ny), 1)]
        to_px = [(((X + 1) / 2 * frame.w, (1 - Y) / 2 * frame.h), s) for (X, Y), s in quad]
        covered = np.zeros((frame.h, frame.w), bool)
        edge = np.zeros((frame.h, frame.w))
        for tri in (to_px[:3], to_px[3:]):
            inside, weights = triangle(frame, tri[0][0], tri[1][0], tri[2][0])
            if inside is None:
                continue
            s = sum(w * v[1] for w, v in zip(weights, tri))
            # The shared diagonal of the quad is not an edge of the line.
            frame.ambiguous &= ~(covered & inside)
            new = inside & ~covered
            edge[new] = s[new]
            covered |= inside
        a = np.abs(edge)
        alpha = np.where(a > 0.2, colour[3] * (1.25 - 1.25 * a), colour[3])
        frame.blend(covered, colour, alpha)


def draw_block(frame, spec):
    parts = spec.split(":")
    pts = [tuple(float(v) for v in p.split(",")) for p in parts[0].split()]
    colour = parse_colour(parts[1])
    px = []
    for x, y in pts:
        xd, yd = frame.map_point(x, y, frame.flip == "h", frame.flip == "v")
        px.append((xd * frame.w, yd * frame.h))
    covered = np.zeros((frame.h, frame.w), bool)
    for k in range(1, len(px) - 1):
        inside, _ = triangle(frame, px[0], px[k], px[k + 1])
        if inside is not None:
            covered |= inside
    frame.blend(covered, colour, colour[3])


def draw_image(frame, spec):
    parts = spec.split(":")
    fmt = "rgba"
    if parts[-1] in ("yv12", "rgb565", "rgba"):
        fmt = parts.pop()
    alpha = float(parts.pop())
    t, b, l, r = parse_rect(parts.pop())
    path = ":".join(parts)
    x0, y0 = frame.map_point(l, t, False, False)
    x1, y1 = frame.map_point(r, b, False, False)
    dt, db, dl, dr = frame.dst
    if frame.flip == "h":
        x0, x1 = dl + dr - x0, dl + dr - x1
    elif frame.flip == "v":
        y0, y1 = dt + db - y0, dt + db - y1
    x0, x1, y0, y1 = x0 * frame.w, x1 * frame.w, y0 * frame.h, y1 * frame.h
    u = (frame.px - x0) / (x1 - x0)
    v = (frame.py - y0) / (y1 - y0)
    inside = (u >= 0) & (u <= 1) & (v >= 0) & (v <= 1)
    if fmt == "yv12":
        yp, up, vp = (p.astype(np.float64) / 255.0 for p in read_y4m(path))
        y = 1.1643 * (bilinear(yp, u, v) - 0.0625)
        cb = bilinear(up, u, v) - 0.5
        cr = bilinear(vp, u, v) - 0.5
        colour = np.stack([y + 1.5958 * cr, y - 0.39173 * cb - 0.81290 * cr, y + 2.017 * cb], -1)
        a = np.full(u.shape, alpha)
    else:
        rgba = read_png(path)
        if fmt == "rgb565":
            bytes8 = np.round(rgba * 255).astype(np.int64)
            rgba = np.stack([(bytes8[..., 0] >> 3) / 31.0, (bytes8[..., 1] >> 2) / 63.0,
                             (bytes8[..., 2] >> 3) / 31.0, np.ones(bytes8.shape[:2])], -1)
        sample = bilinear(rgba, u, v)
        colour = sample[..., :3]
        a = sample[..., 3] * alpha if fmt == "rgba" else np.full(u.shape, alpha)
    frame.blend(inside, colour, a)


def draw_mosaic(frame, spec, video):
    rect, size = spec.split(":")
    t, b, l, r = parse_rect(rect)
    size = float(size)
    vh, vw = video.shape[:2]
    u = frame.px / frame.w
    v = frame.py / frame.h
    su = np.floor(u * vw / size) * size / vw
    sv = np.floor(v * vh / size) * size / vh
    colour = bilinear(video[..., :3], su, sv)
    inside = (u >= l) & (u <= r) & (v >= t) & (v <= b)
    frame.blend(inside, colour, 1.0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("base")
    ap.add_argument("out")
    ap.add_argument("--dst", default="0,1,0,1")
    ap.add_argument("--flip", default="")
    ap.add_argument("--line", action="append", default=[])
    ap.add_argument("--block", action="append", default=[])
    ap.add_argument("--image", action="append", default=[])
    ap.add_argument("--mosaic")
    ap.add_argument("--direct", action="store_true")  # the same picture, drawn from the planes
    ap.add_argument("--tolerance", type=float, default=3)
    args = ap.parse_args()
    base = read_png(args.base)
    out = read_png(args.out)
    frame = Frame(base, parse_rect(args.dst), args.flip)
    # The order of sr_render's callback: mosaic, images, blocks, lines.
    if args.mosaic:
        draw_mosaic(frame, args.mosaic, base)
    for spec in args.image:
        draw_image(frame, spec)
    for spec in args.block:
        draw_block(frame, spec)
    for spec in args.line:
        draw_line(frame, spec)
    diff = np.abs(np.round(frame.img[..., :3] * 255) - np.round(out[..., :3] * 255)).max(-1)
    diff[frame.ambiguous] = 0
    outside = int(((diff > 0) & ~frame.touched).sum())
    worst = float(diff.max())
    print(f"max={worst:.0f} outside={outside} drawn={int(frame.touched.sum())} "
          f"edge={int(frame.ambiguous.sum())}")
    if worst > args.tolerance or outside:
        ys, xs = np.nonzero(diff > args.tolerance)
        for y, x in list(zip(ys, xs))[:5]:
            print(f"  at x={x} y={y}: expected {np.round(frame.img[y, x, :3] * 255)} "
                  f"drawn {np.round(out[y, x, :3] * 255)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

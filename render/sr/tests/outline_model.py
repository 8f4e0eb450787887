#!/usr/bin/env python3
"""Judges the PTZ marks drawn on an effect-1 window sub-port (circle box 0, 1, 0, 1 over a
grey frame): every point of the numpy-mapped outline of the PTZ view (mode 2), or of its
square (mode 1), must have a drawn pixel within 2 pixels.

Arguments: drawn RGBA (rows from the top), width, height, mode, PTZ effect, x, y.
Prints "ok <points>" or the first point without a line near it.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dewarp_model import view  # noqa: E402
from fish_model import border, view_to_circle  # noqa: E402


def main():
    path, w, h, mode, effect, x, y = sys.argv[1:8]
    w, h, mode, effect, x, y = int(w), int(h), int(mode), int(effect), float(x), float(y)
    drawn = np.fromfile(path, np.uint8).reshape(h, w, 4)[..., :3].astype(np.int64)
    grey = np.median(drawn.reshape(-1, 3), axis=0)
    line = np.abs(drawn - grey).max(axis=-1) > 40
    if mode == 1:
        pts = []
        for a, b in ((x - 0.05, y - 0.05), (x + 0.05, y - 0.05), (x + 0.05, y + 0.05),
                     (x - 0.05, y + 0.05)):
            pts.append((a, b))
        # the square's sides, walked
        walk = []
        for i in range(4):
            a, b = np.array(pts[i]), np.array(pts[(i + 1) % 4])
            walk += [a + (b - a) * k / 20 for k in range(20)]
        points = np.array(walk)
    else:
        hc, hs, vc, vs, z = view(effect, x, y, None)
        points = view_to_circle(effect, hc, hs, vc, vs, z, np.array(border(effect)))
        points = points[(points[:, 0] >= 0) & (points[:, 0] <= 1) &
                        (points[:, 1] >= 0) & (points[:, 1] <= 1)]
    for px, py in points:
        cx, cy = px * w, py * h
        x0, x1 = int(max(cx - 2.5, 0)), int(min(cx + 2.5, w - 1))
        y0, y1 = int(max(cy - 2.5, 0)), int(min(cy + 2.5, h - 1))
        if not line[y0:y1 + 1, x0:x1 + 1].any():
            print("no line near %.4f,%.4f (pixel %.1f,%.1f)" % (px, py, cx, cy))
            return
    print("ok %d" % len(points))


if __name__ == "__main__":
    main()

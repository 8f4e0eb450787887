#!/usr/bin/env python3
"""Judges the PTZ marks drawn on the window sub-port (circle box 0, 1, 0, 1 over a grey frame):
every point of the numpy-mapped outline of the PTZ view (mode 2), or of its square (mode 1), must
have a drawn pixel within 2 pixels.

The window shows the whole fisheye picture (effect 1) or a panorama (5 ceiling, 7 floor, 9 wall).
On a panorama the outline's circle points are mapped onto the panorama and cut where they jump
across its seam; there, in addition, no drawn pixel may lie more than 3 pixels from the model's
pieces (a line drawn across the seam, or left at the wrong place, shows up).

Arguments: drawn RGBA (rows from the top), width, height, mode, PTZ effect, x, y [window effect].
Prints "ok <points>" or the first point without a line near it.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dewarp_model import view  # noqa: E402
from fish_model import border, fish_to_pano, view_to_circle  # noqa: E402

CIRCLE = (0.0, 1.0, 0.0, 1.0)


def square(x, y):
    corners = [(x - 0.05, y - 0.05), (x + 0.05, y - 0.05), (x + 0.05, y + 0.05),
               (x - 0.05, y + 0.05)]
    walk = []
    for i in range(4):
        a, b = np.array(corners[i]), np.array(corners[(i + 1) % 4])
        walk += [a + (b - a) * k / 20 for k in range(21)]
    return [np.array(walk)]


def pieces(mode, effect, x, y, window):
    """The mark as polylines in the window's [0,1] coordinates."""
    if mode == 1:
        if window != 1:
            x, y = fish_to_pano(window, 0.0, CIRCLE, x, y)
        return square(x, y)
    hc, hs, vc, vs, z = view(effect, x, y, None)
    points = view_to_circle(effect, hc, hs, vc, vs, z, np.array(border(effect)))
    if window != 1:
        mapped = [fish_to_pano(window, 0.0, CIRCLE, px, py) for px, py in points]
        points = np.array([m for m in mapped if m is not None]).reshape(-1, 2)
        # Points mapped off the panorama are left out and their neighbours joined; the outline
        # is closed when its ends are on the same side of the seam.
        if len(points) and abs(points[0, 0] - points[-1, 0]) < 0.5:
            points = np.vstack([points, points[:1]])
        cuts = np.nonzero(np.abs(np.diff(points[:, 0])) > 0.5)[0] + 1
        return [p for p in np.split(points, cuts) if len(p)]
    points = points[(points[:, 0] >= 0) & (points[:, 0] <= 1) &
                    (points[:, 1] >= 0) & (points[:, 1] <= 1)]
    return [points]


def main():
    path, w, h, mode, effect, x, y = sys.argv[1:8]
    w, h, mode, effect, x, y = int(w), int(h), int(mode), int(effect), float(x), float(y)
    window = int(sys.argv[8]) if len(sys.argv) > 8 else 1
    drawn = np.fromfile(path, np.uint8).reshape(h, w, 4)[..., :3].astype(np.int64)
    grey = np.median(drawn.reshape(-1, 3), axis=0)
    line = np.abs(drawn - grey).max(axis=-1) > 40
    lines = pieces(mode, effect, x, y, window)
    points = np.vstack(lines)
    for px, py in points:
        cx, cy = px * w, py * h
        x0, x1 = int(max(cx - 2.5, 0)), int(min(cx + 2.5, w - 1))
        y0, y1 = int(max(cy - 2.5, 0)), int(min(cy + 2.5, h - 1))
        if not line[y0:y1 + 1, x0:x1 + 1].any():
            print("no line near %.4f,%.4f (pixel %.1f,%.1f)" % (px, py, cx, cy))
            return
    if window != 1:
        # Every drawn pixel near some piece: the pieces walked in steps of at most a pixel, then
        # each pixel's distance to the nearest walked point.
        walked = []
        for piece in lines:
            piece = piece * [w, h]
            for a, b in zip(piece[:-1], piece[1:]):
                t = np.linspace(0, 1, int(np.hypot(*(b - a))) + 2)[:, None]
                walked.append(a + (b - a) * t)
            walked.append(piece[-1:])
        walked = np.vstack(walked)
        ys, xs = np.nonzero(line)
        far = 0
        for px, py in zip(xs + 0.5, ys + 0.5):
            if np.hypot(walked[:, 0] - px, walked[:, 1] - py).min() > 3:
                far += 1
                if far == 1:
                    first = (px, py)
        if far:
            print("%d drawn pixels off the outline, first at %.1f,%.1f" % (far, *first))
            return
    print("ok %d" % len(points))


if __name__ == "__main__":
    main()

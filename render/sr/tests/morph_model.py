#!/usr/bin/env python3
"""Judges a mesh view drawn by the render library against a numpy rasterisation of the same
mesh seen through the same camera: a step of the cylinder-to-semisphere transition (type 6,
effects 20 and 21), or the split cylinder (effects 15 and 16) at a pitch.

Only the steps whose shape does not depend on the per-cell velocities are modelled: from the
middle of the transition on, the mesh is the cylinder moved far away, the far semisphere, or a
blend of the far and the near semisphere. The model builds the mesh and the sphere camera from
their construction rules, projects every triangle, keeps the nearest one at each pixel centre
and samples the RGBA picture bilinearly at its perspective-correct texture coordinate.

The mesh views at their starting values (cylinders 13 and 14, the little planet 17, the arc
spheres 18 and 19 on their default circles) are seen through their cameras built from the
cameras' rules: the sphere camera's pitch rotation and distance, the planet camera's folded
projection.

The split cylinder's vertices move towards the unrolled layout by the rate its pitch gives (1 at
pitch 0: flat; 0 at pi/4: the cylinder) and are seen through the orthographic camera.

Usage: morph_model.py YUV W H DRAWN WW WH EFFECT STEP COUNT (effects 20, 21)
       morph_model.py YUV W H DRAWN WW WH EFFECT PITCH (effects 15, 16)
       morph_model.py YUV W H DRAWN WW WH EFFECT [PITCH YAW] (effects 13, 14, 17, 18, 19)
Prints "lit=<drawn>/<model> stray=<pixels off the model's edges> centroid=<distance>
mad=<inside> probe=<ok|what failed>".
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dewarp_model import rgba_picture  # noqa: E402
from mesh_model import arc, cylinder, semisphere  # noqa: E402
from yuv_model import bilinear  # noqa: E402

COLUMNS, ROWS = 60, 40
CELL = [(0, 0), (0, 1), (1, 0), (1, 0), (0, 1), (1, 1)]


def mesh(effect, step, count):
    """Positions (N x 3) and texture coordinates (N x 2) of the step, or None."""
    col = np.repeat(np.arange(COLUMNS), ROWS * 6)
    row = np.tile(np.repeat(np.arange(ROWS), 6), COLUMNS)
    corner = np.tile(np.array(CELL), (COLUMNS * ROWS, 1))
    j, t = col + corner[:, 0], row + corner[:, 1]
    phi = np.where(j == COLUMNS, 0.0, 2 * math.pi * j / COLUMNS)
    psi = -t * (math.pi / 2) / ROWS
    m = (psi / (math.pi / 2) + 1) * 0.5
    tex = np.stack([0.5 + m * np.sin(phi), 0.5 + m * np.cos(phi)], -1)
    sx = -np.sin(phi) if effect == 20 else np.sin(phi)
    folded = row >= (4 * ROWS) // 5
    yc = np.where(folded, 0.5, -0.5 + t / (0.8 * ROWS))
    if effect == 20:
        yc = -yc
    far_cylinder = np.stack([sx, yc, -np.cos(phi) - 120], -1)
    ring = np.stack([np.sin(phi) * np.cos(psi), np.sin(psi), -np.cos(phi) * np.cos(psi)], -1)
    far_bowl = ring + np.array([0.0, -21.159237, -120.0])
    i1, i2 = int(count * 0.5), int(count * 0.7)
    if step < count * 0.5 or step < i1:
        return None  # still in the first phase, where each cell has its own speed
    if step == i1:
        return far_cylinder, tex  # every speed is at least 1: all cells have arrived
    if step <= i2:
        return far_bowl, tex
    w = 1 - ((step - i2) / (count - i2)) ** 6
    return ring + w * (far_bowl - ring), tex


def perspective(fov, aspect, n, f):
    a = math.tan(fov / 2) * n
    proj = np.zeros((4, 4))
    proj[0, 0] = 2 * n / (2 * a * aspect)
    proj[1, 1] = 2 * n / (2 * a)
    proj[2, 2] = -(f + n) / (f - n)
    proj[2, 3] = -1
    proj[3, 2] = -2 * f * n / (f - n)
    return proj


def turn(pitch, yaw):
    """Row-vector rotation by yaw about y, then by pitch about x."""
    c, s = math.cos(pitch), math.sin(pitch)
    rp = np.array([[1, 0, 0, 0], [0, c, -s, 0], [0, s, c, 0], [0, 0, 0, 1.0]])
    c, s = math.cos(yaw), math.sin(yaw)
    ry = np.array([[c, 0, s, 0], [0, 1, 0, 0], [-s, 0, c, 0], [0, 0, 0, 1.0]])
    return ry @ rp


def still(effect, aspect, pitch=None, yaw=0.0):
    """Mesh and view x projection of a mesh view at the given (or its starting) pitch and yaw."""
    base = np.eye(4)
    if effect == 17:
        pos, tex = semisphere(0.0, 1.0, 0.0, 1.0, False)
        pitch, scale = 1.5707964 if pitch is None else pitch, 1.0
        proj = perspective(2.16 + scale - 1, aspect, 0.02, 1000.0)
        proj[0, 0] *= (pitch + 1.5707964) / 3.1415927 * 0.5 - 1
        proj[1, 1] = aspect * proj[0, 0]
        base[3, 2] = -0.99
        return pos[0], tex, turn(pitch, yaw + 3.14) @ base @ proj
    if effect in (13, 14):
        pos, tex = cylinder(effect, 0.0, 1.0, 0.0, 1.0, False, 0.0, 0.0)
        pitch, scale, fov = 0.7853982 if pitch is None else pitch, 6.0, 0.7853981
    else:
        circle = (0.05, 0.95, -0.3, 1.3) if effect == 18 else (-0.16, 1.16, 0.005, 0.995)
        pos, tex = arc(effect, *circle, False)
        pitch, scale, fov = 0.0 if pitch is None else pitch, 2.0, 1.256637
    base[3, 2] = -scale
    return pos[0], tex, turn(-pitch, -yaw) @ base @ perspective(fov, aspect, 0.02, 1000.0)


def camera(step, count, aspect):
    """View x projection (row vectors) of the sphere camera for the step's pitch and zoom."""
    pitch, zoom = (0.0, 0.0) if step < count * 0.5 else (-0.17453292, 2.5)
    base = np.eye(4)
    base[3, 2] = -zoom
    return turn(pitch, 0.0) @ base @ perspective(0.7853981, aspect, 0.02, 1000.0)


def split(effect, pitch, aspect):
    """Vertices after the split program and the orthographic camera's view x projection."""
    pos, tex = cylinder(effect, 0.0, 1.0, 0.0, 1.0, False, 0.0, 0.0)
    pos = pos[0]
    w_param = -1.5707964 if abs(0.7853982 - pitch) < 0.0025 else -2 * pitch
    rate = (3.1415926 / 2 + w_param) / 3.1415926 * 2
    dx, dz = pos[:, 0], pos[:, 2] - 1.0
    with np.errstate(divide="ignore"):
        theta = np.arctan(np.abs(dx / dz))
    arc = np.where(dx <= 0, -1.0, 1.0) * (3.1415926 - 2 * theta)
    moved = np.stack([pos[:, 0] + rate * (arc - pos[:, 0]), pos[:, 1],
                      pos[:, 2] + rate * (1.0 - pos[:, 2])], -1)
    n, f = 0.02, 1000.0
    h = 2 - 1.5 * -pitch
    proj = np.diag([2 / (aspect * h), 2 / h, -2 / (f - n), 1.0])
    proj[3, 2] = -(f + n) / (f - n)
    base = np.eye(4)
    base[3, 2] = -3.0
    c, s = math.cos(-pitch), math.sin(-pitch)
    rot = np.array([[1, 0, 0, 0], [0, c, -s, 0], [0, s, c, 0], [0, 0, 0, 1.0]])
    return moved, tex, rot @ base @ proj


def rasterise(pos, tex, vp, ww, wh):
    clip = np.hstack([pos, np.ones((len(pos), 1))]) @ vp
    w = clip[:, 3]
    sx = (clip[:, 0] / w + 1) * 0.5 * ww
    sy = (1 - clip[:, 1] / w) * 0.5 * wh
    sz = clip[:, 2] / w
    depth = np.full((wh, ww), np.inf)
    uv = np.zeros((wh, ww, 2))
    for k in range(0, len(pos), 3):
        if np.any(w[k:k + 3] <= 0):
            continue
        x, y = sx[k:k + 3], sy[k:k + 3]
        x0, x1 = max(int(math.floor(x.min())), 0), min(int(math.ceil(x.max())), ww - 1)
        y0, y1 = max(int(math.floor(y.min())), 0), min(int(math.ceil(y.max())), wh - 1)
        if x0 > x1 or y0 > y1:
            continue
        area = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0])
        if abs(area) < 1e-12:
            continue
        px, py = np.meshgrid(np.arange(x0, x1 + 1) + 0.5, np.arange(y0, y1 + 1) + 0.5)
        b1 = ((px - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (py - y[0])) / area
        b2 = ((x[1] - x[0]) * (py - y[0]) - (px - x[0]) * (y[1] - y[0])) / area
        b0 = 1 - b1 - b2
        inside = (b0 >= 0) & (b1 >= 0) & (b2 >= 0)
        z = b0 * sz[k] + b1 * sz[k + 1] + b2 * sz[k + 2]
        region = depth[y0:y1 + 1, x0:x1 + 1]
        near = inside & (z < region)
        if not near.any():
            continue
        region[near] = z[near]
        q = np.stack([b0 / w[k], b1 / w[k + 1], b2 / w[k + 2]], -1)
        q /= q.sum(-1, keepdims=True)
        st = q @ tex[k:k + 3]
        uv[y0:y1 + 1, x0:x1 + 1][near] = st[near]
    return np.isfinite(depth), uv


def main():
    yuv, w, h, drawn, ww, wh, effect = sys.argv[1:8]
    w, h, ww, wh, effect = map(int, (w, h, ww, wh, effect))
    if effect in (15, 16):
        pos, tex, vp = split(effect, float(sys.argv[8]), ww / wh)
    elif effect in (13, 14, 17, 18, 19):
        view = [float(v) for v in sys.argv[8:10]]
        pos, tex, vp = still(effect, ww / wh, *view)
    else:
        step, count = int(sys.argv[8]), int(sys.argv[9])
        shape = mesh(effect, step, count)
        if shape is None:
            print("probe=step not modelled")
            return 1
        pos, tex, vp = shape[0], shape[1], camera(step, count, ww / wh)
    lit_model, uv = rasterise(pos, tex, vp, ww, wh)
    pic = rgba_picture(yuv, w, h)
    model = np.stack([bilinear(pic[:, :, c], uv[..., 0], uv[..., 1]) for c in range(3)], -1) * 255
    out = np.fromfile(drawn, np.uint8).reshape(wh, ww, 4)[:, :, :3].astype(np.float64)
    lit = out.max(-1) > 0

    def grow(mask, keep):
        p = np.pad(mask, 1, constant_values=not keep)
        shifted = [p[1 + dy:1 + dy + wh, 1 + dx:1 + dx + ww]
                   for dy in (-1, 0, 1) for dx in (-1, 0, 1)]
        return np.logical_or.reduce(shifted) if keep else np.logical_and.reduce(shifted)

    inner, outer = grow(lit_model, False), grow(lit_model, True)
    stray = int(np.count_nonzero(lit & ~outer) + np.count_nonzero(~lit & inner))
    ys, xs = np.nonzero(lit_model)
    dy, dx = np.nonzero(lit)
    if len(ys) and len(dy):
        centroid = math.hypot(ys.mean() - dy.mean(), xs.mean() - dx.mean())
    else:
        centroid = 0.0 if len(ys) == len(dy) else 1e9
    both = inner & lit
    mad = float(np.abs(out[both] - model[both]).mean()) if both.any() else 0.0
    probe = "ok"
    cy, cx = wh // 2, ww // 2
    if lit_model[cy, cx] != lit[cy, cx]:
        probe = "centre lit %d, model %d" % (lit[cy, cx], lit_model[cy, cx])
    elif lit_model[cy, cx] and np.abs(out[cy, cx] - model[cy, cx]).max() > 24:
        probe = "centre %s, model %s" % (out[cy, cx], np.rint(model[cy, cx]))
    print("lit=%d/%d stray=%d centroid=%.2f mad=%.2f probe=%s"
          % (np.count_nonzero(lit), np.count_nonzero(lit_model), stray, centroid, mad, probe))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Judges a dewarping mesh against a numpy evaluation of its construction.

Usage: mesh_model.py KIND EFFECT L R T B FLIP HEIGHT RADIUS POSITIONS TEXTURE [POSITION2 POSITION3]
with KIND cylinder, semisphere, sphere or arc, and the arrays as raw float32 files. Prints
"ok" or the largest differences.
"""
import sys

import numpy as np

CELL = [(0, 0), (0, 1), (1, 0), (1, 0), (0, 1), (1, 1)]


def grid(columns, rows):
    a = np.repeat(np.arange(columns), rows * 6)
    b = np.tile(np.repeat(np.arange(rows), 6), columns)
    corner = np.tile(np.array(CELL), (columns * rows, 1))
    return a + corner[:, 0], b + corner[:, 1]


def circle_tex(L, R, T, B, u, v, flip):
    y = T + (B - T) * v
    return np.stack([L + (R - L) * u, 1 - y if flip else y], -1)


def cylinder(effect, L, R, T, B, flip, h, rho):
    h = 2.0 if abs(h) < 1e-5 else h
    rho = (2.0 if effect in (13, 14) else 1.0) if abs(rho) < 1e-5 else rho
    a, b = grid(60, 40)
    phi = a * 0.10471975
    pos = np.stack([-rho * np.sin(phi), h / 2 - (h / 40) * b, -rho * np.cos(phi)], -1)
    if effect in (14, 16):
        s = 0.1 + 0.01 * b
        tex = circle_tex(L, R, T, B, 0.5 + s * np.sin(phi), 0.5 + s * np.cos(phi), flip)
    else:
        s = 0.5 - 0.01 * b
        tex = circle_tex(L, R, T, B, 0.5 - s * np.sin(phi), 0.5 + s * np.cos(phi), flip)
    return [pos], tex


def semisphere(L, R, T, B, flip):
    a, b = grid(60, 40)
    phi = (a % 60) * 0.10471975
    psi = -b * 0.039269906
    pos = np.stack([-np.cos(phi) * np.cos(psi), np.sin(psi), -np.sin(phi) * np.cos(psi)], -1)
    m = (psi / (np.pi / 2) + 1) * 0.5
    return [pos], circle_tex(L, R, T, B, 0.5 - m * np.cos(phi), 0.5 - m * np.sin(phi), flip)


def sphere(flip):
    a, b = grid(140, 39)
    phi = a * 0.044879895
    beta = np.pi / 2 - b * 0.08055365
    pos = np.stack([-np.sin(phi) * np.cos(beta), np.sin(beta), np.cos(phi) * np.cos(beta)], -1)
    y = b / 39
    return [pos], np.stack([a / 140, 1 - y if flip else y], -1)


def crossing(p1, p2, e, lon):
    if p1 == 0:
        return 0.0
    f, g = p1, p2 * np.sin(lon)
    q = f * f + g * g
    root = np.sqrt(f * f * e * e - q * (e * e - g * g))
    return np.arcsin(-(f * e - root) / q) if p1 > 0 else np.arcsin(-(f * e + root) / q)


def arc(effect, L, R, T, B, flip):
    W, H = R - L, B - T
    k = W / H
    G = W / 2
    Cx, Cy = (L + R) / 2, (T + B) / 2
    d1, d2 = (Cy * k, k - Cy * k) if effect == 18 else (Cx, 1 - Cx)
    h = np.pi / 24
    lat = np.zeros(64)
    t1, a1 = d1 * np.pi / (2 * G), np.arcsin(min(1.0, d1 / G))
    g1 = np.arctan(np.cos(t1) / (np.sin(t1) - np.sin(a1)))
    lat[0] = t1
    for j in range(1, 12):
        lat[j] = crossing(np.sin(g1), np.cos(g1), np.sin(a1) * -np.sin(g1), np.pi / 2 - j * h)
    t2, a2 = -d2 * np.pi / (2 * G), np.arcsin(min(1.0, d2 / G))
    lat[12:52] = a1 - (a1 + a2) * np.arange(40) / 39
    g2 = np.arctan(np.cos(t2) / (-np.sin(a2) - np.sin(t2)))
    for j in range(1, 12):
        lat[51 + j] = crossing(-np.sin(g2), np.cos(g2), np.sin(g2) * -np.sin(a2), j * h)
    lat[63] = t2
    lat = lat.astype(np.float32).astype(np.float64)
    verts = []
    for o in range(-12, 12):
        w0, w1 = np.pi / 2 - o * h, np.pi / 2 - (o + 1) * h
        v = abs(o) + (1 if o >= 0 else 0)
        c = 64 - 2 * abs(o) if o < 0 else 62 - 2 * o
        for i in range(c):
            n = v + i
            third = w0 if (o >= 0 and i == 0) else w1
            sixth = w1 if (o < 0 and i == c - 1) else w0
            verts += [(w0, lat[n]), (w1, lat[n]), (third, lat[n - 1]), (w1, lat[n]), (w0, lat[n]),
                      (sixth, lat[n + 1])]
    b = np.array([x[0] for x in verts])
    c = np.array([x[1] for x in verts])
    if effect == 18:
        pos = np.stack([np.cos(c) * np.cos(b), np.sin(c), -np.cos(c) * np.sin(b)], -1)
    else:
        pos = np.stack([-np.sin(c), np.cos(c) * np.cos(b), -np.cos(c) * np.sin(b)], -1)
    theta = np.arcsin(np.clip(np.cos(c) * np.sin(b), -1, 1))
    planar = np.hypot(pos[:, 0], pos[:, 1])
    delta = np.where(planar > 0, np.arccos(np.clip(pos[:, 0] / np.where(planar > 0, planar, 1),
                                                   -1, 1)), 0)
    turn = c < 0 if effect == 18 else b > np.pi / 2
    delta = np.where(turn, 2 * np.pi - delta, delta)
    e = 1 - 2 * theta / np.pi
    tx = Cx + e * G * np.cos(delta)
    ty = Cy - e * (G / k) * np.sin(delta)
    tex = np.stack([tx, 1 - ty if flip else ty], -1)
    lon = 1 - 2 * b / np.pi
    ell = (2 * c - lat[12] - lat[51]) / (lat[12] - lat[51])
    zero = np.zeros_like(b)
    pos2 = np.stack([lon, ell, zero] if effect == 18 else [-ell, lon, zero], -1)
    if effect == 18:
        s = k * (Cy - ty) / W
        pos3 = np.stack([(tx - Cx) / (W * np.sqrt(np.maximum(0, 0.25 - s * s))), 1 - 2 * ty, zero],
                        -1)
    else:
        s = (tx - Cx) / W
        hc = np.sqrt(np.maximum(0, 0.25 - s * s))
        hc = np.where(np.abs(hc) < 1e-5, hc + 0.0001, hc)
        pos3 = np.stack([2 * tx + 1 - 4 * Cx, k * (Cy - ty) / (W * hc), zero], -1)
    return [pos, pos2, pos3], tex


def main():
    kind = sys.argv[1]
    effect = int(sys.argv[2])
    L, R, T, B = (float(x) for x in sys.argv[3:7])
    flip = sys.argv[7] == "1"
    height, radius = float(sys.argv[8]), float(sys.argv[9])
    files = sys.argv[10:]
    if kind == "cylinder":
        positions, tex = cylinder(effect, L, R, T, B, flip, height, radius)
    elif kind == "semisphere":
        positions, tex = semisphere(L, R, T, B, flip)
    elif kind == "sphere":
        positions, tex = sphere(flip)
    else:
        positions, tex = arc(effect, L, R, T, B, flip)
    got_tex = np.fromfile(files[1], dtype=np.float32).reshape(-1, 2)
    got_pos = [np.fromfile(files[0], dtype=np.float32).reshape(-1, 3)]
    got_pos += [np.fromfile(f, dtype=np.float32).reshape(-1, 3) for f in files[2:]]
    problems = []
    for name, got, want in [("texture", got_tex, tex)] + [
            ("position%d" % (i + 1), g, w) for i, (g, w) in enumerate(zip(got_pos, positions))]:
        if got.shape != want.shape:
            problems.append("%s: %s vertices, model %s" % (name, got.shape[0], want.shape[0]))
            continue
        if not np.all(np.isfinite(got)):
            problems.append("%s: not finite" % name)
            continue
        diff = np.abs(got - want).max()
        if diff > 2e-4:
            worst = int(np.argmax(np.abs(got - want).max(axis=1)))
            problems.append("%s: off by %g at vertex %d (%s, model %s)" %
                            (name, diff, worst, got[worst], want[worst]))
    print("ok" if not problems else "; ".join(problems))


if __name__ == "__main__":
    main()

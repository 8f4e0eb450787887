#!/usr/bin/env python3
"""Judges a PTZ view's outline against a numpy evaluation of the fisheye mappings.

Input file: "window effect L R T B hcos hsin vcos vsin zoom alpha", then the circle outline
(count, points), the window-image outline (count, points) and the panorama outline
("fragments count", points, fragments concatenated). The view's border is walked as the
manager walks it, every point mapped through the equidistant lens to the circle, to the
window image and (for panorama windows 5, 7, 9) to the panorama, cut at the seam.

Prints "ok" or what differs.
"""
import sys

import numpy as np

TOL = 2e-5


def border(effect):
    pts = []
    q = np.float32(0)
    while q < 1:
        pts.append((0.0, float(q)))
        q = np.float32(q + np.float32(0.01))
    if effect == 24:
        return pts + [(0.999, 0.5)]
    p = np.float32(0)
    while p < 1:
        pts.append((float(p), float(np.float32(0.9995))))
        p = np.float32(p + np.float32(0.02))
    q = np.float32(0.9995)
    while q >= 0:
        pts.append((float(np.float32(0.999)), float(q)))
        q = np.float32(q - np.float32(0.01))
    p = np.float32(0.999)
    while p >= 0:
        pts.append((float(p), 0.0))
        p = np.float32(p - np.float32(0.02))
    return pts


def view_to_circle(effect, hc, hs, vc, vs, z, pq):
    p, q = pq[:, 0], pq[:, 1]
    if effect == 4:
        u, v = p - 0.5, q - 0.5
        t = u * vc + z * vs
        f = z * vc - u * vs
        s = v * hc + f * hs
        d = f * hc - v * hs
        rho = np.hypot(t, s)
        theta = np.arcsin(rho / np.sqrt(d * d + rho * rho))
        r = theta / (np.pi / 2) * 0.5
        with np.errstate(invalid="ignore", divide="ignore"):
            x = np.where(rho > 0, s * r / rho, 0)
            y = np.where(rho > 0, t * r / rho, 0)
        return np.stack([0.5 + x, 0.5 + y], -1)
    floor = effect == 3
    u = p - 0.5 if floor else q - 0.5
    n = q - 0.5 if floor else 0.5 - p
    m = n * vc + z * vs
    d = z * vc - n * vs
    rho = np.hypot(u, m)
    theta = np.arcsin(rho / np.sqrt(d * d + rho * rho))
    r = theta / (np.pi / 2) * 0.5
    with np.errstate(invalid="ignore", divide="ignore"):
        a = np.where(rho > 0, u * r / rho, 0)
        c = np.where(rho > 0, m * r / rho, 0)
    x = hc * a - hs * c
    y = hs * a + hc * c
    return np.stack([0.5 + x, 0.5 + (y if floor else -y)], -1)


def tau(L, R, T, B):
    W, H = R - L, B - T
    k = W / H
    m = 0.0
    if L < 0:
        m = max(m, -L)
    if R > 1:
        m = max(m, R - 1)
    if T < 0:
        m = max(m, -T * k)
    if B > 1:
        m = max(m, (B - 1) * k)
    return m / (W / 2)


def fish_to_pano(window, alpha, circle, x, y):
    L, R, T, B = circle
    if window in (5, 7):
        dx, dy = x - 0.5, y - 0.5
        if abs(dx) < 1e-5 and abs(dy) < 1e-5:
            return None
        rho = np.hypot(dx, dy)
        ref = np.array([-0.5 * np.sin(alpha), 0.5 * np.cos(alpha)])
        phi = np.arccos(np.clip((dx * ref[0] + dy * ref[1]) / (rho * 0.5), -1, 1))
        if 0.5 * (dx * np.cos(alpha) + dy * np.sin(alpha)) > 0:
            phi = 2 * np.pi - phi
        tu = tau(L, R, T, B)
        s = ((0.5 - rho) * 2 - tu) / (0.8 - tu)
        res = (phi / (2 * np.pi), s) if window == 5 else (1 - phi / (2 * np.pi), 1 - s)
    else:
        W, H = R - L, B - T
        xl = -L / W if L < 0 else 0.0
        xr = 1 - (R - 1) / W if R > 1 else 1.0
        y0 = max(-T / H, 0.1) if T < 0 else 0.1
        y1 = 1 - (B - 1) / H if B > 1 and (B - 1) / H > 0.100000024 else 0.9
        h = np.sqrt(max(0.0, 0.25 - (y - 0.5) ** 2))
        if W * h < 1e-5:
            return None
        res = ((0.5 + (x - 0.5) / (2 * h) - xl) / (xr - xl), (y - y0) / (y1 - y0))
    if not (0 <= res[0] <= 1 and 0 <= res[1] <= 1):
        return None
    return res


def main():
    tokens = open(sys.argv[1]).read().split()
    it = iter(tokens)
    head = [float(next(it)) for _ in range(12)]
    window, effect = int(head[0]), int(head[1])
    L, R, T, B, hc, hs, vc, vs, z, alpha = head[2:]
    def points():
        n = int(next(it))
        return np.array([[float(next(it)), float(next(it))] for _ in range(n)]).reshape(n, 2)
    circle = points()
    image = points()
    fragments = int(next(it))
    pano_n = int(next(it))
    pano = np.array([[float(next(it)), float(next(it))] for _ in range(pano_n)]).reshape(pano_n, 2)

    problems = []
    expected = view_to_circle(effect, hc, hs, vc, vs, z, np.array(border(effect)))
    if expected.shape != circle.shape:
        problems.append("circle outline %s points, model %s" % (circle.shape[0], expected.shape[0]))
    elif np.abs(expected - circle).max() > TOL:
        problems.append("circle outline off by %g" % np.abs(expected - circle).max())

    W, H = R - L, B - T
    k = W / H
    sx = 1.52 * (W / 2 + 0.15) if effect == 24 else W
    sy = 1.52 * (W / 2 + 0.15) / k if effect == 24 else H
    fx = (L + R) / 2 + sx * (expected[:, 0] - 0.5)
    fy = (T + B) / 2 + sy * (expected[:, 1] - 0.5)
    left, top = max(L, 0), max(T, 0)
    ix = (fx - left) / (min(R, 1) - left)
    iy = (fy - top) / (min(B, 1) - top)
    inside = (ix >= 0) & (ix <= 1) & (iy >= 0) & (iy <= 1)
    model_image = np.stack([ix[inside], iy[inside]], -1)
    if model_image.shape != image.shape:
        problems.append("image outline %d points, model %d" % (image.shape[0], model_image.shape[0]))
    elif len(image) and np.abs(model_image - image).max() > TOL:
        problems.append("image outline off by %g" % np.abs(model_image - image).max())

    if window in (5, 7, 9):
        mapped = [fish_to_pano(window, alpha, (L, R, T, B), x, y) for x, y in circle]
        mapped = np.array([m for m in mapped if m is not None]).reshape(-1, 2)
        jumps = 1 + int(np.sum(np.abs(np.diff(mapped[:, 0])) > 0.5)) if len(mapped) else 1
        if len(mapped) and abs(mapped[0, 0] - mapped[-1, 0]) < 0.5:
            mapped = np.vstack([mapped, mapped[:1]])
        if jumps != fragments:
            problems.append("%d fragments, model %d" % (fragments, jumps))
        if mapped.shape != pano.shape:
            problems.append("panorama outline %d points, model %d" % (len(pano), len(mapped)))
        elif len(pano) and np.abs(mapped - pano).max() > TOL:
            problems.append("panorama outline off by %g" % np.abs(mapped - pano).max())
    elif fragments != 0:
        problems.append("fragments on a window without panorama")
    if len(image) == 0:
        problems.append("the view shows nothing of the window")
    print("ok" if not problems else "; ".join(problems))


if __name__ == "__main__":
    main()

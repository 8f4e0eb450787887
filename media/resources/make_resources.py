#!/usr/bin/env python3
"""Writes the colour tables of the camera's filters into this folder.

  qvrtc_media_session_skin_lookup.png   64x64 whitening table: 4x4 tiles of 16x16,
                                        tile k holds blue level k/15, red along x,
                                        green along y (first stored row is row 0)
  60000NN_image_1.png                   512x512 table of lookup filter NN: 8x8 tiles of
                                        64x64, tile k holds blue level k/63
  qvrtc_media_session_filterNN.fsh      its program: the lookup, mixed with the input by
                                        "alpha"

Run it again after changing a grade; the files are deterministic.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def write_png(path, width, height, rows):
    """rows: list of bytes objects of width*3 RGB bytes each."""
    raw = b"".join(b"\x01" + sub_filter(r) for r in rows)

    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def sub_filter(row):
    out = bytearray(row)
    for i in range(len(row) - 1, 2, -1):
        out[i] = (row[i] - row[i - 3]) & 0xFF
    return bytes(out)


def clamp01(v):
    return 0.0 if v < 0 else 1.0 if v > 1 else v


def table(levels, tiles, grade):
    """A lookup image of `levels` levels in `tiles` x `tiles` tiles of `levels` pixels."""
    side = levels * tiles
    rows = []
    for y in range(side):
        row = bytearray()
        ty, g = divmod(y, levels)
        for x in range(side):
            tx, r = divmod(x, levels)
            b = ty * tiles + tx
            rgb = grade(r / (levels - 1), g / (levels - 1), b / (levels - 1))
            row += bytes(int(round(clamp01(c) * 255)) for c in rgb)
        rows.append(bytes(row))
    return side, rows


def luma(r, g, b):
    return 0.299 * r + 0.587 * g + 0.114 * b


def saturate(r, g, b, s):
    y = luma(r, g, b)
    return (y + (r - y) * s, y + (g - y) * s, y + (b - y) * s)


def curve(v, k):
    # An S-curve of strength k around 0.5.
    return clamp01(0.5 + (v - 0.5) * (1 + k) - k * 4 * (v - 0.5) ** 3)


def whiten(v):
    return math.log(v * 2.0 + 1.0) / math.log(3.0)


GRADES = {
    1: ("warm", lambda r, g, b: (r * 1.08 + 0.02, g * 1.02, b * 0.88)),
    2: ("cool", lambda r, g, b: (r * 0.9, g * 1.0, b * 1.1 + 0.03)),
    3: ("sepia", lambda r, g, b: (luma(r, g, b) * 1.07 + 0.05, luma(r, g, b) * 0.95 + 0.02,
                                  luma(r, g, b) * 0.75)),
    4: ("mono", lambda r, g, b: (luma(r, g, b),) * 3),
    5: ("vivid", lambda r, g, b: saturate(r, g, b, 1.35)),
    6: ("faded", lambda r, g, b: tuple(0.1 + 0.8 * c for c in saturate(r, g, b, 0.7))),
    7: ("contrast", lambda r, g, b: (curve(r, 0.6), curve(g, 0.6), curve(b, 0.6))),
    8: ("rose", lambda r, g, b: (r * 1.05 + 0.04, g * 0.96, b * 1.02 + 0.02)),
    9: ("green tint", lambda r, g, b: (r * 0.95, g * 1.06 + 0.02, b * 0.95)),
    10: ("bright", lambda r, g, b: (whiten(r), whiten(g), whiten(b))),
    11: ("teal and orange", lambda r, g, b: (
        r + 0.08 * (luma(r, g, b) - 0.3), g + 0.02, b - 0.08 * (luma(r, g, b) - 0.5))),
    12: ("dusk", lambda r, g, b: (r * 0.95 + 0.05, g * 0.85, b * 1.05 + 0.05)),
}

LOOKUP_PROGRAM = """// Lookup filter {n:02d} ({name}): the colour looked up in its 512x512 table of 8x8 tiles of
// 64 levels (tile k holds blue level k / 63, red along x, green along y), the two tiles
// around the blue level blended, and the result mixed with the input by "alpha".
varying highp vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
uniform sampler2D inputImageTexture_1;
uniform lowp float alpha;
void main() {{
  highp vec4 c = texture2D(inputImageTexture, textureCoordinate);
  highp float blue = c.b * 63.0;
  highp vec2 q1;
  q1.y = floor(floor(blue) / 8.0);
  q1.x = floor(blue) - q1.y * 8.0;
  highp vec2 q2;
  q2.y = floor(ceil(blue) / 8.0);
  q2.x = ceil(blue) - q2.y * 8.0;
  highp vec2 t1 = q1 * 0.125 + 0.5 / 512.0 + (0.125 - 1.0 / 512.0) * c.rg;
  highp vec2 t2 = q2 * 0.125 + 0.5 / 512.0 + (0.125 - 1.0 / 512.0) * c.rg;
  highp vec4 n = mix(texture2D(inputImageTexture_1, t1), texture2D(inputImageTexture_1, t2),
                     fract(blue));
  gl_FragColor = vec4(mix(c.rgb, n.rgb, alpha), c.a);
}}
"""


def main():
    side, rows = table(16, 4, lambda r, g, b: (whiten(r), whiten(g), whiten(b)))
    write_png(os.path.join(HERE, "qvrtc_media_session_skin_lookup.png"), side, side, rows)
    for n, (name, grade) in GRADES.items():
        side, rows = table(64, 8, grade)
        write_png(os.path.join(HERE, "60000%02d_image_1.png" % n), side, side, rows)
        with open(os.path.join(HERE, "qvrtc_media_session_filter%02d.fsh" % n), "w") as f:
            f.write(LOOKUP_PROGRAM.format(n=n, name=name))


if __name__ == "__main__":
    main()

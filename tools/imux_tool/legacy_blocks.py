#!/usr/bin/env python3
"""Reads the legacy group/block format on its own: skips the 40-byte media
header and the 48-byte group headers and writes the payloads of the video
blocks (types 0x1003-0x1005) and of the audio blocks (0x1001) to two files.
usage: legacy_blocks.py IN VIDEO_OUT AUDIO_OUT"""
import struct
import sys

d = open(sys.argv[1], "rb").read()
assert d[:4] == b"IMQZ", "no media header"
pos = 40
video, audio = bytearray(), bytearray()
while pos < len(d):
    if struct.unpack_from("<I", d, pos)[0] == 1:
        pos += 48
        continue
    kind = struct.unpack_from("<H", d, pos)[0]
    length = struct.unpack_from("<I", d, pos + 16)[0]
    payload = d[pos + 20:pos + 20 + length]
    assert len(payload) == length, "block at %d runs past the end" % pos
    if 0x1003 <= kind <= 0x1005:
        video += payload
    elif kind == 0x1001:
        audio += payload
    else:
        raise SystemExit("unknown block type 0x%x at %d" % (kind, pos))
    pos += 20 + length
open(sys.argv[2], "wb").write(video)
open(sys.argv[3], "wb").write(audio)

#!/usr/bin/env python3
"""Walks a RIFF AVI file: the RIFF size is the file size less 8, every
chunk starts on an even offset and lies inside its list, and every idx1
entry's offset from the "movi" code lands on a chunk of its id and size.
Prints "ok <entries>" or the first fault; exit 1 on a fault."""
import struct
import sys


def main(path):
    d = open(path, "rb").read()
    if d[:4] != b"RIFF" or d[8:12] != b"AVI ":
        return "not RIFF AVI"
    if struct.unpack_from("<I", d, 4)[0] != len(d) - 8:
        return "RIFF size %d, file %d" % (struct.unpack_from("<I", d, 4)[0], len(d))
    chunks = {}
    movi = None
    idx1 = None

    def walk(pos, end):
        nonlocal movi, idx1
        while pos < end:
            if pos % 2:
                return "chunk at odd offset %d" % pos
            if end - pos < 8:
                return "%d stray bytes at %d" % (end - pos, pos)
            cid, size = d[pos:pos + 4], struct.unpack_from("<I", d, pos + 4)[0]
            if pos + 8 + size > end:
                return "chunk %r at %d runs past its list" % (cid, pos)
            chunks[pos] = (cid, size)
            if cid == b"LIST":
                if d[pos + 8:pos + 12] == b"movi":
                    movi = pos + 8
                fault = walk(pos + 12, pos + 8 + size)
                if fault:
                    return fault
            if cid == b"idx1":
                idx1 = (pos + 8, size)
            pos += 8 + size + (size & 1)
        return None if pos == end else "list overrun at %d" % pos

    fault = walk(12, len(d))
    if fault:
        return fault
    if movi is None or idx1 is None:
        return "no movi or idx1"
    at, size = idx1
    if size % 16:
        return "idx1 size %d" % size
    for i in range(size // 16):
        cid, flags, offset, length = struct.unpack_from("<4sIII", d, at + 16 * i)
        found = chunks.get(movi + offset)
        if found != (cid, length):
            return "entry %d (%r, %d at %d) finds %r" % (i, cid, length, offset, found)
    print("ok %d" % (size // 16))
    return None


if __name__ == "__main__":
    fault = main(sys.argv[1])
    if fault:
        print(fault)
        sys.exit(1)

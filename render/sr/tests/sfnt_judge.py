#!/usr/bin/env python3
"""Judges a font file rebuilt from the system font against the font it came from.

REBUILT is our sfnt file, SOURCE the installed font file (face 0 of a collection). fontTools
must open REBUILT; its table directory must list the source's tables in the source's order,
each at a 4-byte aligned offset with zero padding, with its length and the big-endian word sum
of its padded bytes as checksum, and the same bytes as the source's table; the header's
searchRange, entrySelector and rangeShift follow the table count, and the version is "OTTO"
exactly when there is a "CFF " table.
"""
import struct
import sys

from fontTools.ttLib import TTFont


def directory(data, at):
    version, n = struct.unpack_from(">4sH", data, at)
    entries = [struct.unpack_from(">4sIII", data, at + 12 + 16 * i) for i in range(n)]
    return version, n, struct.unpack_from(">HHH", data, at + 6), entries


def main():
    rebuilt_path, source_path, expect_version = sys.argv[1:4]
    rebuilt = open(rebuilt_path, "rb").read()
    source = open(source_path, "rb").read()
    face = struct.unpack_from(">I", source, 12)[0] if source[:4] == b"ttcf" else 0
    _, _, _, source_entries = directory(source, face)
    version, n, fields, entries = directory(rebuilt, 0)
    errors = []
    if [e[0] for e in entries] != [e[0] for e in source_entries]:
        errors.append("table order differs from the source")
    power = 1 << (n.bit_length() - 1)
    if fields != (16 * power, power.bit_length() - 1, 16 * n - 16 * power):
        errors.append(f"searchRange/entrySelector/rangeShift {fields} for {n} tables")
    cff = any(e[0] == b"CFF " for e in entries)
    if version != (b"OTTO" if cff else b"\x00\x01\x00\x00") or version != bytes.fromhex(expect_version):
        errors.append(f"version {version!r}")
    at = 12 + 16 * n
    for (tag, checksum, offset, length), src in zip(entries, source_entries):
        if offset != at or offset % 4:
            errors.append(f"{tag!r} at {offset}, expected {at}")
        padded = rebuilt[offset:offset + (length + 3) // 4 * 4]
        if padded[length:] != b"\0" * (len(padded) - length):
            errors.append(f"{tag!r} padding is not zero")
        total = sum(struct.unpack(f">{len(padded) // 4}I", padded)) & 0xFFFFFFFF
        if total != checksum:
            errors.append(f"{tag!r} checksum {checksum:#x}, words sum to {total:#x}")
        if padded[:length] != source[src[2]:src[2] + src[3]]:
            errors.append(f"{tag!r} bytes differ from the source's")
        at = offset + (length + 3) // 4 * 4
    if at != len(rebuilt):
        errors.append(f"file is {len(rebuilt)} bytes, tables end at {at}")
    font = TTFont(rebuilt_path)
    glyphs = len(font.getGlyphOrder())
    cmap = font.getBestCmap()
    print(f"{n} tables, version {version!r}, fields {fields}, {glyphs} glyphs, "
          f"{len(cmap)} mapped code points")
    for e in errors[:10]:
        print("error:", e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())

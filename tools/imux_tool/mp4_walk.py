#!/usr/bin/env python3
"""Walks MP4 files' boxes and prints, per file, what the imux_tool tests
check: the top-level boxes in order, the chunk-offset box of every track, the
reserved index area, and the continuity of fragment decode times."""
import struct
import sys

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"mvex", b"moof", b"traf",
              b"skip", b"udta", b"dinf"}


def boxes(data, begin, end):
    at = begin
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", data[at + 8:at + 16])[0]
            header = 16
        elif size == 0:
            size = end - at
        if size < header or at + size > end:
            raise ValueError("box %r at %d runs past its parent" % (kind, at))
        yield kind, at, header, size
        at += size
    if at != end:
        raise ValueError("%d stray bytes at %d" % (end - at, at))


def find(data, begin, end, kind):
    return [b for b in boxes(data, begin, end) if b[0] == kind]


def walk(path):
    data = open(path, "rb").read()
    top = list(boxes(data, 0, len(data)))
    print("boxes=" + ",".join(k.decode() for k, _, _, _ in top))
    traks = co64 = 0
    defaults = {}
    mdats = [at + header for kind, at, header, _ in top if kind == b"mdat"]
    if mdats:
        print("first_media=%d" % mdats[0])
    for kind, at, header, size in top:
        if kind == b"moov":
            for _, t_at, t_h, t_size in find(data, at + header, at + size, b"trak"):
                traks += 1
                mdia = find(data, t_at + t_h, t_at + t_size, b"mdia")[0]
                minf = find(data, mdia[1] + 8, mdia[1] + mdia[3], b"minf")[0]
                stbl = find(data, minf[1] + 8, minf[1] + minf[3], b"stbl")[0]
                co64 += len(find(data, stbl[1] + 8, stbl[1] + stbl[3], b"co64"))
            for _, m_at, _, m_size in find(data, at + header, at + size, b"mvex"):
                for _, x_at, _, _ in find(data, m_at + 8, m_at + m_size, b"trex"):
                    track, _, duration = struct.unpack(">III", data[x_at + 12:x_at + 24])
                    defaults[track] = duration
        if kind == b"skip":
            udta = find(data, at + header, at + size, b"udta")
            print("skip_udta=%d" % len(udta))
    print("traks=%d co64=%d" % (traks, co64))
    # Fragments: each track's next decode time is its last plus its durations.
    ends, fragments, continuous = {}, 0, {}
    for kind, at, header, size in top:
        if kind != b"moof":
            continue
        fragments += 1
        for _, f_at, _, f_size in find(data, at + 8, at + size, b"traf"):
            tfhd = find(data, f_at + 8, f_at + f_size, b"tfhd")[0]
            track = struct.unpack(">I", data[tfhd[1] + 12:tfhd[1] + 16])[0]
            tfdt = find(data, f_at + 8, f_at + f_size, b"tfdt")[0]
            base = struct.unpack(">I", data[tfdt[1] + 12:tfdt[1] + 16])[0]
            trun = find(data, f_at + 8, f_at + f_size, b"trun")[0]
            flags = struct.unpack(">I", data[trun[1] + 8:trun[1] + 12])[0] & 0xFFFFFF
            count = struct.unpack(">I", data[trun[1] + 12:trun[1] + 16])[0]
            at_sample = trun[1] + 16 + (4 if flags & 1 else 0) + (4 if flags & 4 else 0)
            step = 4 * bin(flags & 0xF00).count("1")
            total = 0
            for i in range(count):
                if flags & 0x100:
                    total += struct.unpack(">I", data[at_sample + i * step:at_sample + i * step + 4])[0]
                else:
                    total += defaults.get(track, 0)
            continuous.setdefault(track, True)
            if count and track in ends and ends[track] != base:
                continuous[track] = False
            if count:
                ends[track] = base + total
    if fragments:
        print("fragments=%d tfdt=%s" % (fragments, ",".join(
            "%d:%s" % (t, "continuous" if c else "jumps") for t, c in sorted(continuous.items()))))


if __name__ == "__main__":
    status = 0
    for path in sys.argv[1:]:
        print("file=" + path)
        try:
            walk(path)
        except (ValueError, IndexError, struct.error) as e:
            print("error: %s" % e)
            status = 1
    sys.exit(status)

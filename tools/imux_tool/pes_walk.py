"""The PES payloads of an MPEG-2 program stream, per stream id, written to
PREFIX_<id in hex>; prints the pack, system-header, map and PES counts and
the tags of the map's program-stream-info descriptors. A 40-byte media
header in front is skipped."""
import sys


def main():
    data = open(sys.argv[1], 'rb').read()
    out = {}
    counts = {'pack': 0, 'system': 0, 'map': 0, 'pes': 0}
    tags = set()
    i = 40 if data[:4] == b'IMQZ' else 0  # the media header
    while i + 6 <= len(data):
        if data[i:i + 3] != b'\x00\x00\x01':
            sys.exit('lost sync at %d' % i)
        sid = data[i + 3]
        if sid == 0xBA:
            counts['pack'] += 1
            i += 14 + (data[i + 13] & 7)
            continue
        length = data[i + 4] << 8 | data[i + 5]
        if sid == 0xBB:
            counts['system'] += 1
        elif sid == 0xBC:
            counts['map'] += 1
            info = data[i + 8] << 8 | data[i + 9]
            d = i + 10
            while d + 2 <= i + 10 + info:
                tags.add(data[d])
                d += 2 + data[d + 1]
        else:
            counts['pes'] += 1
            header = 9 + data[i + 8]
            out.setdefault(sid, bytearray()).extend(data[i + header:i + 6 + length])
        i += 6 + length
    if i != len(data):
        sys.exit('trailing bytes at %d' % i)
    for sid, payload in out.items():
        open('%s_%02x' % (sys.argv[2], sid), 'wb').write(payload)
    print(' '.join('%s=%d' % kv for kv in sorted(counts.items())),
          'tags=' + ','.join('%02x' % t for t in sorted(tags)))


main()

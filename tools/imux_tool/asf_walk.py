#!/usr/bin/env python3
"""Walks an ASF stream on its own: the Header Object's children must add up
to its size and count, the Data Object head follow it, and every data
packet after it be exactly the packet size of the file properties, with
its padding where its payloads end.

usage: asf_walk.py FILE  ->  "ok PACKETS PACKET_SIZE" or an error, exit 1"""
import struct
import sys

HEADER = bytes.fromhex("3026b2758e66cf11a6d900aa0062ce6c")
FILE_PROPERTIES = bytes.fromhex("a1dcab8c47a9cf118ee400c00c205365")
DATA = bytes.fromhex("3626b2758e66cf11a6d900aa0062ce6c")


def fail(why):
    print(why)
    sys.exit(1)


def main():
    b = open(sys.argv[1], "rb").read()
    if b[:16] != HEADER:
        fail("no Header Object")
    size, count = struct.unpack_from("<QI", b, 16)
    at, seen, packet_size = 30, 0, None
    while at < size:
        guid = b[at:at + 16]
        (child,) = struct.unpack_from("<Q", b, at + 16)
        if child < 24 or at + child > size:
            fail("object at %d overruns the header" % at)
        if guid == FILE_PROPERTIES:
            packet_size, top = struct.unpack_from("<II", b, at + 92)
            if packet_size != top:
                fail("packet sizes differ")
        at += child
        seen += 1
    if at != size or seen != count:
        fail("header objects add up to %d bytes, %d objects" % (at, seen))
    if packet_size is None:
        fail("no file properties")
    if b[size:size + 16] != DATA:
        fail("no Data Object after the header")
    data = b[size + 50:]
    if len(data) % packet_size != 0:
        fail("%d bytes of data are not whole packets" % len(data))
    for k in range(0, len(data), packet_size):
        p = data[k:k + packet_size]
        if p[0] != 0x82 or p[3] != 0x91 or p[4] != 0x5D:
            fail("packet %d: unexpected flags" % (k // packet_size))
        (padding,) = struct.unpack_from("<H", p, 5)
        o = 14
        for _ in range(p[13] & 0x3F):
            (n,) = struct.unpack_from("<H", p, o + 15)
            o += 17 + n
        if o + padding != packet_size or any(p[o:]):
            fail("packet %d: payloads and padding do not fill it" % (k // packet_size))
    print("ok %d %d" % (len(data) // packet_size, packet_size))


main()

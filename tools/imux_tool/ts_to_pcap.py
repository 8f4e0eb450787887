#!/usr/bin/env python3
"""Wraps the packets of a transport stream in UDP datagrams (seven to a
datagram, as IPTV sends them) in a pcap file, so that tshark's MPEG-2 TS
dissector can read a stream whose PCRs do not rise from one PES to the
next (its TS file reader wants them to).

usage: ts_to_pcap.py IN.ts OUT.pcap  (UDP port 5000)"""
import struct
import sys


def checksum(header):
    total = sum(struct.unpack("!10H", header))
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return ~total & 0xFFFF


def main():
    data = open(sys.argv[1], "rb").read()
    if len(data) % 188 != 0:
        sys.exit("not a whole number of TS packets")
    out = open(sys.argv[2], "wb")
    out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))  # raw IPv4
    for n, at in enumerate(range(0, len(data), 7 * 188)):
        payload = data[at:at + 7 * 188]
        udp = struct.pack("!HHHH", 4000, 5000, 8 + len(payload), 0) + payload
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), n & 0xFFFF, 0, 64, 17, 0,
                         bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2]))
        ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
        packet = ip + udp
        out.write(struct.pack("<IIII", n // 100, (n % 100) * 10000, len(packet), len(packet)))
        out.write(packet)


main()

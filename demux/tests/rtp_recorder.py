#!/usr/bin/env python3
"""Records RTP datagrams from a UDP port as the demux handle reads them.

The file opens with the 40-byte media header as a record of its own, then
every datagram behind its 4-byte length in host byte order. Runs until no
datagram came for --idle seconds after the first one (or --timeout). With
--pcap the datagrams kept are also written as IPv4/UDP packets to the port,
for a packet analyser (tshark -d udp.port==PORT,rtp).

  python3 demux/tests/rtp_recorder.py --port 5004 --video 0x100 -o capture.bin &
  ffmpeg -re -i in.264 -c copy -f rtp rtp://127.0.0.1:5004
"""
import argparse
import random
import socket
import struct
import sys
import time

LINKTYPE_RAW = 101  # packets begin with their IP header


class Pcap:
    def __init__(self, path, port):
        self.out = open(path, "wb")
        self.port = port
        self.out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, LINKTYPE_RAW))

    def write(self, data):
        udp = struct.pack(">HHHH", self.port, self.port, 8 + len(data), 0) + data
        ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0x4000, 64, 17, 0,
                         bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
        now = time.time()
        packet = ip + udp
        self.out.write(struct.pack("<IIII", int(now), int(now % 1 * 1e6), len(packet), len(packet)))
        self.out.write(packet)

    def close(self):
        self.out.close()


def media_header(video, audio, channels, rate):
    header = b"IMQZ" + struct.pack("<HHHHHBBII", 0x0101, 0, 4, video, audio, channels, 16, rate, 0)
    return header.ljust(40, b"\0")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--port", type=int, default=0, help="UDP port on 127.0.0.1 (0: any, printed)")
    p.add_argument("--video", type=lambda v: int(v, 0), default=0x100, help="video codec code")
    p.add_argument("--audio", type=lambda v: int(v, 0), default=0, help="audio codec code")
    p.add_argument("--channels", type=int, default=1)
    p.add_argument("--rate", type=int, default=8000, help="audio sample rate")
    p.add_argument("--drop", type=float, default=0.0, help="share of datagrams dropped")
    p.add_argument("--seed", type=int, default=1, help="seed of the drops")
    p.add_argument("--idle", type=float, default=1.0)
    p.add_argument("--timeout", type=float, default=60.0)
    p.add_argument("--pcap", help="also write the datagrams kept to this pcap file")
    p.add_argument("-o", "--output", required=True)
    a = p.parse_args()

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    sock.bind(("127.0.0.1", a.port))
    port = sock.getsockname()[1]
    print(port, flush=True)
    pcap = Pcap(a.pcap, port) if a.pcap else None
    rng = random.Random(a.seed)
    order = "<I" if sys.byteorder == "little" else ">I"
    kept = dropped = 0
    with open(a.output, "wb") as out:
        header = media_header(a.video, a.audio, a.channels, a.rate)
        out.write(struct.pack(order, len(header)) + header)
        sock.settimeout(a.timeout)
        while True:
            try:
                data = sock.recv(65536)
            except socket.timeout:
                break
            sock.settimeout(a.idle)
            if a.drop > 0 and rng.random() < a.drop:
                dropped += 1
                continue
            out.write(struct.pack(order, len(data)) + data)
            if pcap:
                pcap.write(data)
            kept += 1
    if pcap:
        pcap.close()
    print(f"{kept} kept, {dropped} dropped", file=sys.stderr)


if __name__ == "__main__":
    main()

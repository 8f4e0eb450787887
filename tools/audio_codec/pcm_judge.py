#!/usr/bin/env python3
"""Helpers of audio_codec_test.sh, which lets outside decoders judge the tool.

  pcm_judge.py compare OURS THEIRS [--max-diff N] [--allow-over N]
               [--min-snr DB] [--skip N] [--offset N]
      Compares two raw s16le files sample by sample (THEIRS[i] against
      OURS[i + offset], from i = SKIP) over the length both have: fails when more than ALLOW_OVER samples (0) differ by
      more than MAX_DIFF, or when the SNR of OURS against THEIRS is below
      MIN_SNR. Prints what it measured.

  pcm_judge.py ogg-opus IN OUT --channels N --rate HZ
      Wraps the tool's Opus packets (each behind a 16-bit big-endian length)
      in an Ogg Opus file, one 20 ms packet per page and no pre-skip, so
      that an outside decoder reads the very packets our decoder read.
"""
import argparse
import math
import struct
import sys


def read_s16(path):
    with open(path, "rb") as f:
        data = f.read()
    return struct.unpack(f"<{len(data) // 2}h", data[: len(data) // 2 * 2])


def compare(args):
    ours = read_s16(args.ours)
    theirs = read_s16(args.theirs)
    n = min(len(theirs), len(ours) - args.offset) - args.skip
    if n <= 0:
        print(f"compare: nothing to compare ({len(ours)} and {len(theirs)} samples)")
        return 1
    worst = over = 0
    signal = noise = 0.0
    for i in range(args.skip, args.skip + n):
        t = theirs[i]
        d = abs(t - ours[i + args.offset])
        worst = max(worst, d)
        if d > args.max_diff:
            over += 1
        signal += t * t
        noise += d * d
    snr = 200.0 if noise == 0 else 10 * math.log10(max(signal, 1.0) / noise)
    print(f"compare {args.ours}: {n} samples, max |diff| {worst}, "
          f"{over} over {args.max_diff}, SNR {snr:.1f} dB")
    failed = over > args.allow_over or (args.min_snr is not None and snr < args.min_snr)
    # A short decode must not pass for a matching one.
    shortest = min(len(theirs), len(ours) - args.offset)
    if args.min_samples and shortest < args.min_samples:
        print(f"compare: only {shortest} samples, expected {args.min_samples}")
        failed = True
    return 1 if failed else 0


# Ogg's CRC: polynomial 0x04C11DB7, no reflection, initial value 0.
CRC_TABLE = []
for byte in range(256):
    r = byte << 24
    for _ in range(8):
        r = ((r << 1) ^ 0x04C11DB7) if r & 0x80000000 else (r << 1)
    CRC_TABLE.append(r & 0xFFFFFFFF)


def ogg_crc(data):
    crc = 0
    for b in data:
        crc = ((crc << 8) & 0xFFFFFFFF) ^ CRC_TABLE[((crc >> 24) & 0xFF) ^ b]
    return crc


def ogg_page(packet, granule, serial, sequence, flags):
    lacing = [255] * (len(packet) // 255) + [len(packet) % 255]
    header = struct.pack("<4sBBqIIIB", b"OggS", 0, flags, granule, serial, sequence, 0,
                         len(lacing)) + bytes(lacing)
    page = bytearray(header + packet)
    struct.pack_into("<I", page, 22, ogg_crc(page))
    return bytes(page)


def ogg_opus(args):
    with open(args.input, "rb") as f:
        data = f.read()
    packets = []
    pos = 0
    while pos + 2 <= len(data):
        length = data[pos] << 8 | data[pos + 1]
        if pos + 2 + length > len(data):
            break
        packets.append(data[pos + 2: pos + 2 + length])
        pos += 2 + length
    if not packets:
        print("ogg-opus: no packet", file=sys.stderr)
        return 1
    serial = 0x51564F50
    head = struct.pack("<8sBBHIhB", b"OpusHead", 1, args.channels, 0, args.rate, 0, 0)
    tags = struct.pack("<8sI", b"OpusTags", 2) + b"qv" + struct.pack("<I", 0)
    pages = [ogg_page(head, 0, serial, 0, 0x02), ogg_page(tags, 0, serial, 1, 0)]
    granule = 0
    for i, packet in enumerate(packets):
        granule += 960  # 20 ms at 48 kHz
        last = i == len(packets) - 1
        pages.append(ogg_page(packet, granule, serial, i + 2, 0x04 if last else 0))
    with open(args.output, "wb") as f:
        f.write(b"".join(pages))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    c = sub.add_parser("compare")
    c.add_argument("ours")
    c.add_argument("theirs")
    c.add_argument("--max-diff", type=int, default=0)
    c.add_argument("--allow-over", type=int, default=0)
    c.add_argument("--min-snr", type=float)
    c.add_argument("--skip", type=int, default=0)
    c.add_argument("--offset", type=int, default=0)
    c.add_argument("--min-samples", type=int, default=0)
    o = sub.add_parser("ogg-opus")
    o.add_argument("input")
    o.add_argument("output")
    o.add_argument("--channels", type=int, default=1)
    o.add_argument("--rate", type=int, default=48000)
    args = parser.parse_args()
    return compare(args) if args.command == "compare" else ogg_opus(args)


if __name__ == "__main__":
    sys.exit(main())

"""Decrypts an encrypted Annex B stream unit by unit with python's
cryptography package, at the unit offsets of the clear stream (ciphertext
may hold start codes), by the clear-prefix rules: the start code for H.264, 6
bytes for H.265 (start code and 2-byte NAL header; one more byte behind a
3-byte start code); AES-ECB over at most 256
whole blocks. Exit 0 when the result equals the clear stream.

usage: unit_decrypt.py CLEAR ENCRYPTED KEYHEX h264|h265"""
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def units(es):
    starts = []
    i = 0
    while i + 3 <= len(es):
        if es[i:i + 3] == b'\x00\x00\x01':
            starts.append(i - 1 if i > 0 and es[i - 1] == 0 else i)
            i += 3
        else:
            i += 1
    return [(s, (starts[k + 1] if k + 1 < len(starts) else len(es)))
            for k, s in enumerate(starts)]


def main():
    clear = open(sys.argv[1], 'rb').read()
    enc = bytearray(open(sys.argv[2], 'rb').read())
    key = bytes.fromhex(sys.argv[3])
    hevc = sys.argv[4] == 'h265'
    if len(clear) != len(enc):
        sys.exit('lengths differ: %d and %d' % (len(clear), len(enc)))
    decryptor = Cipher(algorithms.AES(key), modes.ECB())
    changed = 0
    for start, end in units(clear):
        code = 3 if clear[start + 2] == 1 else 4
        skip = start + (6 if hevc else code)
        blocks = min((end - skip) // 16, 256) if end > skip else 0
        if blocks == 0:
            continue
        d = decryptor.decryptor()
        span = slice(skip, skip + 16 * blocks)
        enc[span] = d.update(bytes(enc[span])) + d.finalize()
        changed += 1
    if bytes(enc) != clear:
        first = next(i for i in range(len(clear)) if enc[i] != clear[i])
        sys.exit('differs from byte %d' % first)
    print('units decrypted: %d' % changed)


main()

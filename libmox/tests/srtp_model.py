#!/usr/bin/python3
"""SRTP protection of RTP packets computed from RFC 3711 with
python3-cryptography: the key derivation (AES counter mode, key derivation
rate 0), AES-128 counter-mode encryption of the payload and an 80-bit
HMAC-SHA1 tag, every packet at packet index 0 (roll-over counter 0).

stdin: "secret BASE64" and one "packet HEX" line per RTP packet;
stdout: one "protected HEX" line per packet."""
import base64
import sys

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def keystream(key, iv, n):
    return Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor().update(bytes(n))


def derive(master_key, master_salt, label, n):
    # x = key_id XOR master salt, key_id = label || index / kdr (0 here).
    x = bytearray(master_salt)
    x[7] ^= label
    return keystream(master_key, bytes(x) + b"\0\0", n)


def header_length(pkt):
    cc = pkt[0] & 0x0F
    n = 12 + 4 * cc
    if pkt[0] & 0x10:
        words = int.from_bytes(pkt[n + 2:n + 4], "big")
        n += 4 + 4 * words
    return n


def protect(keys, pkt):
    k_e, k_a, k_s = keys
    index = 0  # every packet, whatever its sequence number
    ssrc = int.from_bytes(pkt[8:12], "big")
    iv = int.from_bytes(k_s + b"\0\0", "big") ^ (ssrc << 64) ^ (index << 16)
    n = header_length(pkt)
    body = bytes(a ^ b for a, b in zip(pkt[n:], keystream(k_e, iv.to_bytes(16, "big"),
                                                           len(pkt) - n)))
    out = pkt[:n] + body
    h = hmac.HMAC(k_a, hashes.SHA1())
    h.update(out + (index >> 16).to_bytes(4, "big"))  # the roll-over counter
    return out + h.finalize()[:10]


def main():
    secret = None
    packets = []
    for line in sys.stdin:
        key, _, value = line.strip().partition(" ")
        if key == "secret":
            secret = base64.b64decode(value + "=" * (-len(value) % 4))
        elif key == "packet":
            packets.append(bytes.fromhex(value))
    master_key, master_salt = secret[:16], secret[16:30]
    keys = (derive(master_key, master_salt, 0, 16), derive(master_key, master_salt, 1, 20),
            derive(master_key, master_salt, 2, 14))
    for pkt in packets:
        print("protected", protect(keys, pkt).hex())


if __name__ == "__main__":
    main()

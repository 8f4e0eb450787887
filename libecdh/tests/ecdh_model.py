#!/usr/bin/python3
"""An independent model of the ECDH request and data packages, written from
the wire description with python3-cryptography and zlib, that judges our
library: it opens the packages we build and builds packages for us to open.

  keygen                      -> "priv HEX", "pub HEX": DER of a fresh P-256 key
  serve < "key value" lines   -> opens a client's packages, answers as a server
  drive-server HELPER VERSION -> runs our server role (HELPER) as its client
"""
import os
import subprocess
import sys
import zlib

from cryptography.hazmat.primitives import hashes, hmac, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

REQUEST, DATA = 1, 2


def der_public(key):
    return key.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)


def load_private(der_hex):
    return serialization.load_der_private_key(bytes.fromhex(der_hex), None)


def master_key(private_key, peer_public_der):
    return private_key.exchange(ec.ECDH(), serialization.load_der_public_key(peer_public_der))


def chacha(key, counter, data):
    if not data:
        return b""
    # cryptography's 16-byte nonce: block counter (LE, 0), then the 12-byte nonce.
    nonce = (0).to_bytes(4, "little") + counter.to_bytes(4, "little") + bytes(8)
    return Cipher(algorithms.ChaCha20(key, nonce), None).encryptor().update(data)


def aes_ecb(key, data, encrypt):
    c = Cipher(algorithms.AES(key), modes.ECB())
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def tag(key, head, payload):
    crc1 = zlib.crc32(head) if head else 0
    crc2 = zlib.crc32(payload) if payload else 0
    text = ("%u%u" % (crc1, crc2)).encode()[:8].ljust(8, b"\0")
    h = hmac.HMAC(key, hashes.SHA256())
    h.update(text)
    return h.finalize()


def build_request(version, master, session_key, public_der, payload):
    head = bytes([0x24, REQUEST, 0]) + len(payload).to_bytes(2, "big") + bytes([1, version])
    head += (1).to_bytes(4, "big") + aes_ecb(master, session_key, True) + public_der
    body = chacha(session_key, 1, payload)
    return head + body + tag(master, head, body)


def build_data(counter, tag_key, session_key, payload):
    head = bytes([0x24, DATA, 0]) + len(payload).to_bytes(2, "big") + bytes(2)
    head += counter.to_bytes(4, "big")
    body = chacha(session_key, counter, payload)
    return head + body + tag(tag_key, head, body)


def parse(pkg):
    """(type, head, body, tag) with the n extension bytes skipped over."""
    assert pkg[0] == 0x24, "magic"
    kind, n = pkg[1], pkg[2]
    length = int.from_bytes(pkg[3 + n:5 + n], "big")
    head_len = (134 if kind == REQUEST else 11) + n
    assert len(pkg) == head_len + length + 32, "length"
    return kind, n, pkg[:head_len], pkg[head_len:head_len + length], pkg[head_len + length:]


def open_request(pkg, private_key):
    """Server side: returns (payload, master, session key, sender key)."""
    kind, n, head, body, mac = parse(pkg)
    assert kind == REQUEST and head[5 + n] == 1, "request"
    sender = head[43 + n:134 + n]
    master = master_key(private_key, sender)
    assert tag(master, head, body) == mac, "request tag"
    session_key = aes_ecb(master, head[11 + n:43 + n], False)
    counter = int.from_bytes(head[7 + n:11 + n], "big")
    assert counter == 1, "request counter"
    return chacha(session_key, counter, body), master, session_key, sender


def open_data(pkg, tag_key, session_key):
    kind, n, head, body, mac = parse(pkg)
    assert kind == DATA, "data"
    assert tag(tag_key, head, body) == mac, "data tag"
    counter = int.from_bytes(head[7 + n:11 + n], "big")
    return chacha(session_key, counter, body), counter


def read_lines(stream):
    """'key value' lines into a dict of lists."""
    out = {}
    for line in stream:
        if line.strip():
            key, _, value = line.strip().partition(" ")
            out.setdefault(key, []).append(value)
    return out


def cmd_keygen():
    key = ec.generate_private_key(ec.SECP256R1())
    priv = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())
    return [("priv", priv.hex()), ("pub", der_public(key).hex())]


def cmd_serve(req):
    """Opens the client's request and data packages with the server key, then
    answers with data packages under the client's session key, and, when
    asked, a request package of its own carrying a new session key followed
    by data packages under that key. Data packages are tagged with the
    session key, as the client's sessions expect."""
    server = load_private(req["server_priv"][0])
    version = int(req["version"][0])
    packages = [bytes.fromhex(p) for p in req["package"]]
    payload, master, session_key, sender = open_request(packages[0], server)
    out = [("opened", payload.hex()), ("counter", "1")]
    for pkg in packages[1:]:
        data, counter = open_data(pkg, session_key, session_key)
        out += [("opened", data.hex()), ("counter", str(counter))]
    out += [("master", master.hex()), ("client_pub", sender.hex())]
    counter = 1
    for text in req.get("reply", []):
        counter += 1
        out.append(("reply", build_data(counter, session_key, session_key,
                                        bytes.fromhex(text)).hex()))
    if "rekey_key" in req:
        new_key = bytes.fromhex(req["rekey_key"][0])
        out.append(("reply", build_request(version, master, new_key, der_public(server),
                                           bytes.fromhex(req["rekey_payload"][0])).hex()))
        for text in req.get("rekey_data", []):
            counter += 1
            out.append(("reply", build_data(counter, new_key, new_key,
                                            bytes.fromhex(text)).hex()))
    return out


def cmd_drive_server(helper, version):
    """Our library in the server role, in its own process: the model is the
    client. Every payload must come back decoded; the server's answers must
    open under the session key the model sent."""
    proc = subprocess.Popen([helper, str(version)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)

    def ask(line):
        proc.stdin.write(line + "\n")
        proc.stdin.flush()
        return proc.stdout.readline().split()

    line = proc.stdout.readline()
    while line and not line.startswith("PUB "):  # the library's banner
        line = proc.stdout.readline()
    word, server_pub = line.split()
    server_pub = bytes.fromhex(server_pub)
    client = ec.generate_private_key(ec.SECP256R1())
    master = master_key(client, server_pub)
    session_key = os.urandom(32)
    hello = b"hello from the model"
    reply = ask("DEC " + build_request(version, master, session_key, der_public(client),
                                       hello).hex())
    assert reply == ["OK", hello.hex()], reply
    assert ask("VERIFY") == ["OK"]
    results = []
    for counter, text in ((2, b"one"), (3, b"two" * 300), (4, bytes(range(256)) * 40)):
        reply = ask("DEC " + build_data(counter, session_key, session_key, text).hex())
        assert reply == ["OK", text.hex()], reply[:1]
        results.append(len(text))
    # A replayed data package is refused by our replay window.
    reply = ask("DEC " + build_data(3, session_key, session_key, b"two" * 300).hex())
    assert reply == ["ERR", "29"], reply
    seen = []
    for text in (b"answer one", b"answer two" * 50):
        word, pkg = ask("ENC " + text.hex())
        assert word == "PKG"
        data, counter = open_data(bytes.fromhex(pkg), session_key, session_key)
        assert data == text, "server answer"
        seen.append(counter)
    assert seen == [2, 3], seen
    proc.stdin.close()
    assert proc.wait(timeout=30) == 0
    return [("decoded", str(n)) for n in results] + [("answer_counter", str(c)) for c in seen]


def main():
    cmd = sys.argv[1]
    if cmd == "keygen":
        out = cmd_keygen()
    elif cmd == "serve":
        out = cmd_serve(read_lines(sys.stdin))
    elif cmd == "drive-server":
        out = cmd_drive_server(sys.argv[2], int(sys.argv[3]))
    else:
        sys.exit("unknown command " + cmd)
    for key, value in out:
        print(key, value)


if __name__ == "__main__":
    main()

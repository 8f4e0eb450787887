"""The H.265 video of an FLV file (codec id 12) as an Annex B stream written
to OUT: each sequence-header tag gives the parameter sets of its hvcC
arrays, each coded-frames tag its NAL units (lengths as the hvcC says), all
behind 4-byte start codes, in tag order. Prints the counts of sequence
headers, frame tags and NAL units; exits non-zero on a broken tag."""
import sys

START = b'\x00\x00\x00\x01'


def hvcc_units(record):
    """The NAL units of an HEVCDecoderConfigurationRecord and the size of
    the NAL length fields it names."""
    if len(record) < 23 or record[0] != 1:
        sys.exit('bad hvcC')
    length_size = (record[21] & 3) + 1
    units = []
    at = 23
    for _ in range(record[22]):
        if at + 3 > len(record):
            sys.exit('truncated hvcC array')
        count = int.from_bytes(record[at + 1:at + 3], 'big')
        at += 3
        for _ in range(count):
            n = int.from_bytes(record[at:at + 2], 'big')
            if at + 2 + n > len(record):
                sys.exit('truncated hvcC unit')
            if n:
                units.append(record[at + 2:at + 2 + n])
            at += 2 + n
    return units, length_size


def main():
    data = open(sys.argv[1], 'rb').read()
    if data[:3] != b'FLV':
        sys.exit('not FLV')
    at = int.from_bytes(data[5:9], 'big') + 4  # the header, PreviousTagSize0
    out = []
    length_size = None
    headers = frames = units = 0
    while at + 11 <= len(data):
        kind = data[at]
        size = int.from_bytes(data[at + 1:at + 4], 'big')
        body = data[at + 11:at + 11 + size]
        if len(body) != size:
            sys.exit('truncated tag at %d' % at)
        at += 11 + size + 4
        if kind != 9:
            continue
        if body[0] & 0x0F != 12:
            sys.exit('video codec id %d' % (body[0] & 0x0F))
        if body[1] == 0:
            parameter_sets, length_size = hvcc_units(body[5:])
            out += [START + u for u in parameter_sets]
            headers += 1
        elif body[1] == 1:
            if length_size is None:
                sys.exit('frames before a sequence header')
            i = 5
            while i < len(body):
                n = int.from_bytes(body[i:i + length_size], 'big')
                if n == 0 or i + length_size + n > len(body):
                    sys.exit('bad NAL length in tag')
                out.append(START + body[i + length_size:i + length_size + n])
                i += length_size + n
                units += 1
            frames += 1
    open(sys.argv[2], 'wb').write(b''.join(out))
    print('headers=%d frames=%d units=%d' % (headers, frames, units))


if __name__ == '__main__':
    main()

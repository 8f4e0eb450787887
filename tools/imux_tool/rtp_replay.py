"""Replays imux_tool's RTP file to ffmpeg: writes an SDP for its video and
audio, waits (with a deadline) until the receiver has bound both ports,
then sends every packet but the private ones (payload type 112) as UDP
datagrams to 127.0.0.1, video and audio to their own ports.

usage: rtp_replay.py ports                 (two free UDP ports)
       rtp_replay.py sdp SDP VIDEO_PORT AUDIO_PORT h264|h265 aac|alaw [ADTS]
       rtp_replay.py send RTPFILE VIDEO_PORT AUDIO_PORT"""
import socket
import struct
import sys
import time


def packets(path):
    data = open(path, 'rb').read()
    at = 40 if data[:4] == b'IMQZ' else 0
    while at + 4 <= len(data):
        (n,) = struct.unpack_from('=I', data, at)
        yield data[at + 4:at + 4 + n]
        at += 4 + n


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
    s.close()
    return port


def bound(port):
    for name in ('/proc/net/udp', '/proc/net/udp6'):
        try:
            for line in open(name).read().splitlines()[1:]:
                if int(line.split()[1].split(':')[1], 16) == port:
                    return True
        except OSError:
            pass
    return False


def sdp(args):
    out, vport, aport, video, audio = args[:5]
    lines = ['v=0', 'o=- 0 0 IN IP4 127.0.0.1', 's=imux', 'c=IN IP4 127.0.0.1', 't=0 0',
             'm=video %s RTP/AVP 96' % vport,
             'a=rtpmap:96 %s/90000' % ('H264' if video == 'h264' else 'H265')]
    if video == 'h264':
        lines.append('a=fmtp:96 packetization-mode=1')
    if audio == 'aac':
        h = open(args[5], 'rb').read(7)
        profile = (h[2] >> 6) + 1
        index = (h[2] >> 2) & 15
        channels = ((h[2] & 1) << 2) | (h[3] >> 6)
        rate = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000,
                11025, 8000, 7350][index]
        config = (profile << 11) | (index << 7) | (channels << 3)
        lines += ['m=audio %s RTP/AVP 104' % aport,
                  'a=rtpmap:104 mpeg4-generic/%d/%d' % (rate, channels),
                  'a=fmtp:104 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=%04x;'
                  'SizeLength=13;IndexLength=3;IndexDeltaLength=3' % config]
    else:
        lines += ['m=audio %s RTP/AVP 8' % aport, 'a=rtpmap:8 PCMA/8000']
    open(out, 'w').write('\r\n'.join(lines) + '\r\n')


def send(args):
    path, vport, aport = args[0], int(args[1]), int(args[2])
    deadline = time.monotonic() + 30
    while not (bound(vport) and bound(aport)):
        if time.monotonic() > deadline:
            sys.exit('the receiver never bound its ports')
        time.sleep(0.01)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sent = 0
    for p in packets(path):
        pt = p[1] & 0x7F
        if pt == 112:
            continue
        s.sendto(p, ('127.0.0.1', vport if pt == 96 else aport))
        sent += 1
        time.sleep(0.0005)  # a loopback socket buffer is not a jitter buffer
    print('sent %d' % sent)


if __name__ == '__main__':
    if sys.argv[1] == 'sdp':
        sdp(sys.argv[2:])
    elif sys.argv[1] == 'ports':
        print(free_port(), free_port())
    else:
        send(sys.argv[2:])

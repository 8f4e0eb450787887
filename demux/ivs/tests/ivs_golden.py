#!/usr/bin/python3
"""Golden blocks of every metadata layout, written with python3-bitstring (an
independent bit writer) from the layout tables, with the values they mean.

Each block goes through `ivs_dump --kind KIND`; its JSON must carry exactly the
expected values (floats compared as the 32-bit floats the records hold), and
jq must read it. Usage: ivs_golden.py IVS_DUMP [--write DIR]
"""
import json
import os
import struct
import subprocess
import sys
import tempfile

from bitstring import BitArray, Bits


def f32(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]


def n15(v):
    return f32((v & 0x7FFF) / 32767.0)


def n16(v):
    return f32(v / 65535.0)


def le_bytes_f32(x):
    return struct.pack('<f', x)


class W:
    """Bits most significant first; ue/se codes; byte alignment."""

    def __init__(self):
        self.b = BitArray()

    def u(self, value, bits):
        self.b.append(Bits(uint=value, length=bits))
        return self

    def ue(self, value):
        self.b.append(Bits(ue=value))
        return self

    def raw(self, data):
        self.b.append(Bits(bytes=bytes(data)))
        return self

    def marker(self, version):
        return self.u(0xFFFF, 16).u(version, 16)

    def align(self):
        if self.b.len % 8:
            self.b.append(Bits(length=8 - self.b.len % 8))
        return self

    def data(self):
        self.align()
        return self.b.bytes


def hexs(data):
    return bytes(data).hex()


def private(ptype, length, info):
    return {'type': ptype, 'length': length, 'info': hexs(info[:length])}


# ---- targets -----------------------------------------------------------------

def target(w, spec, ext_count, version, wh):
    """One target; returns its expected record (without private information)."""
    flag = 0
    if ext_count > 0:
        w.u(spec.get('flag_byte', 0), 8)
        flag = spec.get('flag_byte', 0) >> 7
        w.raw([0x3C] * (ext_count - 1))
    w.u(spec['kind'], 4)
    ident = spec['id']
    if version >= 0x400:
        w.u(spec['top'], 8)
        ident |= spec['top'] << 24
    w.u(spec['id'], 15)
    e = spec['e']
    w.ue(e[0])
    rect = [0.0, 0.0, 0.0, 0.0]
    if wh[0] and wh[1]:
        for v in e[1:]:
            w.ue(v)
        rect = [f32(e[0] / wh[0]), f32(e[1] / wh[1]), f32(e[2] / wh[0]), f32(e[3] / wh[1])]
    ext = [0] * 6
    if version == 0x2325:
        w.raw(spec['ext'])
        ext = list(spec['ext'])
    elif version == 0x2324:
        w.raw(spec['ext'][:4])
        ext = list(spec['ext'][:4]) + [0, 0]
    elif version == 0:
        w.u(2, 5).u(77, 13).u(88, 13)
        if wh[0] and wh[1]:
            w.ue(3).ue(4)
        w.ue(9)
        if wh[0] and wh[1]:
            w.ue(1).ue(1).ue(1)
    w.align()
    return {'id': ident, 'kind': spec['kind'], 'flag': flag, 'ext': hexs(ext), 'rect': rect}


def chance(ext, kind):
    """Conversion of an old extension into private information."""
    b = list(ext) + [0] * (6 - len(ext))
    n = len(ext)
    first = b[0]
    if first in (0xDB, 0xDD, 0xDE) and n > 3:
        return private(1, 4, [b[1], b[2], b[3], 0])
    if first == 0xDC and kind == 1 and n > 4:
        return private(2, 6, [b[1], b[2], b[3], 0, b[4], b[5]])
    if first == 0xDC and kind == 3 and n > 3:
        return private(6, 4, [b[1], b[2], b[3], b[4]])
    if first == 0xDF and n > 5:
        return private(8, 8, [b[1], b[2], b[3], 0, b[4], 0, 0, 0])
    if first == 0xE7 and n > 4:
        return private(4, 4, [b[2], b[1], b[4], b[3]])
    if first == 0xE8 and n > 5:
        return private(3, 8, [b[1], b[2], b[3], b[4], b[5], 0, 0, 0])
    if first == 0xEB:
        return private(5, 0, [])
    if first == 0xEC and n > 5:
        value = f32(b[4])
        d = b[5] >> 4
        while True:
            value = f32(value + f32((d % 10) / 10.0))
            if d <= 9:
                break
            d //= 10
        info = [b[1], b[2], b[3], 0, b[5] & 0x0F, 0, 0, 0, 0, 0, 0, 0] + list(le_bytes_f32(value))
        return private(9, 16, info)
    return private(0, 0, [])


def meta_old(marker_version, ext_bytes):
    """A target list of the old layout (optional marker) as multi-targets."""
    w = W()
    version = 0
    if marker_version is not None:
        w.marker(marker_version)
        version = marker_version
    colour = 0x2323 <= version <= 0x2325
    if colour:
        w.u(0x00070000, 32).u(2, 24)
    else:
        w.u(2, 8)
    wh = (640, 480)
    w.u(1 << 4 | 2, 8).u(0xAB, 8).u(wh[0], 16).u(wh[1], 16)
    specs = [
        {'flag_byte': 0x80, 'kind': 3, 'top': 0x21, 'id': 1234, 'e': [64, 48, 320, 240],
         'ext': ext_bytes},
        {'flag_byte': 0x00, 'kind': 9, 'top': 0x7F, 'id': 32767, 'e': [0, 479, 1, 1],
         'ext': [0xEB, 1, 2, 3, 4, 5]},
    ]
    targets = []
    for s in specs:
        t = target(w, s, 2, version, wh)
        t['private'] = chance(bytes.fromhex(t['ext']), 1)
        targets.append(t)
    version_word = 0x10000 if marker_version is not None else 0
    if colour:
        version_word = 0x00070000
    return w.data(), {'result': 1, 'version': version_word, 'count': 2, 'targets': targets}


def private_bits(w, ptype, length, fields):
    """Typed private information; returns its expected record."""
    w.u(ptype, 8).u(length, 8)
    info = [0] * 32
    if ptype in (1, 6):
        w.raw(fields[:4])
        info[:4] = fields[:4]
    elif ptype == 3:
        w.raw(fields[:4]).u(fields[4], 4)
        info[:5] = fields[:5]
    elif ptype == 4:
        w.u(fields[0], 16).u(fields[1], 16)
        info[:4] = list(struct.pack('<HH', fields[0], fields[1]))
    elif ptype == 9:
        w.raw(fields[:4]).u(fields[4], 4).u(fields[5], 4).u(fields[6], 1)
        w.u(fields[7], 10).u(fields[8], 10).u(fields[9], 1).ue(fields[10])
        value = f32(-(fields[10] / 10.0) if fields[9] else fields[10] / 10.0)
        info[:7] = fields[:7]
        info[8:12] = list(struct.pack('<HH', fields[7], fields[8]))
        info[12:16] = list(le_bytes_f32(value))
    elif ptype == 10:
        payload = fields[6]
        w.raw(fields[:4]).u(fields[4], 8).u(len(payload), 8).raw(fields[5]).raw(payload)
        info[:5] = fields[:5]
        kept = min(len(payload), 22)
        info[5] = kept
        info[6:6 + kept] = payload[:kept]
        info[28:32] = list(fields[5])  # first byte lowest, as the host stores it
    elif ptype == 12:
        w.raw(fields[:4]).u(fields[4], 4).u(fields[5], 8).raw(fields[6:12])
        info[:12] = fields[:12]
    elif ptype == 13:
        w.u(fields[0], 1).raw(fields[1:16])
        info[:16] = fields[:16]
    w.align()
    return private(ptype, length, info)


def multi_head(w, marker, count, second=None, ext=0, wh=(1000, 1000)):
    w.marker(marker).u(0x00010000 | marker, 32).u(count, 24).u(0x123456, 24).u(2 << 4 | ext, 8)
    if second is not None:
        w.u(second, 24)
    w.raw([0xEE, 0xEE]).u(wh[0], 16).u(wh[1], 16)


def meta_3000():
    w = W()
    multi_head(w, 0x3000, 3, ext=1, wh=(1920, 1080))
    cases = [
        (9, 16, [1, 2, 3, 4, 0xA, 0x5, 1, 1000, 1023, 1, 25]),
        (10, 32, [5, 6, 7, 8, 0x99, bytes([0x78, 0x56, 0x34, 0x12]), bytes(range(40, 70))]),
        (12, 12, [1, 2, 3, 4, 0xF, 0xAB, 1, 2, 3, 4, 5, 6]),
    ]
    targets = []
    for i, (ptype, length, fields) in enumerate(cases):
        t = target(w, {'flag_byte': 0x80, 'kind': i, 'top': i + 1, 'id': 100 + i,
                       'e': [960, 540, 96, 54]}, 1, 0x3000, (1920, 1080))
        t['private'] = private_bits(w, ptype, length, fields)
        targets.append(t)
    return w.data(), {'result': 1, 'version': 0x00013000, 'count': 3, 'third_word': 0x123456,
                      'targets': targets}


def blobs(version):
    w = W()
    wh = (800, 600)
    multi_head(w, version, 4, wh=wh)
    out = []
    shapes = [
        (1, [(0, 16384, 1, 32767), (1, 1, 0, 100)]),
        (2, [(0, 1, 0, 2), (0, 3, 0, 4), (1, 5, 1, 6)]),
        (3, [(0, 80), (1, 60), (0, 400), (0, 300)]),
        (4, [1, 40, 0, 80, 0, 120, 1, 160, 1, 20]),
    ]
    for i, (kind, data) in enumerate(shapes):
        ident = (0x10 + i) << 24 | (0x100 + i)
        if version == 0x3100:
            w.raw(struct.pack('<I', ident))
        else:
            w.u(ident >> 24, 8).u(ident & 0x7FFF, 15)
        w.raw(struct.pack('<I', 0xCAFE0000 + i)).u(0xBEEF - i, 16)
        w.u(kind, 4)
        shape = {'kind': kind}
        if kind in (1, 2):
            w.u(len(data), 6)
            pts = []
            for sx, x, sy, y in data:
                w.u(sx, 1).u(x, 16).u(sy, 1).u(y, 16)
                pts.append([f32(-n15(x) if sx else n15(x)), f32(-n15(y) if sy else n15(y))])
            shape['points'] = pts
        elif kind == 3:
            box = []
            for sign, v in data:
                w.u(sign, 1).ue(v)
                box.append(f32(-(v / wh[0]) if sign else v / wh[0]))
            shape['box'] = box
        else:
            sign = data[0]
            w.u(sign, 1)
            box = []
            for k in range(4):
                v = data[1 + 2 * k]
                w.ue(v)
                box.append(f32(-(v / wh[0]) if sign else v / wh[0]))
                sign = data[2 + 2 * k]
                w.u(sign, 1)
            w.ue(data[9])
            box.append(f32(-(data[9] / wh[0]) if sign else data[9] / wh[0]))
            shape['box'] = box
        w.align()
        p = private_bits(w, 4, 4, [0x1234 + i, 0x5678])
        out.append({'id': ident, 'value': 0xCAFE0000 + i, 'value16': 0xBEEF - i, 'shape': shape,
                    'private': p})
    return w.data(), {'result': 1, 'version': 0x00010000 | version, 'count': 4,
                      'third_word': 0x123456, 'blobs': out}


def blob_from_old():
    data, expected = meta_old(0x2424, [0xE7, 1, 2, 3, 4, 5])
    blob_list = []
    for t in expected['targets']:
        blob_list.append({'id': t['id'], 'value': t['kind'], 'value16': t['flag'],
                          'shape': {'kind': 3, 'box': t['rect']}, 'private': t['private']})
    return data, {'result': 1, 'version': 0x10000, 'count': 2, 'third_word': 0, 'blobs': blob_list}


# ---- rules -------------------------------------------------------------------

def type_bit(b):
    s = (b - 1) & 0xFF
    if b == 0 or s & 0x20:
        return 0
    return 1 << (s % 32)


def params(tbit, p, version):
    """The four parameter words as the tool prints them."""
    p = [v & 0x7FFF for v in p] + [0] * 8
    w = [0, 0, 0, 0]
    if tbit in (1, 8, 16, 32, 64, 0x400, 0x1000, 0x2000, 0x20000000, 0x40000000, 0x80000000):
        w[0] = p[0]
    elif tbit == 0x80:
        w[0] = f32(p[0] / 32767.0)
        if version == 0x0202:
            w[1], w[2] = p[1], p[2]
        else:
            w[2] = p[1]
    elif tbit == 0x100:
        w[0] = f32(p[0] / 32767.0)
        w[1] = p[1]
    elif tbit == 0x200:
        w = [f32(v / 32767.0) for v in p[:4]]
    elif tbit == 0x4000:
        w[0] = p[0]
        if version == 0x0202:
            w[1] = p[1]
    elif tbit == 0x20000:
        w[1], w[2] = p[0], p[1]
    return w


def rule(w, b, p, rule_byte, points, ext_count, version):
    w.u(b, 8).u(len(points) << 3 | len(p), 8)
    for v in p:
        w.u(v, 16)
    w.u(rule_byte, 8)
    for x, y in points:
        w.u(x, 16).u(y, 16)
    w.raw([0x5A] * ext_count)
    tbit = type_bit(b)
    return {'rule_byte': rule_byte, 'top_bits': b >> 6, 'type_bit': tbit,
            'param': params(tbit, p, version),
            'polygon': [[n15(x), n15(y)] for x, y in points]}


RULES = [
    (0x48, [0x8123, 0x0456], 1, [(100, 200), (300, 400), (32767, 0)]),  # 0x80
    (9, [16000, 7], 2, [(1, 2), (3, 4), (5, 6), (7, 8)]),  # 0x100
    (0xCA, [1, 2, 3, 32767], 3, []),  # 0x200, top bits 3
    (0x12, [0x7FFF, 0x1111], 4, [(9, 9)]),  # 0x20000
]


def rules_old():
    w = W()
    w.marker(0x0202).u(len(RULES), 8).u(1, 8)
    out = []
    for b, p, rb, pts in RULES:
        r = rule(w, b, p, rb, pts, 1, 0x0202)
        r.update({'valid': 0, 'color': hexs([0] * 5), 'private': private(0, 0, [])})
        out.append(r)
    return w.data(), {'result': 1, 'version': 0x10000, 'count': len(RULES), 'rules': out}


def rules_new_header():
    w = W()
    w.u(0x0101, 16).u(16, 16).u(3, 16).u(0, 16).u(2, 8).u(0, 8)
    out = []
    for b, p, rb, pts in RULES[:2]:
        r = rule(w, b, p, rb, pts, 0, 0x0101)
        r.update({'valid': 0, 'color': hexs([0] * 5), 'private': private(0, 0, [])})
        out.append(r)
    return w.data(), {'result': 1, 'version': 0x10000, 'count': 2, 'rules': out}


def rules_colour(version):
    w = W()
    w.marker(version).u(0x00050000, 32).u(3, 24).u(2, 8)
    colours = {0x2325: 5, 0x2324: 4, 0x2323: 0}[version]
    ext_sets = [[0xDC, 1, 2, 3, 4], [0xE7, 9, 8, 7, 6], [0xDF, 1, 1, 1, 1]]
    out = []
    for (b, p, rb, pts), ext in zip(RULES[:3], ext_sets):
        r = rule(w, b, p, rb, pts, 2, version)
        colour = ext[:colours] + [0] * (5 - colours)
        w.raw(ext[:colours])
        r.update({'valid': 0, 'color': hexs(colour), 'private': chance(colour, 3)})
        out.append(r)
    return w.data(), {'result': 1, 'version': 0x00050000, 'count': 3, 'rules': out}


def rules_3000():
    w = W()
    multi_head(w, 0x3000, 2, second=3)
    out = []
    for i, (b, p, rb, pts) in enumerate(RULES[:3]):
        r = rule(w, b, p, rb, pts, 0, 0x3000)
        r.update({'valid': 1, 'color': hexs([0] * 5),
                  'private': private_bits(w, 1, 4, [i, i, i, i])})
        out.append(r)
    return w.data(), {'result': 1, 'version': 0x00013000, 'count': 3, 'third_word': 0x123456,
                      'rules': out}


# ---- events ------------------------------------------------------------------

def rule_info(w, b, p, rule_byte, points, version, ext):
    w.u(b, 8).u(len(points) << 3 | len(p), 8)
    for v in p:
        w.u(v, 16)
    for x, y in points:
        w.u(x, 16).u(y, 16)
    w.u(rule_byte, 8)
    if version > 0x400:
        w.raw(ext)
    elif version == 0:
        w.u(0xFFFF, 16).u(0, 16).u(1, 16).u(2, 16)
    tbit = type_bit(b)
    return {'rule_byte': rule_byte, 'top_bits': b >> 6,
            'ext': hexs(ext if version > 0x400 else [0] * 6), 'type_bit': tbit,
            'param': params(tbit, p, version),
            'polygon': [[n15(x), n15(y)] for x, y in points]}


def event_object(w, top, ident, value, rect, version):
    full = ident & 0x7FFF
    if version >= 0x400:
        w.u(top, 8)
        full |= top << 24
    w.u(ident, 16).u(value, 8)
    for v in rect:
        w.u(v, 16)
    return {'id': full, 'value': value, 'rect': [n15(v) for v in rect]}


def event_old():
    w = W()
    w.u(0xC3, 8).raw([1, 2, 3])  # top bits 6, three bytes skipped
    info = rule_info(w, 0x88, [0x1234, 0x0002], 0x55, [(10, 20), (30, 40)], 0, [])
    obj = event_object(w, 0, 0x9234, 0x66, [1, 2, 3, 32767], 0)
    return w.data(), {'result': 1, 'version': 0x10000, 'count': 1, 'events': [
        {'present': 1, 'field3': 6, 'rule': info, 'object': obj, 'private': private(0, 0, [])}]}


def events_3000():
    w = W()
    multi_head(w, 0x3000, 5, second=2)
    out = []
    for i in range(2):
        w.u(5 - i, 3)
        info = rule_info(w, 0x49 + i, [0x0100, 0x0200, 0x0300, 0x0400], 0x70 + i, [(5, 6)],
                         0x3000, [i, 1, 2, 3, 4, 5])
        obj = event_object(w, 0x40 + i, 0x8001 + i, 0x11 * i, [100, 200, 300, 400], 0x3000)
        p = private_bits(w, 13, 16, [1] + list(range(15)))
        out.append({'present': 1, 'field3': 5 - i, 'rule': info, 'object': obj, 'private': p})
    return w.data(), {'result': 1, 'version': 0x00013000, 'count': 2, 'third_word': 0x123456,
                      'events': out}


# ---- event lists -------------------------------------------------------------

def entry(w, index, etype, marked, ext_count):
    w.u(0x30 + index, 8).u(etype >> 16, 16).u(etype & 0xFFFF, 16).raw([0xCC] * ext_count)
    e = {'index': index, 'first_byte': 0x30 + index, 'event_type': etype}
    if etype == 0x80:
        vals = [1000, 2000, 3000, 4000] if marked else None
        if marked:
            for v in vals:
                w.u(v, 16)
        e['value'] = n15(vals[0]) if marked else 0.0
        e['further'] = [n15(v) for v in vals[1:]] if marked else [0.0] * 3
    elif etype == 0x100:
        w.u(0x9999, 16)
        e['value'] = n15(0x9999)
        e['further'] = [0.0] * 3
    elif etype == 0x200:
        w.u(0xDEAD, 16).u(0xBEEF, 16).u(0x0102, 16).u(0x0304, 16)
        e['further'] = 0xDEADBEEF
        e['value'] = 0x01020304
    elif etype == 0x400:
        w.u(500, 16)
        e['value'] = n15(500)
        if marked:
            w.u(1, 16).u(2, 16).u(3, 16)
        e['further'] = [n15(1), n15(2), n15(3)] if marked else [0.0] * 3
    elif etype == 0x100000:
        w.u(0xFFFF, 16)
        e['value'] = float(0x7FFF)
        e['further'] = [0.0] * 3
    elif etype == 0x10000000:
        w.u(0xA5, 8)
        e['value'] = 0xA5
    else:
        e['value'] = 0.0
        e['further'] = [0.0] * 3
    return e


TYPES = [0x80, 0x100, 0x200, 0x400, 0x100000, 0x10000000]


def eventlist_old():
    w = W()
    w.marker(0x0001).u(6, 8).u(2 << 3 | 1, 8).u(0b10111111 & 0x3F, 8).raw([0xEE, 0xEE])
    entries = [entry(w, i, t, True, 1) for i, t in enumerate(TYPES)]
    return w.data(), {'result': 1, 'header': {'version': 0x0102, 'type': 4, 'second_word': 8},
                      'count': 6, 'entries': entries}


def eventlist_new():
    w = W()
    w.u(0x0102, 16).u(16, 16).u(4, 16).u(7, 16)
    w.u(3, 8).u(0, 8).raw([0x01, 0x82, 0, 0, 0, 0, 0, 0])  # entries 0, 9 and 15
    entries = [entry(w, i, t, True, 0) for i, t in ((0, 0x80), (9, 0x200), (15, 0x10000000))]
    return w.data(), {'result': 1, 'header': {'version': 0x0102, 'type': 4, 'second_word': 16,
                                              'fourth_word': 7},
                      'count': 3, 'entries': entries}


def eventlist_unmarked():
    w = W()
    w.u(2, 8).u(0, 8).u(0b11, 8)
    entries = [entry(w, i, t, False, 0) for i, t in ((0, 0x80), (1, 0x400))]
    return w.data(), {'result': 1, 'count': 2, 'entries': entries}


# ---- faces -------------------------------------------------------------------

def face_rule():
    w = W()
    w.u(1 << 3 | 1, 8).raw([9, 9]).u(0x77, 8).u(0x0102, 16).u(0x0304, 16).u(1, 8).u(0x88, 8)
    rects = [[10, 20, 30, 40], [50, 60, 70, 32767]]
    for r in rects:
        for v in r:
            w.u(v, 16)
    w.u(3, 8)
    pts = [(1, 2), (3, 4), (5, 6)]
    for x, y in pts:
        w.u(x, 16).u(y, 16)
    return w.data(), {'result': 1, 'present': 1, 'value1': 0x77, 'value2': 0x01020304,
                      'value3': 1, 'value4': 0x88,
                      'rects': [[n15(v) for v in r] for r in rects],
                      'polygon': [[n15(x), n15(y)] for x, y in pts]}


def face_id():
    skip = 3
    fixed = list(range(0xA0, 0xAC))
    length = 30  # the block length before its padding
    pad = 4
    variable = length - pad - 5 - skip
    total = length - pad + 12
    block = list(struct.pack('>I', length)) + [0x80 | skip] + [0x11] * skip + fixed
    block += [(0x20 + i) & 0xFF for i in range(total - len(block))]
    block[length - 1] = pad
    data = block[5 + skip + 12:5 + skip + 12 + variable]
    return bytes(block), {'result': 1, 'fixed': hexs(fixed), 'data': hexs(data)}


# ---- traffic -----------------------------------------------------------------

def its_target(w, i, nibbles, ext):
    w.u(i & 1, 1).u(0x100 + i, 15).u(0xF00D, 16).u(0x50 + i, 8)
    box = [1000 * i, 2000, 65535, 0]
    for v in box:
        w.u(v, 16)
    if ext:
        w.raw(ext)
    w.u(0, 4 * nibbles)
    return {'id': (0x100 + i) << 16 | 0xF00D, 'kind': 0x50 + i, 'flag': i & 1,
            'ext': hexs(ext if ext else [0] * 6), 'rect': [n16(v) for v in box]}


def its_targets(layout):
    w = W()
    exts = [[0xE0, 1, 2, 3, 4, 5], [0xE1, 1, 2, 3, 4, 5]]
    if layout == 'plain':
        w.u(2 << 4, 8).u(2, 8)
    else:
        w.marker(layout).u(1 << 4 | 1, 8).u(2, 24)
    out = []
    for i in range(2):
        ext = exts[i] if layout == 0x2425 else None
        t = its_target(w, i, 2 if layout == 'plain' else 1, ext)
        if ext and ext[0] == 0xE0:
            t['private'] = private(7, 8, [ext[1], ext[2], ext[3], 0, ext[4], 0, 0, 0])
        else:
            t['private'] = private(0, 0, [])
        out.append(t)
    return w.data(), {'result': 1, 'version': 0x10000, 'count': 2, 'third_word': 0,
                      'targets': out}


def its_aid():
    w = W()
    w.u(1, 1).u(2, 2).u(1, 1).u(5, 3).u(0, 1).u(0xC8, 8)
    n1 = [1, 2, 65535, 32768]
    for v in n1:
        w.u(v, 16)
    w.u(0xFF, 8).u(0xABCD, 16)
    n2 = [7, 8, 9, 10]
    for v in n2:
        w.u(v, 16)
    w.raw([0xEE] * 4)
    return w.data(), {'result': 1, 'flag1': 1, 'field2': 2, 'field3': 5, 'flag4': 0,
                      'field5': 0xC8, 'norm1': [n16(v) for v in n1], 'value': 0xABCD,
                      'norm2': [n16(v) for v in n2]}


# Lane statistics: (record field, bits, normalised), in reading order.
LANE_ORDER = [(1, 4, False), (2, 1, False), (3, 3, False), (5, 8, False), (4, 16, False),
              (6, 16, False), (7, 16, False), (8, 16, True), (13, 16, False), (14, 16, True),
              (15, 16, True), (9, 16, True), (10, 16, True), (11, 16, True), (12, 16, True),
              (16, 16, True), (17, 8, False), (18, 16, False), (19, 16, False), (20, 16, False),
              (21, 16, False), (22, 16, False), (23, 8, False)]


def lane(w, k, nibbles):
    rec = {}
    for pos, (field, bits, norm) in enumerate(LANE_ORDER):
        v = (k * 7919 + pos * 104729) & ((1 << bits) - 1)
        w.u(v, bits)
        rec['field%d' % field] = n16(v) if norm else v
    w.u(0, 4 * nibbles)
    return rec


def its_tps(marked):
    w = W()
    if marked:
        w.raw([0xFF, 0xFF, 0x24, 0x24]).u(10, 24).u(3, 8)
        lanes = [lane(w, k, 3) for k in range(10)]
    else:
        w.u(3 << 4 | 2, 8).raw([0xEE] * 3)
        lanes = [lane(w, k, 2) for k in range(3)]
    return w.data(), {'result': 1, 'count': len(lanes), 'lanes': lanes}


def its_rule(w, k, nibbles):
    pts = [(100 * k + i, 65535 - i) for i in range(4 + k)]
    w.u(k, 4).u(1, 1).u(k & 1, 1).u(0, 1).u(0x4321, 16).u(1, 1).u(3, 2)
    norms = [1000 * i + k for i in range(8)]
    for v in norms:
        w.u(v, 16)
    w.u(len(pts), 6)
    for x, y in pts:
        w.u(x, 16).u(y, 16)
    w.u(0, 4 * nibbles)
    return {'field1': k, 'flag1': 1, 'flag2': k & 1, 'flag3': 0, 'value': 0x4321, 'bit1': 1,
            'bits2': 3, 'norm': [n16(v) for v in norms],
            'points': [[n16(x), n16(y)] for x, y in pts]}


def its_rules(marked):
    w = W()
    if marked:
        w.raw([0xFF, 0xFF, 0x24, 0x24]).u(3, 24).u(1, 8)
        rules_out = [its_rule(w, k, 1) for k in range(3)]
    else:
        w.u(2 << 4 | 3, 8)
        rules_out = [its_rule(w, k, 3) for k in range(2)]
    return w.data(), {'result': 1, 'count': len(rules_out), 'rules': rules_out}


CASES = [
    ('meta', 'meta-plain', lambda: meta_old(None, [])),
    ('meta', 'meta-0202', lambda: meta_old(0x0202, [])),
    ('meta', 'meta-2424', lambda: meta_old(0x2424, [])),
    ('meta', 'meta-2323', lambda: meta_old(0x2323, [])),
    ('meta', 'meta-2324', lambda: meta_old(0x2324, [0xDB, 1, 2, 3, 0, 0])),
    ('meta', 'meta-2325-ec', lambda: meta_old(0x2325, [0xEC, 1, 2, 3, 7, 0x25])),
    ('meta', 'meta-2325-dc', lambda: meta_old(0x2325, [0xDC, 1, 2, 3, 4, 5])),
    ('meta', 'meta-2325-df', lambda: meta_old(0x2325, [0xDF, 1, 2, 3, 4, 5])),
    ('meta', 'meta-2325-e8', lambda: meta_old(0x2325, [0xE8, 1, 2, 3, 4, 5])),
    ('meta', 'meta-3000', meta_3000),
    ('blob', 'blob-3100', lambda: blobs(0x3100)),
    ('blob', 'blob-3101', lambda: blobs(0x3101)),
    ('blob', 'blob-old', blob_from_old),
    ('rule', 'rule-0202', rules_old),
    ('rule', 'rule-header', rules_new_header),
    ('rule', 'rule-2323', lambda: rules_colour(0x2323)),
    ('rule', 'rule-2324', lambda: rules_colour(0x2324)),
    ('rule', 'rule-2325', lambda: rules_colour(0x2325)),
    ('rule', 'rule-3000', rules_3000),
    ('event', 'event-old', event_old),
    ('event', 'event-3000', events_3000),
    ('eventlist', 'eventlist-old', eventlist_old),
    ('eventlist', 'eventlist-new', eventlist_new),
    ('eventlist', 'eventlist-unmarked', eventlist_unmarked),
    ('facerule', 'facerule', face_rule),
    ('faceid', 'faceid', face_id),
    ('its-target', 'its-target-plain', lambda: its_targets('plain')),
    ('its-target', 'its-target-2424', lambda: its_targets(0x2424)),
    ('its-target', 'its-target-2425', lambda: its_targets(0x2425)),
    ('its-aid', 'its-aid', its_aid),
    ('its-tps', 'its-tps-plain', lambda: its_tps(False)),
    ('its-tps', 'its-tps-2424', lambda: its_tps(True)),
    ('its-rule', 'its-rule-plain', lambda: its_rules(False)),
    ('its-rule', 'its-rule-2424', lambda: its_rules(True)),
]


def compare(path, ours, expected, problems):
    if isinstance(expected, dict):
        if not isinstance(ours, dict):
            problems.append('%s: expected an object, got %r' % (path, ours))
            return
        for key, value in expected.items():
            if key not in ours:
                problems.append('%s.%s: missing' % (path, key))
            else:
                compare('%s.%s' % (path, key), ours[key], value, problems)
    elif isinstance(expected, list):
        if not isinstance(ours, list) or len(ours) != len(expected):
            problems.append('%s: expected %r, got %r' % (path, expected, ours))
            return
        for i, (a, b) in enumerate(zip(ours, expected)):
            compare('%s[%d]' % (path, i), a, b, problems)
    elif isinstance(expected, float):
        if not isinstance(ours, (int, float)) or f32(float(ours)) != f32(expected):
            problems.append('%s: expected %r, got %r' % (path, f32(expected), ours))
    elif ours != expected:
        problems.append('%s: expected %r, got %r' % (path, expected, ours))


def main():
    tool = sys.argv[1]
    write_dir = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == '--write' else None
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for kind, name, make in CASES:
            data, expected = make()
            path = os.path.join(write_dir or tmp, name + '.bin')
            with open(path, 'wb') as f:
                f.write(data)
            run = subprocess.run([tool, '--kind', kind, '--quiet', path], capture_output=True)
            problems = []
            if run.returncode != 0:
                problems.append('exit %d: %s' % (run.returncode, run.stderr.decode().strip()))
            jq = subprocess.run(['jq', '-e', '.result'], input=run.stdout, capture_output=True)
            if jq.returncode != 0:
                problems.append('jq cannot read the output: %s' % jq.stderr.decode().strip())
            try:
                ours = json.loads(run.stdout)
                compare(name, ours, expected, problems)
            except ValueError as error:
                problems.append('not JSON: %s' % error)
            if problems:
                failures += 1
                print('FAIL %s (%d bytes)' % (name, len(data)))
                for p in problems[:10]:
                    print('  ' + p)
            else:
                print('ok   %s (%d bytes)' % (name, len(data)))
        # A refused block exits 1 with the parser's code; usage errors exit 2.
        refused = os.path.join(tmp, 'refused.bin')
        with open(refused, 'wb') as f:
            f.write(bytes([0, 31, 0, 0, 0, 0]))
        run = subprocess.run([tool, '--kind', 'its-target', refused], capture_output=True)
        if run.returncode != 1 or b'0x80000001' not in run.stderr:
            failures += 1
            print('FAIL refused block: exit %d, %r' % (run.returncode, run.stderr))
        for args in (['--kind', 'nonsense', refused], ['--kind', 'meta'],
                     ['--kind', 'meta', os.path.join(tmp, 'missing.bin')]):
            run = subprocess.run([tool] + args, capture_output=True)
            if run.returncode != 2:
                failures += 1
                print('FAIL %s: exit %d, expected 2' % (' '.join(args), run.returncode))
    print('%d of %d golden blocks matched' % (len(CASES) - failures, len(CASES)))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())

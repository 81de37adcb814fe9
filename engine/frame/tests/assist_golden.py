#!/usr/bin/env python3
"""Golden vectors of the assistance frame tests, from an encoder written
apart from the engine: subframes are laid out bit by bit at their IS-GPS-200
bit numbers (1..300), locations in the 3GPP TS 23.032 shapes from their
definitions. Writes tests/data/assist_golden.txt:
  name <label>            starts a case
  in <hex>                frame bytes fed to the host port
  words <hex words>       one expected 0x0302 message (sub-id first word 3)
  out <hex>               expected frame written to the host port
  msg <hex words>         a 0x0303 message given to the output wrapper
"""
import math, random, sys, os

def frame(prefix, fid, payload):
    body = prefix.encode() + bytes([fid, len(payload) >> 8, len(payload) & 0xFF]) + payload + b'*'
    return body + bytes([sum(body) & 0xFF, 0x0D])

class Bits:
    def __init__(self): self.b = []
    def put(self, v, n):
        v &= (1 << n) - 1
        self.b += [(v >> (n - 1 - i)) & 1 for i in range(n)]
    def bytes(self):
        b = self.b + [0] * (-len(self.b) % 8)
        return bytes(int(''.join(map(str, b[i:i + 8])), 2) for i in range(0, len(b), 8))

def hexs(b): return ''.join('%02x' % x for x in b)
def hexw(ws): return ' '.join('%04x' % (w & 0xFFFF) for w in ws)

# ---------------------------------------------------------------- subframes
def subframe_words(sfid, fields):
    """fields: list of (first_bit, width, value) with IS-GPS-200 bit numbers."""
    bits = [0] * 301
    def put(first, width, value):
        for i in range(width):
            bits[first + i] = (value >> (width - 1 - i)) & 1
    put(1, 8, 0x8B)
    put(49, 1, 1)          # anti-spoof
    put(50, 3, sfid)
    for f in fields: put(*f)
    out = []
    for k in range(10):
        d = 0
        for i in range(24):
            d = (d << 1) | bits[30 * k + 1 + i]
        out.append(d << 6)
    return out

EPH = [('codeL2', 2), ('ura', 4), ('health', 6), ('iodc', 10), ('l2p', 1), ('r1', 23), ('r2', 24),
       ('r3', 24), ('r4', 16), ('tgd', 8), ('toc', 16), ('af2', 8), ('af1', 16), ('af0', 22),
       ('crs', 16), ('dn', 16), ('m0', 32), ('cuc', 16), ('e', 32), ('cus', 16), ('sqrtA', 32),
       ('toe', 16), ('fit', 1), ('aoda', 5), ('cic', 16), ('omega0', 32), ('cis', 16), ('i0', 32),
       ('crc', 16), ('omega', 32), ('omegaDot', 24), ('idot', 14)]

def eph_subframes(e):
    iode = e['iodc'] & 0xFF
    sf1 = subframe_words(1, [(61, 10, 0), (71, 2, e['codeL2']), (73, 4, e['ura']), (77, 6, e['health']),
                             (83, 2, e['iodc'] >> 8), (91, 1, e['l2p']), (92, 23, e['r1']),
                             (121, 24, e['r2']), (151, 24, e['r3']), (181, 16, e['r4']),
                             (197, 8, e['tgd']), (211, 8, iode), (219, 16, e['toc']),
                             (241, 8, e['af2']), (249, 16, e['af1']), (271, 22, e['af0'])])
    sf2 = subframe_words(2, [(61, 8, iode), (69, 16, e['crs']), (91, 16, e['dn']), (107, 8, e['m0'] >> 24),
                             (121, 24, e['m0']), (151, 16, e['cuc']), (167, 8, e['e'] >> 24),
                             (181, 24, e['e']), (211, 16, e['cus']), (227, 8, e['sqrtA'] >> 24),
                             (241, 24, e['sqrtA']), (271, 16, e['toe']), (287, 1, e['fit']),
                             (288, 5, e['aoda'])])
    sf3 = subframe_words(3, [(61, 16, e['cic']), (77, 8, e['omega0'] >> 24), (91, 24, e['omega0']),
                             (121, 16, e['cis']), (137, 8, e['i0'] >> 24), (151, 24, e['i0']),
                             (181, 16, e['crc']), (197, 8, e['omega'] >> 24), (211, 24, e['omega']),
                             (241, 24, e['omegaDot']), (271, 8, iode), (279, 14, e['idot'])])
    return [sf1, sf2, sf3]

def sf_msg(words10, w24, w25, port_index=0, bus=1):
    m = [0x0302, ((port_index + 1) << 13) | bus, 23, 0x10]
    for w in words10: m += [w >> 16, w & 0xFFFF]
    return m + [w24, w25]

def almanac_words(prn, a):
    sfid = 5 if prn <= 24 else 4
    return subframe_words(sfid, [(61, 2, 1), (63, 6, prn), (69, 16, a['e']), (91, 8, a['toa']),
                                 (99, 16, a['di']), (121, 16, a['omegaDot']), (137, 8, a['health']),
                                 (151, 24, a['sqrtA']), (181, 24, a['omega0']), (211, 24, a['omega']),
                                 (241, 24, a['m0']), (271, 8, a['af0'] >> 3), (279, 11, a['af1']),
                                 (290, 3, a['af0'] & 7)])

# ---------------------------------------------------------------- TS 23.032
def unc_code(r):
    k = int(math.log(r // 10 + 1) / math.log(1.1))
    return min(k, 127)

def alt_unc_code(h):
    k = int(math.log(h // 45 + 1) / math.log(1.025))
    return min(k, 127)

def loc_report(version, time, fix, bearing, speed, sunc, lat, lon, alt, altunc, smaj, smin, orient, conf):
    b = Bits()
    b.put(time & 0xFFFFFF, 24)
    b.put(0x90 if fix == 3 else 0x30, 8)
    n = min(math.floor(abs(lat) * 2 ** 23 / 90), 2 ** 23 - 1)
    b.put(1 if lat < 0 else 0, 1); b.put(n, 23)
    b.put(int(lon * 2 ** 24 / 360), 24)
    if fix == 3:
        b.put(1 if alt < 0 else 0, 1); b.put(min(abs(alt), 0x7FFF), 15)
    b.put(0, 1); b.put(unc_code(smaj), 7)
    b.put(0, 1); b.put(unc_code(smin), 7)
    b.put(orient, 8)
    if fix == 3:
        b.put(0, 1); b.put(alt_unc_code(altunc), 7)
    b.put(0, 1); b.put(conf, 7)
    b.put(2, 4); b.put(0, 3); b.put(bearing, 9)
    b.put(speed * 225 // 6250, 16)
    b.put(0xFF if sunc == 0xFFFF else min(sunc * 225 // 6250, 255), 8)
    return frame('KAP200' if version == 2 else '#!GSMA', 0x13, b.bytes())

def qbp_double(v):
    # value = mantissa * 2^(exp - 31), mantissa a 32-bit signed integer with
    # its top bit pair normalised; exact for the values used here.
    if v == 0: return [0, 0, 0]
    m, e = math.frexp(v)        # v = m * 2^e, 0.5 <= |m| < 1
    mant = int(m * 2 ** 31)
    return [mant & 0xFFFF, (mant >> 16) & 0xFFFF, e & 0xFFFF]

def main(out):
    rnd = random.Random(20261217)
    L = []
    # ---- navigation model: 16 satellites in two frames sent back to back
    # (a frame of at most 1024 bytes holds 14), version 1 and version 2
    for version in (1, 2):
        prefix = '#!GSMA' if version == 1 else 'KAP200'
        prns = rnd.sample(range(1, 33), 16)
        msgs = []
        data = b''
        for part in (prns[:14], prns[14:]):
            b = Bits(); b.put(len(part) - 1, 4)
            if version == 2: b.put(0, 4)
            for s, prn in enumerate(part):
                x = rnd.randrange(8) if version == 2 else 0
                if version == 2: b.put(x, 3)
                b.put(prn - 1, 6); b.put(rnd.randrange(4), 2)
                e = {name: rnd.getrandbits(w) for name, w in EPH}
                for name, w in EPH: b.put(e[name], w)
                sfs = eph_subframes(e)
                for k, sf in enumerate(sfs):
                    w25 = (version << 11) | (x << 8) | 16 | (0x80 if (k == 2 and s == len(part) - 1) else 0)
                    msgs.append(sf_msg(sf, prn | 0x40, w25))
            pl = b.bytes()
            assert len(pl) <= 1024
            data += frame(prefix, 16, pl)
        L.append('name navmodel_v%d' % version)
        L.append('in ' + hexs(data))
        L += ['words ' + hexw(m) for m in msgs]
    # ---- almanac: PRN 5 (subframe 5), PRN 27 (subframe 4), then all 32
    for version, prns in ((1, [5, 27]), (2, list(range(1, 33)))):
        prefix = '#!GSMA' if version == 1 else 'KAP200'
        wna = rnd.randrange(256)
        b = Bits(); b.put(len(prns) - 1, 6); b.put(wna, 8)
        if version == 2: b.put(0, 2)
        msgs = []
        for s, prn in enumerate(prns):
            b.put(prn - 1, 6)
            if version == 2: b.put(0, 4)
            a = {'e': rnd.getrandbits(16), 'toa': rnd.getrandbits(8), 'di': rnd.getrandbits(16),
                 'omegaDot': rnd.getrandbits(16), 'health': rnd.getrandbits(8),
                 'sqrtA': rnd.getrandbits(24), 'omega0': rnd.getrandbits(24),
                 'omega': rnd.getrandbits(24), 'm0': rnd.getrandbits(24),
                 'af0': rnd.getrandbits(11), 'af1': rnd.getrandbits(11)}
            for k, w in (('e', 16), ('toa', 8), ('di', 16), ('omegaDot', 16), ('health', 8),
                         ('sqrtA', 24), ('omega0', 24), ('omega', 24), ('m0', 24), ('af0', 11),
                         ('af1', 11)):
                b.put(a[k], w)
            w25 = (version << 11) | 18 | (0x80 if s == len(prns) - 1 else 0)
            msgs.append(sf_msg(almanac_words(prn, a), (wna << 8) | prn | 0x40, w25))
        L.append('name almanac_v%d' % version)
        L.append('in ' + hexs(frame(prefix, 18, b.bytes())))
        L += ['words ' + hexw(m) for m in msgs]
    # ---- output reports
    def out_case(name, msg, fr):
        L.append('name ' + name)
        L.append('msg ' + hexw(msg))
        L.append('out ' + (hexs(fr) if fr else '-'))
    def loc_msg(version, time, fix, bearing, speed, sunc, lat, lon, alt, altunc, smaj, smin, orient, conf):
        m = [0x0303, 3, 27, (version << 8) | 128, time >> 16, time & 0xFFFF, fix, bearing, speed, sunc]
        m += qbp_double(lat) + qbp_double(lon)
        m += [alt & 0xFFFF, altunc, smaj >> 16, smaj & 0xFFFF, smin >> 16, smin & 0xFFFF, orient, conf]
        return m + [0] * (30 - len(m))
    cases = [
        ('loc2d', (1, 0x12345678, 2, 271, 1500, 250, 37.5, -122.25, 0, 0, 100, 35, 45, 68)),
        ('loc3d_neg_alt', (2, 0x00ABCDEF, 3, 90, 65535, 0xFFFF, -33.875, 151.125, -5, 100, 10, 10, 0, 100)),
        ('loc3d_pole', (0, 7, 3, 0, 0, 7200, 90.0, 180.0, 32767, 1000, 1800000, 10, 255, 100)),
        ('loc3d_south_pole', (1, 1, 3, 359, 10, 1, -90.0, -0.5, -32768, 45, 0, 9, 1, 1)),
    ]
    for name, a in cases:
        out_case(name, loc_msg(*a), loc_report(*a))
    m = loc_msg(1, 1, 4, 0, 0, 0, 1.0, 1.0, 0, 0, 0, 0, 0, 0)
    out_case('loc_badfix', m, None)
    # firmware version: 88 bytes
    data = bytes(rnd.getrandbits(8) for _ in range(32)) + b'FW 7.3.1 build 42'.ljust(56, b'\0')
    m = [0x0303, 3, 45, (1 << 8) | 192] + [(data[2 * i] << 8) | data[2 * i + 1] for i in range(44)]
    out_case('fwversion', m, frame('#!GSMA', 0x0D, data))
    # database status
    for name, mask in (('sdb_none', 0), ('sdb_some', (1 << 0) | (1 << 4) | (1 << 26) | (1 << 31)),
                       ('sdb_all', 0xFFFFFFFF)):
        per = [rnd.getrandbits(8) for _ in range(32)]
        m = [0x0303, 3, 23, (2 << 8) | 193, 1023, 200, 2, 0x5A, mask >> 16, mask & 0xFFFF]
        m += [(per[2 * i] << 8) | per[2 * i + 1] for i in range(16)]
        k = bin(mask).count('1')
        b = Bits(); b.put(1023, 10); b.put(200, 8); b.put(k, 5); b.put(2, 4); b.put(0x5A, 8)
        for prn in range(32, 0, -1):
            if mask & (1 << (prn - 1)):
                b.put(prn, 6); b.put(per[prn - 1], 8)
        pl = b.bytes()
        assert len(pl) == (14 * k + 42) // 8
        out_case(name, m, frame('KAP200', 0x0A, pl))
    out_case('ack_v2', [0x0303, 3, 9, (2 << 8) | 208, 4, 0x10, 0x07, 0, 0, 0, 0, 0],
             frame('KAP200', 0x00, bytes([0x10, 0x07])))
    out_case('ack_v3', [0x0303, 3, 9, (3 << 8) | 208, 4, 0x10, 0x07, 0, 0, 0, 0, 0], None)
    out_case('gps_init', [0x0303, 3, 61, 210] + [0] * 60, frame('#!GSMA', 0x01, bytes([0])))
    out_case('unknown_kind', [0x0303, 3, 9, 211] + [0] * 9, None)
    with open(out, 'w') as f:
        f.write('\n'.join(L) + '\n')

if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), 'data', 'assist_golden.txt'))

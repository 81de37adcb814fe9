#!/usr/bin/env python3
"""Independent reader of a ".qbp" protocol log, written from the record
layout: FC D2, N (16 bits, high byte first), the millisecond time as two
16-bit units (low half first, each high byte first), N message words (high
byte first for the all-16-bit messages used here), the sequence word, 12 34.

Usage: protolog_decode.py FILE            prints the records
       protolog_decode.py --check FILE    checks FILE holds the three known
                                          messages of the protocol-log test
       protolog_decode.py --write FILE    writes those three records
"""
import struct
import sys

# (time ms, sequence word, message words) of the three known messages.
KNOWN = [
    (0x00012345, 0x0080, [0x0103, 0x0002, 2, 0x0202, 0x0000]),
    (0x00022345, 0x0001, [0x0104, 0x0002, 2, 0x0202, 0x0000]),
    (0x00022345, 0x0002, [0x0105, 0x0007, 1, 0xA55A]),
]


def encode(time_ms, seq, words):
    out = struct.pack('>BBH', 0xFC, 0xD2, len(words))
    out += struct.pack('>HH', time_ms & 0xFFFF, time_ms >> 16)
    out += struct.pack('>%dH' % len(words), *words)
    out += struct.pack('>H', seq) + b'\x12\x34'
    return out


def decode(data):
    recs = []
    at = 0
    while at < len(data):
        s1, s2, n = struct.unpack_from('>BBH', data, at)
        if (s1, s2) != (0xFC, 0xD2):
            raise ValueError('no sync at %d' % at)
        lo, hi = struct.unpack_from('>HH', data, at + 4)
        words = list(struct.unpack_from('>%dH' % n, data, at + 8))
        seq, = struct.unpack_from('>H', data, at + 8 + 2 * n)
        if data[at + 10 + 2 * n:at + 12 + 2 * n] != b'\x12\x34':
            raise ValueError('bad end marker at %d' % at)
        if words[2] != n - 3:
            raise ValueError('payload length does not match N at %d' % at)
        recs.append(((hi << 16) | lo, seq, words))
        at += 12 + 2 * n
    return recs


def main():
    if len(sys.argv) == 3 and sys.argv[1] == '--write':
        with open(sys.argv[2], 'wb') as f:
            f.write(b''.join(encode(*r) for r in KNOWN))
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == '--check':
        data = open(sys.argv[2], 'rb').read()
        recs = decode(data)
        if recs != KNOWN:
            print('decoded %r\nexpected %r' % (recs, KNOWN))
            return 1
        if data != b''.join(encode(*r) for r in KNOWN):
            print('bytes differ from the re-encoded records')
            return 1
        print('ok: %d records' % len(recs))
        return 0
    for t, seq, words in decode(open(sys.argv[1], 'rb').read()):
        print('time=%08x seq=%04x words=%s' % (t, seq, ' '.join('%04x' % w for w in words)))
    return 0


if __name__ == '__main__':
    sys.exit(main())

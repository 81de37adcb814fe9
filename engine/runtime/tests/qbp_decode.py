#!/usr/bin/env python3
"""Independent reader of chip-link frames / ".qbp" protocol logs.

Prints one line per record: id, N, sequence, time and the message words in
host order, decoded with its own copy of the byte-order layouts.
"""
import struct
import sys


def runs(*pairs):
    out = []
    for code, count in pairs:
        out += [code] * count
    return out


LAYOUTS = {
    0x0101: runs((2, 3), (1, 65)),
    0x0103: runs((2, 18)),
    0x0104: runs((2, 18)),
    0x0105: runs((2, 4)),
    0x0202: runs((2, 6), (4, 13)),
    0x0501: runs((2, 3), (1, 258)),
    0x0503: runs((2, 36)),
    0x0609: runs((2, 4), (4, 1)),
    0x0701: runs((2, 4), (4, 4), (2, 2), (4, 1), (2, 16), (6, 2), (2, 2)),
    0x0705: runs((2, 4), (4, 1)),
    0x0802: runs((2, 4)),
}


def to_host(link, n):
    """link: the message's 2n bytes in link order; returns n host words."""
    ident = struct.unpack_from('<H', link, 0)[0]
    layout = LAYOUTS[ident]
    host = bytearray(2 * n)  # host byte view: high byte of word k at 2k
    off = 0
    for code in layout:
        size = {1: 1, 2: 2, 4: 4, 6: 6}[code]
        if off + size > 2 * n:
            break
        if code == 1:
            host[off] = link[off]
        elif code == 2:
            struct.pack_into('>H', host, off, struct.unpack_from('<H', link, off)[0])
        elif code == 4:
            struct.pack_into('>I', host, off, struct.unpack_from('<I', link, off)[0])
        else:
            for i in range(0, 6, 2):
                struct.pack_into('>H', host, off + i, struct.unpack_from('<H', link, off + i)[0])
        off += size
    host[off:2 * n] = link[off:2 * n]
    return list(struct.unpack('>%dH' % n, bytes(host)))


def main():
    data = open(sys.argv[1], 'rb').read()
    pos = 0
    while pos + 12 <= len(data):
        if data[pos] != 0xFC or data[pos + 1] != 0xD2:
            pos += 1
            continue
        n, t_lo, t_hi = struct.unpack_from('>HHH', data, pos + 2)
        body = data[pos + 8:pos + 8 + 2 * n]
        seq, tail = struct.unpack_from('>HH', data, pos + 8 + 2 * n)
        if tail != 0x1234:
            pos += 1
            continue
        link = bytearray(len(body))
        link[0::2] = body[1::2]
        link[1::2] = body[0::2]
        words = to_host(link, n)
        print('id=%04x n=%d seq=%04x time=%08x words=%s' % (
            words[0], n, seq, (t_hi << 16) | t_lo, ' '.join('%04x' % w for w in words)))
        pos += 12 + 2 * n


if __name__ == '__main__':
    main()

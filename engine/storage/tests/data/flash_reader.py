#!/usr/bin/env python3
"""Independent reader of a flash image file: checks the header, trailer,
entries and chain, and prints the present files as JSON {id: [words]}."""
import json
import struct
import sys


def main(path):
    data = open(path, 'rb').read()
    magic, hdr = struct.unpack_from('>HH', data, 0)
    first, = struct.unpack_from('>I', data, 4)
    assert magic == 0x5A1F, 'magic'
    sectors = (hdr >> 12) + 1
    seq = hdr & 0xFF
    t = sectors * 65536 - 4
    assert len(data) >= t + 4, 'size'
    assert data[t] == seq, 'trailer sequence'
    entries = {}
    pos = 8
    while pos < t:
        w0, w1 = struct.unpack_from('>II', data, pos)
        size = w0 & 0x7FFFF
        span = (size + 5) // 2 * 4
        entries[pos] = (w0 >> 20, size, w1)
        pos += span
    assert pos == t, 'entries tile the image'
    chain = []
    pos = (first & 0x3FFFF) * 4
    while pos != t:
        assert pos in entries, 'chain position is an entry'
        chain.append(pos)
        assert len(chain) <= len(entries), 'chain loops'
        off = entries[pos][2] & 0x7FFFF
        if off & 0x40000:
            off -= 0x80000
        pos += off * 4
    assert len(chain) == len(entries), 'every entry chained'
    ids = [entries[p][0] for p in chain if entries[p][0]]
    assert ids == sorted(set(ids)), 'ids ascending'
    files = {}
    for p in chain:
        fid, size, w1 = entries[p]
        if fid and (w1 >> 21) & 1 and not (w1 >> 24) & 1:
            files[str(fid)] = list(struct.unpack_from('>%dH' % size, data, p + 8))
    print(json.dumps({'sectors': sectors, 'sequence': seq, 'files': files}, sort_keys=True))


if __name__ == '__main__':
    main(sys.argv[1])

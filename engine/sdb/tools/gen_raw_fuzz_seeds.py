#!/usr/bin/env python3
"""Seeds of the raw-bit assembly fuzz target: streams of LNAV subframes
(TLM, HOW with a consistent TOW count and id, filler data, IS-GPS-200
parity) cut into 0x0203 records in the target's input format.

Usage: gen_raw_fuzz_seeds.py <output folder>
"""
import os
import random
import sys

# IS-GPS-200 parity equations: data bits of D25..D30 (d1 = 1).
EQS = [[1, 2, 3, 5, 6, 10, 11, 12, 13, 14, 17, 18, 20, 23],
       [2, 3, 4, 6, 7, 11, 12, 13, 14, 15, 18, 19, 21, 24],
       [1, 3, 4, 5, 7, 8, 12, 13, 14, 15, 16, 19, 20, 22],
       [2, 4, 5, 6, 8, 9, 13, 14, 15, 16, 17, 20, 21, 23],
       [1, 3, 5, 6, 7, 9, 10, 14, 15, 16, 17, 18, 21, 22, 24],
       [3, 5, 6, 8, 9, 10, 11, 13, 15, 19, 22, 23, 24]]
PREV = [1, 2, 1, 2, 2, 1]  # D29* (1) or D30* (2) enters the equation


def parity(data, d29, d30):
    out = []
    for eq, prev in zip(EQS, PREV):
        x = d29 if prev == 1 else d30
        for k in eq:
            x ^= (data >> (24 - k)) & 1
        out.append(x)
    return out


def transmit(data, d29, d30):
    """30 transmitted bits of a word with source data `data`."""
    p = parity(data, d29, d30)
    tx = data ^ (0xFFFFFF if d30 else 0)
    bits = [(tx >> (23 - i)) & 1 for i in range(24)] + p
    return bits


def subframe(tow, sf_id, rnd):
    data = [0x8B << 16, (tow << 7) | (sf_id << 2)] + [rnd.getrandbits(24) for _ in range(8)]
    bits, d29, d30 = [], 0, 0
    for n, d in enumerate(data):
        if n in (1, 9):  # solve d23, d24 for D29 = D30 = 0
            for t in range(4):
                w = (d & ~3) | t
                if transmit(w, d29, d30)[28:] == [0, 0]:
                    d = w
                    break
        b = transmit(d, d29, d30)
        bits += b
        d29, d30 = b[28], b[29]
    return bits


def stream(t0, n, rnd):
    bits = []
    for k in range(n):
        t = t0 + 6 * k
        bits += subframe((t // 6 + 1) % 100800, (t // 6) % 5 + 1, rnd)
    return bits


def records(prns, bits_per_prn, flags=40, step=128):
    """Input bytes: one message per 32-bit group holding every PRN."""
    out = bytearray()
    groups = min(len(b) for b in bits_per_prn) // 32
    for g in range(groups):
        out.append(len(prns))
        for prn, bits in zip(prns, bits_per_prn):
            word = 0
            for i in range(32):
                word |= bits[32 * g + i] << i
            out += bytes([prn, flags, step if prn == prns[0] else 0]) + word.to_bytes(4, 'big')
    return out


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    rnd = random.Random(7)
    s = stream(345630, 4, rnd)
    seeds = {
        'upright': b'\xff\xff\xff\xff' + records([5], [s]),
        'inverted_two': b'\xff\xff\xff\xff' + records([3, 30], [s[100:], [1 - b for b in s]]),
        'salvage_join': b'\xff\xff\xff\xff' + records([9], [stream(345630, 7, rnd)[160:]]),
    }
    with_reset = bytearray(seeds['upright'])
    with_reset[4 + 8 * 12] = 0  # a count-0 message in the middle
    seeds['reset'] = bytes(with_reset)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()

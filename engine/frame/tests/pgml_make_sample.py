#!/usr/bin/env python3
"""Writes a small ".qbp" recording for the playback tests, straight from the
record format (sync FC D2, N words big-endian, time as low half then high
half, the message with 16-bit fields high byte first and 32-bit fields as
low half then high half, sequence, tail 12 34), with damaged records among
the good ones; and the messages a correct replay sends on the bus, in host
order (32-bit values high word first), one per line:
    <time> <id> <flags> <word 0> <word 1> ...
Usage: pgml_make_sample.py OUT.qbp OUT.expect
"""
import struct
import sys

W, L, D = 2, 4, 6  # field codes: 16-bit, 32-bit, QBP double (three words)

INFO = [(W, 4)]
ACQ_FAIL = [(W, 4), (L, 1)]
NVRAM = [(W, 4), (L, 4), (W, 2), (L, 1), (W, 16), (D, 2), (W, 2)]
RTC_READ = [(W, 4), (L, 2), (W, 2), (L, 3), (W, 2), (L, 6), (W, 2), (L, 2)]


def layout_words(layout):
    return sum(n * {W: 1, L: 2, D: 3}[c] for c, n in layout)


def message(msg_id, flags, layout, fill):
    """Host-order words: header, then payload words from fill(k)."""
    n = layout_words(layout)
    words = [msg_id, flags, n - 3]
    words += [fill(k) & 0xFFFF for k in range(3, n)]
    return words


def wire_body(words, layout):
    out = b""
    k = 0
    for code, count in layout:
        for _ in range(count):
            if code == L:  # host: high word first; wire: low half first
                out += struct.pack(">HH", words[k + 1], words[k])
                k += 2
            else:
                size = 1 if code == W else 3
                out += struct.pack(">%dH" % size, *words[k:k + size])
                k += size
    assert k == len(words)
    return out


def record(words, layout, ms, seq, tail=0x1234, n=None):
    body = wire_body(words, layout)
    if n is None:
        n = len(words)
    return (b"\xFC\xD2" + struct.pack(">H", n) +
            struct.pack(">HH", ms & 0xFFFF, ms >> 16) + body +
            struct.pack(">HH", seq, tail))


def main():
    out, expect = sys.argv[1], sys.argv[2]
    data = b""
    replay = []  # (time, words)

    data += b"\x00\x00\x00"  # zeros before the first record
    a = message(0x0809, 0x0200, INFO, lambda k: 1)
    data += record(a, INFO, 1000, 0x0080)
    replay.append((1000, [0x0809, 0x0211] + a[2:]))

    b = message(0x0205, 0x0200, ACQ_FAIL, lambda k: {3: 7, 4: 0x1234, 5: 0x5678}.get(k, k))
    data += record(b, ACQ_FAIL, 2000, 1)
    replay.append((2000, b))

    data += b"\xFC\x00\x12"  # a false sync
    data += b"\xFC\xD2\x1C\x53\x00\x00\x00\x00"  # N = 7251: skipped

    c = message(0x0802, 0x0200, INFO, lambda k: 2)
    data += record(c, INFO, 3000, 2, tail=0x1235)  # bad tail: dropped

    e = message(0x0809, 0x0200, INFO, lambda k: 3)
    e_long = e + [0xAAAA, 0xBBBB]  # N = 6, the header says 4 words
    data += record(e_long, INFO + [(W, 2)], 3500, 3, n=6)

    f = message(0x0701, 0x0200, NVRAM, lambda k: 0x0100 + k)  # from the chip: dropped
    data += record(f, NVRAM, 4000, 4)

    g = message(0x0701, 0x0011, NVRAM, lambda k: 0x0A00 + 3 * k)
    data += record(g, NVRAM, 5000, 5)
    replay.append((5000, g))

    h = message(0x070B, 0x0200, RTC_READ, lambda k: (k * 0x0101) ^ 0x8000)
    data += record(h, RTC_READ, 500, 7)  # time goes back; sequence gap
    replay.append((500, h))

    i = message(0x0803, 0x0200, INFO, lambda k: 4)  # no layout: dropped
    data += record(i, INFO, 5500, 8)

    j = message(0x0802, 0x0200, INFO, lambda k: 5)
    data += record(j, INFO, 123456, 0x0085)  # restart bit with sequence 5
    replay.append((123456, [0x0802, 0x0211] + j[2:]))

    k = message(0x0809, 0x0200, INFO, lambda k: 6)
    cut = record(k, INFO, 0x20000, 10)
    data += cut[:8 + 4]  # ends inside the message

    with open(out, "wb") as fh:
        fh.write(data)
    with open(expect, "w") as fh:
        for ms, words in replay:
            fh.write("%d %s\n" % (ms, " ".join("%d" % w for w in words)))


if __name__ == "__main__":
    main()

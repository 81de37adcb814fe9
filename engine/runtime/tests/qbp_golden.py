#!/usr/bin/env python3
"""Golden chip-link frames for the chip-link tests, written from the frame
format alone (nothing of the daemon's encoder is used):

  FC D2 | N, high byte first | clock: low half, high half, each high byte
  first | message fields: a 16-bit word high byte first, a 32-bit value
  (high word first in the message) as its low half then its high half, each
  high byte first, a QBP double as its three words in order, two byte fields
  as the pair second byte first | sequence, high byte first | 12 34

usage: qbp_golden.py            prints the C++ header
       qbp_golden.py --check H  exits 1 when H differs from what it prints
"""
import struct
import sys


def runs(*pairs):
    out = []
    for code, count in pairs:
        out += [code] * count
    return out


# Field codes per message id, from word 0 on (2: word, 4: 32-bit, 6: double).
LAYOUTS = {
    0x0104: runs((2, 18)),
    0x0105: runs((2, 4)),
    0x0201: runs((2, 4), (4, 1), *([(2, 12), (4, 3)] * 11), (2, 12), (4, 5)),  # 12 channels
    0x0609: runs((2, 4), (4, 1)),
    0x0701: runs((2, 4), (4, 4), (2, 2), (4, 1), (2, 16), (6, 2), (2, 2)),
    0x0705: runs((2, 4), (4, 1)),
    0x0801: runs((2, 4)),
    0x0802: runs((2, 4)),
}


def body(words):
    """The message's bytes on the line."""
    layout = LAYOUTS[words[0]]
    out = bytearray()
    k = 0
    for code in layout:
        if k >= len(words):
            break
        if code == 2:
            out += struct.pack('>H', words[k])
            k += 1
        elif code == 4:
            value = (words[k] << 16) | words[k + 1]
            out += struct.pack('>HH', value & 0xFFFF, value >> 16)
            k += 2
        elif code == 6:
            out += struct.pack('>HHH', *words[k:k + 3])
            k += 3
    # Words past the layout travel unconverted; the golden messages have only
    # zero words there, so their order does not show.
    assert all(w == 0 for w in words[k:]), 'non-zero word past the layout'
    out += bytes(2 * (len(words) - k))
    return bytes(out)


def frame(words, seq, ms):
    assert words[2] + 3 == len(words)
    n = len(words)
    return (bytes([0xFC, 0xD2]) + struct.pack('>HHH', n, ms & 0xFFFF, ms >> 16) + body(words) +
            struct.pack('>H', seq) + bytes([0x12, 0x34]))


def msg(*words, size=None):
    w = list(words)
    if size is not None:
        w += [0] * (size - len(w))
    return w


OWN0 = msg(0x0105, 0, 1, 0)          # the sender's own 0x0105, word 3 = 0
OWN1 = msg(0x0105, 0, 1, 1)
GC = msg(0x0705, 3, 3, 13, 0, 1)      # a command, 32-bit field 1
ANSWER = msg(0x0705, 3, 3, 5, 0, 30)  # the chip peer's answer command
VERSION = msg(0x0609, 0, 3, 0, 0, 1)  # the debug version request
SYNC3 = msg(0x0105, 3, 1, 0)
TRACK = msg(0x0201, 0, 223, 0xBEEF, size=226)
NAV = msg(0x0206, 0, 7, size=10)
STOP = msg(0x0802, 0, 1, 0)
NV = msg(0x0701, 0, 37, 1, size=40)
EVIL = msg(0x0104, 0x0200 | 0x0800 | 3, 1, 0x0201)
WAKE7 = msg(0x0801, 0, 1, 7)

# The daemon has no layout for 0x0206; the test's frame of it is a 0x0205
# whose id the test changed, so its header goes as 16-bit fields.
LAYOUTS[0x0206] = runs((2, 3))

FRAMES = [
    # name, message, sequence, clock, comment
    ('kOwn0_12345', OWN0, 0x80, 0x00012345, 'own 0x0105 (word 3 = 0), restart, clock 0x00012345'),
    ('kCommand_12345', GC, 1, 0x00012345, '0x0705 13, 1, sequence 1'),
    ('kVersion_12345', VERSION, 2, 0x00012345, '0x0609 request, sequence 2'),
    ('kOwn1_12345', OWN1, 3, 0x00012345, 'own 0x0105 (word 3 = 1), sequence 3'),
    ('kSync3_12345', SYNC3, 4, 0x00012345, "port 3's 0x0105, sequence 4"),
    ('kCommand_42_restart', GC, 0x80, 42, '0x0705 on a host port, restart, clock 42'),
    ('kCommand_42_seq1', GC, 1, 42, 'the same, sequence 1'),
    ('kUnsubscribe_evil', EVIL, 0x80, 0, "a client's 0x0104 claiming the chip's sender"),
    ('kWake7_seq1', WAKE7, 1, 0, '0x0801 word 3 = 7, sequence 1'),
    ('kWake7_seq2', WAKE7, 2, 0, 'sequence 2'),
    ('kWake7_seq3', WAKE7, 3, 0, 'sequence 3'),
    ('kTrack_chip', TRACK, 0x80, 5, "the chip's 0x0201 (12 channels), restart, clock 5"),
    ('kNav_chip', NAV, 1, 5, "a 0x0206 from the chip (no layout), sequence 1"),
    ('kStop_chip_seq2', STOP, 2, 5, "the chip's 0x0802, sequence 2"),
    ('kNvData_chip', NV, 3, 5, "the chip's 0x0701, word 3 = 1, sequence 3"),
    ('kStop_chip_seq4', STOP, 4, 5, "the chip's 0x0802, sequence 4"),
    ('kOwn0_BADF00D', OWN0, 0x80, 0x0BADF00D, 'own 0x0105, restart, clock 0x0BADF00D'),
    ('kAnswer_BADF00D', ANSWER, 1, 0x0BADF00D, "the peer task's 0x0705 5, 30, sequence 1"),
    ('kVersion_BADF00D', VERSION, 2, 0x0BADF00D, '0x0609 request, sequence 2'),
]


def header():
    lines = [
        '// Golden chip-link frames, made by qbp_golden.py from the frame format',
        '// alone; regenerate with: python3 qbp_golden.py > qbp_golden_frames.h',
        '#pragma once',
        '',
        '#include <cstdint>',
        '',
        'namespace golden {',
    ]
    for name, words, seq, ms, comment in FRAMES:
        f = frame(words, seq, ms)
        lines.append('')
        lines.append('// %s' % comment)
        lines.append('static const uint8_t %s[%d] = {' % (name, len(f)))
        for i in range(0, len(f), 16):
            lines.append('    ' + ', '.join('0x%02X' % b for b in f[i:i + 16]) + ',')
        lines.append('};')
    lines.append('')
    lines.append('}  // namespace golden')
    return '\n'.join(lines) + '\n'


def main():
    text = header()
    if len(sys.argv) == 3 and sys.argv[1] == '--check':
        with open(sys.argv[2]) as fh:
            if fh.read() != text:
                print('%s is not what qbp_golden.py makes' % sys.argv[2])
                return 1
        return 0
    sys.stdout.write(text)
    return 0


if __name__ == '__main__':
    sys.exit(main())

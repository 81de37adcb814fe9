#!/usr/bin/env python3
"""Independent reader of chip-link frames / ".qbp" protocol logs.

Prints one line per record: id, N, sequence, time and the message words in
host order, decoded with its own copy of the byte-order layouts. A record
whose id has no layout (or whose selecting word picks none) is shown as such,
with its words as they lie on the link (little-endian); bytes that are no
record and a record cut short at the end of the file are reported on
standard error. The reader goes on to the end of the file in every case.

Usage: qbp_decode.py FILE.qbp
Exit status 0; 1 when the file holds no record (empty, or no log: one line
on standard error); 2 when the file cannot be read or for bad usage. Output
into a pipe that closes (e.g. into head) ends the reader quietly.
"""
import argparse
import os
import signal
import struct
import sys


def runs(*pairs):
    out = []
    for code, count in pairs:
        out += [code] * count
    return out


def track(channels):
    """Track message: head, then per channel 2x12 and 4x3, the last 2x12, 4x5."""
    return runs((2, 4), (4, 1)) + runs((2, 12), (4, 3)) * (channels - 1) + runs((2, 12), (4, 5))


INFO = runs((2, 4))
CFG_HW = runs((2, 6), (4, 1), (2, 6))
# Hardware data of section 15: the header and section words, then its fields.
HW_HEAD = runs((2, 6))
HW_FIELDS = runs((4, 1), (2, 2), (4, 1), (2, 6), (4, 1), (2, 2), (4, 2))
# Version section (64 words): header and section words, identification, a
# 64-byte text, flash type and flags, then from word 44 the hardware data.
CFG_VERSION = runs((2, 6), (4, 1), (1, 64), (2, 4)) + HW_FIELDS

# id -> layout (codes: 1 byte, 2 16-bit word, 4 32-bit value, 6 QBP double),
# or a dict selecting by payload word 3.
LAYOUTS = {
    0x0101: runs((2, 3), (1, 65)),
    0x0103: runs((2, 18)),
    0x0104: runs((2, 18)),
    0x0105: runs((2, 4)),
    0x0202: runs((2, 6), (4, 13)),
    0x0203: runs((2, 6)) + runs((4, 3), (2, 2)) * 31 + runs((4, 3)),
    0x0204: runs((2, 4), (4, 5), (2, 4)),
    0x0205: runs((2, 4), (4, 1)),
    0x020B: {15: HW_HEAD + HW_FIELDS, 18: CFG_HW},
    0x020F: runs((2, 4), (4, 1), (2, 2)),
    0x0409: CFG_VERSION,
    0x040A: runs((2, 22)),
    0x040D: CFG_HW,
    0x0501: runs((2, 3), (1, 258)),
    0x0502: runs((2, 6)),
    0x0503: runs((2, 36)),
    0x0602: {1: runs((2, 20)),
             2: runs((2, 6), (4, 7), (2, 2)),
             3: runs((2, 26))},
    0x0604: runs((2, 4), (4, 1)),
    0x0606: runs((2, 6)),
    0x0609: runs((2, 4), (4, 1)),
    0x0701: runs((2, 4), (4, 4), (2, 2), (4, 1), (2, 16), (6, 2), (2, 2)),
    0x0703: runs((2, 4)),
    0x0704: runs((2, 6)),
    0x0705: runs((2, 4), (4, 1)),
    0x0706: runs((2, 12), (4, 2)),
    0x0707: runs((2, 4), (4, 4)),
    0x0708: runs((2, 4), (4, 1), (2, 2)),
    0x070A: runs((2, 4), (4, 5), (2, 2), (4, 1)),
    0x070B: runs((2, 4), (4, 2), (2, 2), (4, 3), (2, 2), (4, 6), (2, 2), (4, 2)),
    0x070D: runs((2, 4), (4, 1)),
}
for _info in (0x0801, 0x0802, 0x0806, 0x0807, 0x0809, 0x080C, 0x080E, 0x0813, 0x0814):
    LAYOUTS[_info] = INFO

GROUP_SIZES = (5, 29, 7, 24, 4, 9, 13, 20, 10, 6)
SIZES = {1: 1, 2: 2, 4: 4, 6: 6}


def in_catalogue(ident):
    group, index = ident >> 8, ident & 0xFF
    return 1 <= group <= len(GROUP_SIZES) and 1 <= index <= GROUP_SIZES[group - 1]


class Decoder:
    def link_word(self, link, k):
        return struct.unpack_from('<H', link, 2 * k)[0] if 2 * k + 2 <= len(link) else None

    def layout(self, link):
        ident = self.link_word(link, 0)
        if ident == 0x0201:
            # each track message by its own payload length: 223 words 12
            # channels, 16 for any other
            return track(12 if self.link_word(link, 2) == 223 else 16)
        found = LAYOUTS.get(ident)
        if isinstance(found, dict):
            return found.get(self.link_word(link, 3))
        return found

    def to_host(self, link, n):
        """link: the message's 2n bytes in link order; n host words, or None
        when the message has no layout."""
        layout = self.layout(link) if n >= 1 else None
        if layout is None:
            return None
        host = bytearray(2 * n)  # host byte view: high byte of word k at 2k
        off = 0
        for code in layout:
            size = SIZES[code]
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


def decode(data, out, err):
    """Writes the records of data to out and reports stray bytes on err;
    the number of records. Bytes of a file without any record are left to
    the caller."""
    dec = Decoder()
    records = 0
    pos = 0
    skipped_at, skipped = 0, 0
    while pos + 12 <= len(data):
        n, t_lo, t_hi = struct.unpack_from('>HHH', data, pos + 2)
        end = pos + 12 + 2 * n
        if not (data[pos] == 0xFC and data[pos + 1] == 0xD2 and end <= len(data) and
                struct.unpack_from('>H', data, end - 2)[0] == 0x1234):
            if not skipped:
                skipped_at = pos
            skipped += 1
            pos += 1
            continue
        if skipped:
            err.write('skipped %d bytes that are no record at offset %d\n' % (skipped, skipped_at))
            skipped = 0
        body = data[pos + 8:pos + 8 + 2 * n]
        seq = struct.unpack_from('>H', data, pos + 8 + 2 * n)[0]
        link = bytearray(len(body))
        link[0::2] = body[1::2]
        link[1::2] = body[0::2]
        words = dec.to_host(link, n)
        head = 'n=%d seq=%04x time=%08x' % (n, seq, (t_hi << 16) | t_lo)
        if words is not None:
            out.write('id=%04x %s words=%s\n' % (words[0], head, ' '.join('%04x' % w for w in words)))
        else:
            raw = list(struct.unpack('<%dH' % n, bytes(link)))
            ident = raw[0] if raw else 0
            what = 'no layout' if in_catalogue(ident) else 'unknown id'
            out.write('id=%04x %s %s, link words=%s\n' % (ident, head, what, ' '.join('%04x' % w for w in raw)))
        records += 1
        pos = end
    if pos < len(data):
        if not skipped:
            skipped_at = pos
        skipped += len(data) - pos
    if skipped and records:
        if data[skipped_at:skipped_at + 2] == b'\xfc\xd2':
            err.write('record cut short at offset %d (%d bytes)\n' % (skipped_at, len(data) - skipped_at))
        else:
            err.write('skipped %d bytes that are no record at offset %d\n' % (skipped, skipped_at))
    return records


class Parser(argparse.ArgumentParser):
    def print_help(self, file=None):
        # argparse would drop a help text that cannot be written
        (file or sys.stdout).write(self.format_help())


def main():
    # A reader that closes the pipe (head) ends the output, as with cat.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    ap = Parser(prog='qbp_decode.py', description='Prints a ".qbp" protocol log or a '
                'file of chip-link frames, one line per record.')
    ap.add_argument('file', metavar='FILE.qbp')
    path = ap.parse_args().file
    try:
        with open(path, 'rb') as f:
            data = f.read()
    except OSError as e:
        sys.stderr.write('qbp_decode.py: %s: %s\n' % (path, e.strerror))
        return 2
    if decode(data, sys.stdout, sys.stderr) == 0:
        sys.stderr.write('qbp_decode.py: %s: %s\n' % (
            path, 'empty file' if not data else 'no record in its %d bytes: not a protocol log' % len(data)))
        return 1
    return 0


def run():
    """main with its output flushed: standard output that cannot be written
    (a full device) ends with one line and status 1."""
    try:
        try:
            rc = main()
        except SystemExit as e:
            # argparse's help (0) or usage (2)
            rc = e.code or 0
        sys.stdout.flush()
        return rc
    except OSError as e:
        # what is left in the buffer goes nowhere at the exit
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.stderr.write('qbp_decode.py: standard output: %s\n' % (e.strerror or e))
        return 1


if __name__ == '__main__':
    sys.exit(run())

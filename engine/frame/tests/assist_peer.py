#!/usr/bin/env python3
"""Host-side peer of the assistance frame test: opens the host port's
pseudo-terminal, sends frames (some split over several writes, some damaged,
with garbage between them) and checks the engine's answers, computing every
checksum itself. Exit status 0 when every answer was as expected."""
import os, select, sys, termios, time, tty

def frame(prefix, fid, payload):
    body = prefix + bytes([fid, len(payload) >> 8, len(payload) & 0xFF]) + payload + b'*'
    return body + bytes([sum(body) & 0xFF, 0x0D])

def read_frame(fd, timeout=10.0):
    buf = b''
    end = time.time() + timeout
    while True:
        if len(buf) >= 9:
            need = 12 + (buf[7] << 8 | buf[8])
            if len(buf) >= need:
                return buf[:need], buf[need:]
        left = end - time.time()
        if left <= 0:
            raise SystemExit('timeout waiting for a frame, have %r' % buf)
        r, _, _ = select.select([fd], [], [], left)
        if r:
            buf += os.read(fd, 4096)

def check(f, prefix, fid, payload_len=None):
    assert f[:6] == prefix, f
    assert f[6] == fid, f
    n = f[7] << 8 | f[8]
    if payload_len is not None:
        assert n == payload_len, (n, payload_len)
    assert f[9 + n] == ord('*') and f[11 + n] == 0x0D, f
    assert f[10 + n] == sum(f[:10 + n]) & 0xFF, 'checksum'
    return f[9:9 + n]

def main():
    fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    utc = bytes([0xFF, 0xFF, 0xF0, 0, 0, 0, 0x10, 0x90, 0x2C, 0x12, 0x8C, 0x03, 0x12])
    # A good UTC frame (no answer), then one with a damaged payload.
    os.write(fd, frame(b'#!GSMA', 11, utc))
    bad = bytearray(frame(b'#!GSMA', 11, utc))
    bad[12] ^= 0x20
    os.write(fd, bytes(bad))
    f, rest = read_frame(fd)
    assert check(f, b'#!GSMA', 0, 2) == bytes([11, 4]), f
    # A frame split over three writes, of an id no handler knows.
    g = frame(b'KAP200', 5, b'\x01\x02\x03')
    for part in (g[:4], g[4:10], g[10:]):
        os.write(fd, part)
        time.sleep(0.05)
    f, rest = read_frame(fd)
    assert check(f, b'#!GSMA', 0, 2) == bytes([5, 1]), f
    # Garbage, then a protocol switch with a selector not allowed.
    os.write(fd, b'\r\n$GPGGA,,*00\r\n#!' + frame(b'KAP200', 20, b'\x14'))
    f, rest = read_frame(fd)
    assert check(f, b'#!GSMA', 0, 2) == bytes([20, 8]), f
    # A firmware version request: the assistance side answers with its report.
    os.write(fd, frame(b'KAP200', 13, b''))
    f, rest = read_frame(fd)
    data = check(f, b'KAP200', 0x0D, 88)
    assert data[32:32 + 11] == b'FW-TEST 1.0', data
    assert rest == b'', rest
    os.close(fd)
    return 0

if __name__ == '__main__':
    sys.exit(main())

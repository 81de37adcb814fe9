#!/usr/bin/env python3
"""The chip stand-in program (chipsim) seen from outside, with frames made and
read here from the chip-link frame's byte description:

  FC D2 | N (high byte first) | clock: low half, high half, each high byte
  first | N message words, high byte first | sequence word | 12 34

1. Its reset line on a GPIO pipe: "0" then "1" restarts the chip ("reset").
2. Command mode: "UV\\n" is answered with the version line.
3. A chip already booted (-b) answers the host's 0x0105 (word 3 = 0) with its
   own 0x0105 (word 3 = 1, sequence 0 with the restart bit), then sends its
   start notice 0x0809 (word 3 = 0, sequence 1).
4. A booted chip replaying RINEX data live sends its hardware data again
   with every epoch until the host asks for its stored data (0x0705 code
   10, which the host's navigation sends once it has them), and its clock
   read 0x070B after its answer to every such request, not before: each
   read holds the data's GPS week and time of week at its chip epoch (the
   week and time of the observation file's first epoch, counted on from
   chip epoch 1000000 ms).

Needs python3: native lane only.
Usage: chipsim_program.py --chipsim PATH --obs OBS --nav NAV
"""
import argparse
import datetime
import os
import select
import struct
import subprocess
import sys
import tempfile
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../..", "testing", "py"))
from vr_script import FAILURES, check, wait_for, verdict  # noqa: E402


def frame(words, seq, ms=0):
    return (b"\xfc\xd2" + struct.pack(">HHH", len(words), ms & 0xFFFF, ms >> 16)
            + struct.pack(">%dH" % len(words), *words) + struct.pack(">H", seq) + b"\x12\x34")


def parse(data):
    """Frames in data: (words, sequence word) each; the rest unparsed."""
    out = []
    while len(data) >= 12 and data[:2] == b"\xfc\xd2":
        n = struct.unpack(">H", data[2:4])[0]
        if len(data) < 2 * n + 12:
            break
        words = list(struct.unpack(">%dH" % n, data[8:8 + 2 * n]))
        seq, tail = struct.unpack(">HH", data[8 + 2 * n:12 + 2 * n])
        out.append((words, seq, tail))
        data = data[2 * n + 12:]
    return out, data


def read_some(fd, want, timeout=3.0):
    got = b""
    end = time.monotonic() + timeout
    while len(got) < want and time.monotonic() < end:
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            got += os.read(fd, 4096)
    return got


class Sim:
    def __init__(self, exe, root, extra):
        self.link = os.path.join(root, "chip0")
        self.out = open(os.path.join(root, "chipsim.out"), "w+")
        self.p = subprocess.Popen([exe, "-k", "2710", "-l", self.link] + extra,
                                  stdout=self.out, stderr=subprocess.STDOUT)
        check(wait_for(lambda: os.path.islink(self.link)), "link made")
        self.fd = os.open(self.link, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)

    def text(self):
        self.out.flush()
        with open(self.out.name) as f:
            return f.read()

    def events(self, *kinds):
        """The printed events of these kinds, in order."""
        out = []
        for l in self.text().splitlines():
            e = l[len("chipsim: "):]
            if l.startswith("chipsim: ") and e.split(" ")[0] in kinds and not e.startswith("reset line"):
                out.append(e)
        return out

    def stop(self):
        os.close(self.fd)
        self.p.terminate()
        check(self.p.wait(5) == 0, "chipsim ends with status 0 on SIGTERM")
        check(not os.path.lexists(self.link), "link removed at the end")


class Link:
    """The host's side of a booted chip's link: frames in the order sent."""

    def __init__(self, fd):
        self.fd, self.buf, self.queue = fd, b"", []

    def until(self, want, count=1, timeout=20.0):
        """The frames (words) up to and including the count-th whose id is
        want; fewer when the time runs out."""
        out, seen, end = [], 0, time.monotonic() + timeout
        while seen < count:
            if not self.queue:
                if time.monotonic() > end:
                    break
                r, _, _ = select.select([self.fd], [], [], 0.05)
                if r:
                    self.buf += os.read(self.fd, 4096)
                    while self.buf and not self.buf.startswith(b"\xfc\xd2"):
                        self.buf = self.buf[1:]
                    got, self.buf = parse(self.buf)
                    self.queue += [w for (w, _, _) in got]
                continue
            w = self.queue.pop(0)
            out.append(w)
            seen += w[0] == want
        return out


def first_epoch(obs):
    """GPS week and time of week (ms) of the observation file's first epoch."""
    with open(obs) as f:
        header = True
        for line in f:
            if header:
                header = "END OF HEADER" not in line
                continue
            y, mo, d, h, mi = (int(x) for x in line[:15].split())
            sec = float(line[15:26])
            t = datetime.datetime(2000 + y if y < 80 else 1900 + y, mo, d, h, mi)
            days = (t.date() - datetime.date(1980, 1, 6)).days
            return days // 7, ((days % 7) * 86400 + h * 3600 + mi * 60) * 1000 + round(sec * 1000)
    return None


def clock_reads(frames):
    """(status, chip epoch ms, week, time of week ms) of each 0x070B; 32-bit
    fields low half first on the line."""
    return [(w[3], w[4] | w[5] << 16, w[30], w[26] | w[27] << 16) for w in frames if w[0] == 0x070B]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--chipsim", required=True)
    ap.add_argument("--obs", required=True)
    ap.add_argument("--nav", required=True)
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="chipsim_")
    gpio = os.path.join(root, "gpio-reset")

    # 1 and 2: reset through the GPIO line, then command mode.
    sim = Sim(args.chipsim, root, ["-r", gpio])
    check(wait_for(lambda: "reset line (active low)" in sim.text()), "reset line announced")
    g = os.open(gpio, os.O_WRONLY | os.O_NOCTTY)
    os.write(g, b"0")
    time.sleep(0.2)
    os.write(g, b"1")
    os.close(g)
    check(wait_for(lambda: sim.events("gpio", "reset") == ["gpio 0", "gpio 1", "reset"]),
          "a low then high reset line restarts the chip: %r" % sim.text())
    os.write(sim.fd, b"UV\n")
    check(read_some(sim.fd, 20) == b"0 0a050600 00202050\r", "version line")
    # Not booted: a frame is not a command the chip answers with a frame.
    os.write(sim.fd, frame([0x0105, 0, 1, 0], 0x80))
    check(not read_some(sim.fd, 1, 0.5).startswith(b"\xfc"), "no chip link before the boot")
    sim.stop()

    # 3: a booted chip on the chip link.
    sim = Sim(args.chipsim, root, ["-b"])
    os.write(sim.fd, frame([0x0105, 0, 1, 1], 0x80, 0x12345678))   # an answer: not answered
    os.write(sim.fd, frame([0x0105, 0, 1, 0], 1, 0x12345679))
    frames, rest = parse(read_some(sim.fd, 104))
    # Hardware data: 16.368 MHz clock and sample clock as 32-bit fields, low
    # half first on the line; 2000 ppb, RF type 1, 12 channels, 16368 counts.
    clock = [16368000 & 0xFFFF, 16368000 >> 16]
    hw = [0x020B, 0, 23, 15, 1, 0] + clock + [2000, 0] + clock + [0, 1, 0, 0, 0, 0, 0, 0, 12, 16368, 0, 0, 0, 0]
    check([(w, s, t) for (w, s, t) in frames] ==
          [([0x0105, 0, 1, 1], 0x0080, 0x1234), (hw, 0x0001, 0x1234), ([0x0809, 0, 1, 0], 0x0002, 0x1234)],
          "answer, hardware data and start notice: %r" % frames)
    check(rest == b"", "nothing else sent")
    check(wait_for(lambda: sim.events("rx", "tx") ==
                   ["rx 0x0105 1", "rx 0x0105 0", "tx 0x0105 1", "tx 0x020b 15", "tx 0x0809 0"]),
          "events printed: %r" % sim.text())
    sim.stop()

    # 4: a booted chip replaying the data live (four times as fast).
    week, tow0 = first_epoch(args.obs)
    sim = Sim(args.chipsim, root, ["-b", "-o", args.obs, "-n", args.nav, "-x", "4"])
    link = Link(sim.fd)
    os.write(sim.fd, frame([0x0105, 0, 1, 0], 0x80))
    got = link.until(0x0809)
    # Not asked for its stored data yet: the hardware data again before
    # every epoch, no clock read.
    got += link.until(0x0201, 3)
    ids = [w[0] for w in got]
    check(0x070B not in ids, "no clock read before the host asks: %r" % ids)
    tracks = [i for i, x in enumerate(ids) if x == 0x0201]
    check(len(tracks) == 3 and all(ids[i - 1] == 0x020B for i in tracks),
          "hardware data before every epoch until then: %r" % ids)
    reads = []
    for what in ("a request of its stored data", "another one"):
        os.write(sim.fd, frame([0x0705, 0, 3, 10, 0, 0], 1))
        got = link.until(0x070B)
        ids = [w[0] for w in got]
        check(0x0701 in ids and ids.index(0x0701) < ids.index(0x070B) if 0x070B in ids else False,
              "%s answered with 0x0701, then the clock read: %r" % (what, ids))
        reads += clock_reads(got)
        # Once asked, epochs come without the hardware data (the first one
        # may have been on its way).
        ids = [w[0] for w in link.until(0x0201, 3)]
        check(ids.count(0x020B) <= 1 and 0x020B not in ids[ids.index(0x0201) + 1:],
              "no hardware data after %s: %r" % (what, ids))
    check(len(reads) == 2, "one clock read per request: %r" % reads)
    for status, epoch, wk, tow in reads:
        check(status == 2 and wk == week and tow - tow0 == epoch - 1000000,
              "clock read at chip epoch %d: status %d, week %d (want %d), time of week %d ms (want %d)" % (
                  epoch, status, wk, week, tow, tow0 + epoch - 1000000))
    sim.stop()

    if not FAILURES:
        import shutil
        shutil.rmtree(root, ignore_errors=True)
    return verdict()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The daemon on real receiver data.

The chip stand-in (chipsim) turns a RINEX 2 observation file and its
navigation file into the chip's messages. In playback mode (default) it
writes them as a ".qbp" log, boots as the chip on a pseudo-terminal, and
gvrsvcd replays the log faster than real time; with --live the stand-in
sends them itself on the chip link, paced by the wall clock (--speed). A
client reads the daemon's NMEA pseudo-terminal (with --gpsd: gpsd on that
terminal and gpspipe as the client). The fixes (GGA) are compared with the
position in the observation file's header, beside the same figures of
rnx2rtkp when that program is installed.

Every run states how many messages the daemon's bus dropped, how many its
engine's senders did not send (their ring of buffers all unread, or a
message longer than the ring's buffers) and how many
NMEA sentences the engine sent (its trace) and the client received; it
fails (one line saying why, status 1) when the bus dropped any message, when
a ring did not send one, when
the client's sentences are not the engine's, in order and byte for byte,
line ends included (the line names the first that differs), or when the
engine has a fix at
fewer than 95 % of the real epochs that rnx2rtkp solved (of all real epochs
when rnx2rtkp is not installed; a live run ended by --epochs needs that many
instead). Observation and navigation files that do
not cover the same time, and an --nmea-out file whose folder does not exist,
are refused before the run. Ctrl-C ends the run with one line and status
130, the stand-in, the daemon and the client ended.

--set KEY=VALUE puts a setting into the daemon's Kavex.ini (in place of the
run's own line of that key); with a non-default NmeaOutputRate the client's
sentences are compared with those the engine's rate filter lets out.

--repeat plays the log a second time and compares the $GP sentences byte
for byte; --repeat-daemon runs the second playback with another build of
the daemon (one with a slowed helper thread), --repeat-busy pins the second
daemon to one CPU beside a busy loop on the same CPU (ended with the run).

Usage: replay_run.py --daemon PATH --chipsim PATH [--live] [--speed X]
       [--window S] [--epochs N] [--nmea-out FILE] [--gpsd] [--check]
       [--repeat [--repeat-daemon PATH] [--repeat-busy]] [--withhold S] [--set KEY=VALUE]...
       [--keep DIR] OBS NAV
Exit status 0; 1 when a check fails; 2 for bad input or a run that broke;
130 when interrupted.
"""
import argparse
import datetime
import math
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "py"))
from vr_script import end_run, read_quiet, stop, wait_for, wait_running  # noqa: E402,F401 (also for the scripts)

A_WGS = 6378137.0
F_WGS = 1 / 298.257223563
E2 = F_WGS * (2 - F_WGS)


def ecef(lat, lon, h):
    la, lo = math.radians(lat), math.radians(lon)
    n = A_WGS / math.sqrt(1 - E2 * math.sin(la) ** 2)
    return ((n + h) * math.cos(la) * math.cos(lo), (n + h) * math.cos(la) * math.sin(lo),
            (n * (1 - E2) + h) * math.sin(la))


def enu(xyz, ref):
    p = math.hypot(ref[0], ref[1])
    lat = math.atan2(ref[2], p * (1 - E2))
    for _ in range(10):
        n = A_WGS / math.sqrt(1 - E2 * math.sin(lat) ** 2)
        h = p / math.cos(lat) - n
        lat = math.atan2(ref[2], p * (1 - E2 * n / (n + h)))
    lon = math.atan2(ref[1], ref[0])
    d = [xyz[i] - ref[i] for i in range(3)]
    sl, cl, so, co = math.sin(lat), math.cos(lat), math.sin(lon), math.cos(lon)
    e = -so * d[0] + co * d[1]
    nn = -sl * co * d[0] - sl * so * d[1] + cl * d[2]
    u = cl * co * d[0] + cl * so * d[1] + sl * d[2]
    return e, nn, u


def header_xyz(obs):
    with open(obs, errors="replace") as f:
        for line in f:
            if "APPROX POSITION XYZ" in line[60:]:
                return [float(line[14 * k:14 * k + 14]) for k in range(3)]
            if "END OF HEADER" in line[60:]:
                break
    return None


GPS_EPOCH = datetime.datetime(1980, 1, 6)


def gps_seconds(y, mo, d, h, mi, sec):
    """Seconds since the GPS epoch of a RINEX 2 date (two-digit year)."""
    t = datetime.datetime(y + (2000 if y < 80 else 1900), mo, d, h, mi)
    return (t - GPS_EPOCH).total_seconds() + sec


def epoch_tags(obs):
    """(year, month, day, hour, minute, second) of every observation epoch
    of a RINEX 2 file (receiver time tags, two-digit year)."""
    out, in_header = [], True
    with open(obs, errors="replace") as f:
        for line in f:
            if in_header:
                in_header = "END OF HEADER" not in line[60:]
                continue
            m = re.match(r"^ (\d\d) ([ \d]\d) ([ \d]\d) ([ \d]\d) ([ \d]\d) ([ \d]\d\.\d+)  [01]", line)
            if m:
                out.append(tuple(int(m.group(k)) for k in range(1, 6)) + (float(m.group(6)),))
    return out


def obs_times(obs):
    """GPS seconds of the observation epochs."""
    return [gps_seconds(*tag) for tag in epoch_tags(obs)]


def real_epochs(obs):
    """GPS seconds of day of the observation epochs."""
    return [h * 3600 + mi * 60 + sec for _, _, _, h, mi, sec in epoch_tags(obs)]


def nav_times(nav):
    """GPS seconds of the clock reference time of every ephemeris in a RINEX 2
    navigation file (records of eight lines)."""
    with open(nav, errors="replace") as f:
        lines = f.read().splitlines()
    body = next((i + 1 for i, l in enumerate(lines) if "END OF HEADER" in l[60:]), len(lines))
    out = []
    for i in range(body, len(lines), 8):
        p = lines[i][:22].split()
        try:
            if len(p) == 7:
                out.append(gps_seconds(*(int(x) for x in p[1:6]), float(p[6])))
        except ValueError:
            continue
    return out


def day(t):
    return (GPS_EPOCH + datetime.timedelta(seconds=t)).strftime("%Y-%m-%d %H:%M")


def coverage(obs, nav, names=None):
    """None when some ephemeris lies within 2 h (its validity) of the
    observations, else the one line saying that the files do not cover the
    same time (naming them as names, default their paths). Files without
    epochs or ephemerides are left to the stand-in."""
    o, n = obs_times(obs), nav_times(nav)
    if not o or not n:
        return None
    if any(min(o) - 7200 <= t <= max(o) + 7200 for t in n):
        return None
    names = names or (obs, nav)
    return "%s (%s to %s GPS) and %s (ephemerides %s to %s GPS) do not cover the same time" % (
        names[0], day(min(o)), day(max(o)), names[1], day(min(n)), day(max(n)))


def bus_drops(trace):
    """(messages the bus dropped, exact): the engine's count at its end; from
    its drop reports (at least that many) when it did not get that far."""
    m = re.findall(r"ksfsys_kavexThreadRoutine: (\d+) bus messages dropped", trace)
    if m:
        return int(m[-1]), True
    reports = [int(x) for x in re.findall(r"queue pool exhausted, .* dropped \((\d+) dropped", trace)]
    return max(reports, default=0), False


def ring_drops(trace):
    """(messages the engine's rings did not send, exact): the engine's count
    at its end; from the rings' reports (at least that many) when it did not
    get that far."""
    m = re.findall(r"ksfsys_kavexThreadRoutine: (\d+) messages not sent", trace)
    if m:
        return int(m[-1]), True
    reports = re.findall(r"WARNING: QBP ring: .*\(\d+ dropped, (\d+) since last report\)", trace)
    return sum(int(x) for x in reports), False


def unconverted(trace):
    """(records the playback did not replay, damaged or with a message it
    could not convert, exact): the engine's count at its end; from the
    playback's first report (at least one) when it did not get that far."""
    m = re.findall(r"ksfsys_kavexThreadRoutine: (\d+) playback records not replayed", trace)
    if m:
        return int(m[-1]), True
    return (1 if re.search(r"PGML_playback: .*; not replayed \(such records are counted\)", trace) else 0), False


def passed_over(trace):
    """(bytes between records that held no record, records repeated and
    replayed once) of the playback's end line; neither loses a record, so
    neither fails a run. (0, 0) without that line."""
    m = re.findall(r"ksfsys_kavexThreadRoutine: (\d+) bytes between playback records skipped \(no record\); "
                   r"(\d+) repeated playback records replayed once", trace)
    return (int(m[-1][0]), int(m[-1][1])) if m else (0, 0)


def sentences(text):
    """The sentences of the text whose checksum is right."""
    out = []
    for part in text.split("$")[1:]:
        m = re.match(r"([^*\r\n]*)\*([0-9A-F]{2})\r?\n", part)
        if not m:
            continue
        cs = 0
        for ch in m.group(1):
            cs ^= ord(ch)
        if cs == int(m.group(2), 16):
            out.append("$" + m.group(0).rstrip())
    return out


LEAP_SWITCH = []


def measured_fix(f):
    """Whether the fields of a GGA sentence show a fix from satellites: a
    quality other than 0 (no fix) and 6 (dead-reckoned, no satellite used),
    with a satellite used, a position and a height."""
    return (len(f) >= 12 and f[0] == "$GPGGA" and f[6] not in ("", "0", "6") and
            f[7].isdigit() and int(f[7]) > 0 and f[2] and f[9])


def fixed_ggas(text):
    """The fields of every GGA sentence with a fix (time, position, height)."""
    for line in sentences(text):
        f = line.split("*")[0].split(",")
        if measured_fix(f) and len(f[1]) >= 6:
            yield f


def gga_fixes(text, leap=13):
    """(GPS second of day, lat, lon, h ellipsoidal) of every GGA with a fix.
    Until the UTC page arrives the engine's UTC uses its default offset; the
    arrival shows as a step of the time other than 1 s. Fixes come once a
    second, so the GPS times before the step are counted back from it."""
    raw = []
    for f in fixed_ggas(text):
        t = f[1]
        sod = int(t[0:2]) * 3600 + int(t[2:4]) * 60 + float(t[4:])
        lat = (int(f[2][:2]) + float(f[2][2:]) / 60) * (1 if f[3] == "N" else -1)
        lon = (int(f[4][:3]) + float(f[4][3:]) / 60) * (1 if f[5] == "E" else -1)
        h = float(f[9]) + (float(f[11]) if f[11] else 0.0)
        raw.append([sod, lat, lon, h])
    del LEAP_SWITCH[:]
    step = next((i for i in range(1, len(raw))
                 if not 0.5 <= (raw[i][0] - raw[i - 1][0]) % 86400 <= 1.5), None)
    out = []
    for i, (sod, lat, lon, h) in enumerate(raw):
        if step is not None and i < step:
            g = (raw[step][0] + leap - (step - i)) % 86400
        else:
            g = (sod + leap) % 86400
        out.append((g, lat, lon, h))
    if step is not None:
        LEAP_SWITCH.append(out[step][0])
        LEAP_SWITCH.append((raw[step - 1][0] - out[step - 1][0] + 43200) % 86400 - 43200)
    return out


def gga_times(text):
    """The UTC time fields of the GGA sentences gga_fixes takes, in order."""
    return [f[1] for f in fixed_ggas(text)]


def qual_sigmas(text):
    """UTC time field -> (north, east, altitude) standard deviation of the
    QUAL accuracy reports; None where a field is empty."""
    out = {}
    for line in sentences(text):
        if not line.startswith("$PQLM,QUAL,"):
            continue
        f = line.split("*")[0].split(",")
        if len(f) < 10:
            continue
        out[f[2]] = tuple(float(f[k]) if f[k] else None for k in (3, 4, 8))
    return out


def sigma_cover(text, ref, epochs):
    """Fractions of the real epochs (every fix from the first on) whose
    north, east and up errors lie within the reported standard deviations;
    a missing deviation counts as not within."""
    fixes = gga_fixes(text)
    times = gga_times(text)
    sig = qual_sigmas(text)
    n, inside = 0, [0, 0, 0]
    for (sod, lat, lon, h), t in zip(fixes, times):
        near = min(epochs, key=lambda e: abs(((sod - e + 43200) % 86400) - 43200)) if epochs else None
        if near is None or abs(((sod - near + 43200) % 86400) - 43200) > 0.5:
            continue
        e, nn, u = enu(ecef(lat, lon, h), ref)
        s = sig.get(t, (None, None, None))
        n += 1
        for k, err in enumerate((nn, e, u)):
            inside[k] += 1 if s[k] is not None and abs(err) <= s[k] else 0
    return [x / n for x in inside] if n else None


def against(points, other, epochs, after, ref):
    """Largest horizontal and vertical differences (m) between two solution
    lists at the real epochs from `after` s past the first one on, the epoch
    of the largest vertical difference, and the largest vertical difference
    at the epochs where the first list is no nearer the reference position
    `ref` vertically than the second."""
    def by_epoch(pts):
        out = {}
        for sod, lat, lon, h in pts:
            near = min(epochs, key=lambda e: abs(((sod - e + 43200) % 86400) - 43200))
            if abs(((sod - near + 43200) % 86400) - 43200) <= 0.5:
                out[near] = ecef(lat, lon, h)
        return out
    a, b = by_epoch(points), by_epoch(other)
    worst_h = worst_v = worst_own = 0.0
    at = None
    for t in sorted(set(a) & set(b)):
        if (t - min(epochs)) % 86400 < after:
            continue
        e, n, u = enu(a[t], b[t])
        worst_h = max(worst_h, math.hypot(e, n))
        if abs(u) >= worst_v:
            worst_v, at = abs(u), t
        if abs(enu(a[t], ref)[2]) >= abs(enu(b[t], ref)[2]):
            worst_own = max(worst_own, abs(u))
    return worst_h, worst_v, at, worst_own


def gga_by_time(text):
    """UTC time field -> (lat, lon, h) of the GGA sentences with a fix."""
    out = {}
    for line in sentences(text):
        f = line.split("*")[0].split(",")
        if measured_fix(f):
            out[f[1]] = ((int(f[2][:2]) + float(f[2][2:]) / 60) * (1 if f[3] == "N" else -1),
                         (int(f[4][:3]) + float(f[4][3:]) / 60) * (1 if f[5] == "E" else -1),
                         float(f[9]) + (float(f[11]) if f[11] else 0.0))
    return out


def stats(points, ref, epochs):
    """Errors at the real epochs, every fix from the first on; "first": the
    horizontal and vertical error of the first fix, at a real epoch or not."""
    errs = []
    for sod, lat, lon, h in points:
        # the GPS time of a fix is the epoch tag minus the receiver clock
        # bias (a few ms): take the real epoch within 0.5 s
        near = min(epochs, key=lambda e: abs(((sod - e + 43200) % 86400) - 43200)) if epochs else None
        if near is None or abs(((sod - near + 43200) % 86400) - 43200) > 0.5:
            continue
        e, n, u = enu(ecef(lat, lon, h), ref)
        errs.append((near, math.hypot(e, n), u))
    if not errs:
        return None
    hr = math.sqrt(sum(x[1] ** 2 for x in errs) / len(errs))
    vr = math.sqrt(sum(x[2] ** 2 for x in errs) / len(errs))
    worst = max(errs, key=lambda x: max(x[1] / 5.0, abs(x[2]) / 10.0))
    e, n, u = enu(ecef(*points[0][1:]), ref)
    return {"n": len(errs), "h": hr, "v": vr, "worst": worst,
            "hmax": max(x[1] for x in errs), "vmax": max(abs(x[2]) for x in errs),
            "first": (points[0][0], math.hypot(e, n), u)}


def rnx2rtkp(obs, nav, work, epochs):
    exe = shutil.which("rnx2rtkp")
    if not exe:
        return None
    opts = os.path.join(work, "single.conf")
    with open(opts, "w") as f:
        f.write("pos1-posmode=single\npos1-elmask=10\npos1-ionoopt=brdc\npos1-tropopt=saas\n"
                "pos1-navsys=1\nout-solformat=llh\nout-height=ellipsoidal\nout-timesys=gpst\n"
                "out-timeform=hms\n")
    out = os.path.join(work, "rnx2rtkp.pos")
    r = subprocess.run([exe, "-k", opts, "-o", out, obs, nav], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    if r.returncode != 0 or not os.path.exists(out):
        return None
    pts = []
    with open(out) as f:
        for line in f:
            if line.startswith("%") or not line.strip():
                continue
            p = line.split()
            hh, mm, ss = p[1].split(":")
            pts.append(((int(hh) * 3600 + int(mm) * 60 + float(ss)) % 86400, float(p[2]), float(p[3]),
                        float(p[4])))
    return pts


class Client(threading.Thread):
    """Reads the NMEA pseudo-terminal (or gpspipe) into memory."""

    def __init__(self, path, gpsd, work):
        super().__init__(daemon=True)
        self.path, self.gpsd, self.work = path, gpsd, work
        self.data = bytearray()
        self.stop = False
        self.procs = []

    def run(self):
        if self.gpsd:
            sock = os.path.join(self.work, "gpsd.sock")
            port = str(20000 + os.getpid() % 20000)
            g = subprocess.Popen(["gpsd", "-N", "-n", "-b", "-S", port, "-F", sock, self.path],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.procs.append(g)
            time.sleep(1.0)
            p = subprocess.Popen(["gpspipe", "-r", "localhost:" + port], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
            self.procs.append(p)
            fd = p.stdout.fileno()
        else:
            # cat keeps up with a playback's burst better than a Python loop
            fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY)
            tty.setraw(fd)
            p = subprocess.Popen(["cat"], stdin=fd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            os.close(fd)
            self.procs.append(p)
            fd = p.stdout.fileno()
        while not self.stop:
            r, _, _ = select.select([fd], [], [], 0.2)
            if r:
                try:
                    b = os.read(fd, 65536)
                except OSError:
                    break
                if not b:
                    break
                self.data += b

    def finish(self):
        self.stop = True
        self.join(2)
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()


def clock_offsets(folder):
    """(time of week ms, clock offset Hz) of every last-good-fix image 0x0701
    the engine wrote to the chip, from the protocol logs in folder: words
    high byte first, 32-bit values low half first; kept when the validity
    word has the clock-offset bit."""
    out = []
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        if not name.endswith(".qbp"):
            continue
        with open(os.path.join(folder, name), "rb") as f:
            b = f.read()
        i = 0
        while i + 8 <= len(b):
            if b[i] != 0xFC or b[i + 1] != 0xD2:
                i += 1
                continue
            n = (b[i + 2] << 8) | b[i + 3]
            w = [(b[i + 8 + 2 * k] << 8) | b[i + 9 + 2 * k] for k in range(min(n, (len(b) - i - 8) // 2))]
            i += 12 + 2 * n
            if len(w) == 40 and w[0] == 0x0701 and w[13] & 0x0004:
                off = w[14] | (w[15] << 16)
                out.append((w[4] | (w[5] << 16), off - (1 << 32) if off & 0x80000000 else off))
    return out


def rmc_speeds(text):
    """Speed over ground (m/s) of every RMC sentence with valid data."""
    out = []
    for line in sentences(text):
        f = line.split("*")[0].split(",")
        if f[0] == "$GPRMC" and len(f) > 7 and f[2] == "A" and f[7]:
            out.append(float(f[7]) * 1852.0 / 3600.0)
    return out


def traced_nmea(trace):
    """The NMEA text the engine sent, from its trace lines."""
    out = []
    for line in trace.splitlines():
        i = line.find(":NMEAOUT: $")
        if i >= 0:
            out.append(line[i + 10:].replace("\\0D\\0A", "\r\n"))
    return "".join(out)


def read(path):
    """The file as text, byte for byte; empty when it cannot be read (yet)."""
    return read_quiet(path, "rb").decode("latin-1")


def bytes_read(pid):
    """Bytes the process has read so far (its rchar), or None."""
    m = re.search(r"^rchar: (\d+)", read("/proc/%d/io" % pid), re.M)
    return int(m.group(1)) if m else None


class Download:
    """The firmware download as the stand-in sees it: once the daemon found
    the chip, from the stand-in's last "cmd UV" (the command before the
    image) to its "image N ok", the bytes it read from the chip line since
    then against the image's size."""

    def __init__(self, sim, events, image):
        self.sim, self.events, self.size = sim, events, os.path.getsize(image)
        self.start = None   # (index of that "cmd UV", the stand-in's bytes read when it was seen)

    def state(self):
        """The progress text of the download, or None outside it."""
        ev = [line[9:] for line in read(self.events).splitlines() if line.startswith("chipsim: ")]
        uv = [i for i, e in enumerate(ev) if e == "cmd UV"]
        if len(uv) < 2:
            return None
        took = next((e.split() for e in ev[uv[-1]:] if e.startswith("image ")), None)
        if took and len(took) == 3:
            return "firmware: the stand-in took the image (%s bytes, %s)" % (took[1], took[2])
        now = bytes_read(self.sim)
        if now is None:
            return None
        if self.start is None or self.start[0] != uv[-1]:
            self.start = (uv[-1], now)
        return "firmware download: %d of %d bytes at the stand-in" % (min(now - self.start[1], self.size),
                                                                     self.size)


def image(path):
    """A small synthetic firmware image for a CV2710."""
    import struct
    block = bytes([0xBA, 0xAB, 0xAD, 0xDE, 0xEF, 0xBE, 0xAB, 0x0C]) + struct.pack("<I", 0xC2710E55)
    data = b"demo" + block + b"code"
    body = b"qLIM" + b"D" + struct.pack(">II", 0x1000, len(data)) + data + b"E" + struct.pack(">II", 0, 0)
    a = b = 0
    for x in body:
        a = (a + x) & 0xFFFF
        b = (b + a) & 0xFFFF
    ck = ((((b >> 8) + (b & 0xFF)) & 0xFF) << 8 | ((a & 0xFF) + (a >> 8))) & 0xFFFF
    with open(path, "wb") as f:
        f.write(b"ud" + body + struct.pack(">H", ck))


def write_log(chipsim, obs, nav, qbp, *more):
    """The stand-in writes the data as a ".qbp" log (more: its other
    options); its report. RuntimeError when it fails."""
    r = subprocess.run([chipsim, "-o", obs, "-n", nav, "-q", qbp] + list(more),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        raise RuntimeError("chipsim: " + r.stderr.strip())
    return r.stdout


def make_run(work, tag):
    """A run's folder under work (with var/run, var/log and log), its chip
    line and its NMEA terminal."""
    run = os.path.join(work, tag)
    for d in ("var/run", "var/log", "log"):
        os.makedirs(os.path.join(run, d), exist_ok=True)
    return run, os.path.join(run, "chip0"), os.path.join(run, "gps0")


def live_sim(args, run, chip):
    """The chip stand-in (a CV2710) playing OBS and NAV on the chip line chip
    in real time, eight times as fast, its output added to run/chipsim.out;
    returned once the line is there (else stopped, RuntimeError)."""
    sim = subprocess.Popen([args.chipsim, "-k", "2710", "-l", chip, "-o", args.obs, "-n", args.nav, "-x", "8"],
                           stdout=open(os.path.join(run, "chipsim.out"), "a"), stderr=subprocess.STDOUT)
    if not wait_for(lambda: os.path.lexists(chip), 20):
        stop(sim, 10)
        raise RuntimeError("the chip stand-in made no chip line")
    return sim


SETTINGS = []   # (key, value) of --set, for every run


def ini_lines(text, settings):
    """The lines of an ini text with each (key, value) of settings in place
    of the line of its key, or added at the end."""
    lines, done = text.splitlines(), set()
    for i, line in enumerate(lines):
        key = line.split("=", 1)[0].strip()
        for k, v in settings:
            if "=" in line and key == k:
                lines[i] = "%s = %s" % (k, v)
                done.add(k)
    lines += ["%s = %s" % (k, v) for k, v in settings if k not in done]
    return "\n".join(lines) + "\n"


def write_ini(work, run, extra):
    """The run's Kavex.ini: the chip on run/chip0 booted from work/Kavex.img,
    NMEA on run/gps0 (with the accuracy report QUAL), log, trace and
    protocol logs in run, host clock untouched; extra lines at the end; the
    --set settings in place of their keys' lines."""
    with open(os.path.join(run, "Kavex.ini"), "w") as f:
        f.write(ini_lines("[Kavex]\nAutoStartService = 1\nAutoStart = 1\nChipID = 2710\n"
                "ReceiverComPortName = %s\nReceiverComPortBootSpeed = 460800\nReceiverComPortDtr = 0\n"
                "GmlImagePath = %s\nKavexFlashPath = %s\nNmeaComPort1Name =\n"
                "NmeaVirtualComPort1Name = %s\nDebugLogPath = %s\nDebugLogTraceLevel = 0xF0000003\n"
                "DebugLogTraceFile = %s\n"
                "LogFolder = %s\nSetSystemTime = 0\nGetSystemTime = 0\nGpsProcAutoSleepTimer = 0\n"
                "NmeaOutputMask = 0x21D\n%s"
                % (os.path.join(run, "chip0"), os.path.join(work, "Kavex.img"), os.path.join(run, "Kavex.fsh"),
                   os.path.join(run, "gps0"), os.path.join(run, "Kavex.log"), os.path.join(run, "trace.txt"),
                   os.path.join(run, "log"), extra), SETTINGS))


def busy_cpu():
    """The CPU a pinned run uses: the first this process may run on."""
    return min(os.sched_getaffinity(0))


def one_run(args, work, qbp, tag, playback=False, until=None, daemon_exe=None, busy=False):
    """Boots the stand-in and the daemon, collects the NMEA text. Live, the
    run ends once args.epochs real epochs have a fix in the engine's NMEA
    trace (at the latest after args.window s); a playback given until (a GGA
    time field) ends once the engine sent the fix of that time. busy: the
    daemon runs pinned to one CPU beside a busy loop pinned there too, which
    ends with the run (and after args.timeout s at the latest). Returns the
    client's bytes, the engine's NMEA text and (bus_drops(), ring_drops(),
    unconverted()) of the run; the
    client is ended once it has as many lines as the engine sent sentences
    (or 10 s after the daemon ended, when it lost some)."""
    run, chip, gps = make_run(work, tag)
    klog = os.path.join(run, "Kavex.log")
    sim_cmd = [args.chipsim, "-k", "2710", "-l", chip]
    live = args.live and not playback
    if live:
        sim_cmd += ["-o", args.obs, "-n", args.nav, "-x", str(args.speed)]
    sim_out = open(os.path.join(run, "chipsim.out"), "w")
    sim = subprocess.Popen(sim_cmd, stdout=sim_out, stderr=subprocess.STDOUT)
    daemon = client = spin = None
    pin = None
    try:
        if busy:
            cpu = busy_cpu()
            pin = lambda: os.sched_setaffinity(0, {cpu})  # noqa: E731
            # Ends by itself after the longest a run may take, and is ended
            # (killed) with the run.
            spin = subprocess.Popen([sys.executable, "-c", "import time\nend = time.monotonic() + %d\n"
                                     "while time.monotonic() < end:\n    pass\n" % (int(args.timeout) + 60)],
                                    preexec_fn=pin)
            print("%s: the daemon pinned to CPU %d beside a busy loop on it" % (tag, cpu))
        if not wait_for(lambda: os.path.islink(chip), 10):
            raise RuntimeError("the chip stand-in did not start")
        write_ini(work, run, "LogQbp = 1\n" + ("" if live else "PgmlPlaybackFile = %s\n" % qbp))
        env = dict(os.environ, VORN_ROOT=run)
        cmd = [daemon_exe or args.daemon, "-n", "-c", os.path.join(run, "Kavex.ini")]
        if args.callgrind:
            cmd = ["valgrind", "--tool=callgrind", "--instr-atstart=no",
                   "--callgrind-out-file=" + args.callgrind] + cmd
        daemon = subprocess.Popen(cmd, cwd=run, env=env,
                                  stdin=subprocess.DEVNULL, stdout=open(os.path.join(run, "daemon.out"), "w"),
                                  stderr=subprocess.STDOUT, preexec_fn=pin)
        if not wait_for(lambda: os.path.exists(gps), 20):
            raise RuntimeError("the daemon made no NMEA pseudo-terminal")
        client = Client(gps, args.gpsd, run)
        client.start()
        t0 = time.monotonic()
        last = 0.0
        download = Download(sim.pid, os.path.join(run, "chipsim.out"), os.path.join(work, "Kavex.img"))

        def progress(final=False):
            text = client.data.decode("latin-1")
            fixes = gga_fixes(text)
            said = re.findall(r": (?:INFO|WARNING): (.*)", read(klog)) if not text else None
            if said:
                # Until the first sentence: where the chip boot stands.
                body = "daemon: %s" % said[-1][:56]
                if said[-1].startswith("CV271x found"):
                    body = download.state() or body
            else:
                body = "%d NMEA sentences, %d fixes" % (len(sentences(text)), len(fixes))
                if fixes:
                    s = fixes[-1][0]
                    body += ", last fix at %02d:%02d:%02.0f GPS" % (s // 3600, s % 3600 // 60, s % 60)
            line = "%s: %5.0f s, %s" % (tag, time.monotonic() - t0, body)
            sys.stdout.write("\r" + line.ljust(78) + ("\n" if final else ""))
            sys.stdout.flush()

        trace = os.path.join(run, "trace.txt")
        if live:
            # Counted by what the engine did, not by wall time: a loaded
            # machine boots the chip and keeps pace more slowly.
            end = t0 + args.window
            enough = False
            while time.monotonic() < end and daemon.poll() is None and not enough:
                time.sleep(1.0)
                if args.epochs:
                    st = stats(gga_fixes(traced_nmea(read(trace))), args.ref, args.real)
                    enough = st is not None and st["n"] >= args.epochs
                if args.progress:
                    progress()
            if args.epochs:
                print("%s: %s after %.0f s" % (
                    tag, "%d real epochs with a fix" % args.epochs if enough else "window ended",
                    time.monotonic() - t0))
        else:
            done = "INFO: Kavex GPS started"
            counting = False
            mark = "NMEAOUT: $GPGGA,%s," % until if until else None
            while daemon.poll() is None and done not in read(klog):
                time.sleep(0.5)
                if mark and mark in read(trace):
                    break
                if args.callgrind and not counting and "INFO: Kavex GPS starting up" in read(klog):
                    # the boot is over: count from here to the end of the playback
                    subprocess.run(["callgrind_control", "-i", "on", str(daemon.pid)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    counting = True
                if args.progress and time.monotonic() - last > 1:
                    last = time.monotonic()
                    progress()
                if time.monotonic() - t0 > args.timeout:
                    raise RuntimeError("the playback did not end within %d s" % args.timeout)
            time.sleep(1.0)
            if args.callgrind:
                subprocess.run(["callgrind_control", "-i", "off", str(daemon.pid)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if args.progress:
            progress(True)
        hwm = re.search(r"VmHWM:\s*(\d+) kB", read("/proc/%d/status" % daemon.pid))
        if hwm and not args.callgrind:
            print("gvrsvcd peak resident memory: %s kB" % hwm.group(1))
        stop(daemon, 60)
        text = read(os.path.join(run, "trace.txt"))
        nmea = traced_nmea(text)
        lines = nmea.count("\n")
        # the pseudo-terminal's reader ends with the daemon; gpspipe does not
        wait_for(lambda: not client.is_alive() or client.data.count(b"\n") >= lines, 10)
        client.finish()
        skipped, repeated = passed_over(text)
        if skipped:
            print("playback: %d bytes between records skipped (no record) in the %s run" % (skipped, tag))
        if repeated:
            print("playback: %d repeated records replayed once in the %s run" % (repeated, tag))
        return bytes(client.data), nmea.encode("latin-1"), (bus_drops(text), ring_drops(text), unconverted(text))
    finally:
        if spin:
            spin.kill()
            spin.wait()
        if client:
            client.finish()
        if daemon and daemon.poll() is None:
            daemon.kill()
            daemon.wait()
        stop(sim, 10)


def nmea_lines(text):
    """The sentences of an NMEA text as they came, each from its "$" to the
    end of its line, line end included (a sentence cut off at the end of
    the text has none)."""
    return re.findall(r"\$[^\n]*\n?", text)


def clip(text, start, width=44):
    """text in quotes from start, at most width characters of it."""
    body = text[start:start + width].encode("unicode_escape").decode("ascii")
    return '"%s%s%s"' % ("..." if start else "", body, "..." if start + width < len(text) else "")


def output_rates(settings):
    """The GGA, GSA, GSV and RMC intervals of an NmeaOutputRate setting as
    the daemon takes it: four unsigned numbers separated by commas (an empty
    second or third is 0), then the end or white space; each fits 32 bits.
    Otherwise, or without the setting, all 1."""
    text = dict(settings).get("NmeaOutputRate")
    m = re.match(r"(\d+),(\d*),(\d*),(\d+)(?:\s|$)", text) if text else None
    rates = tuple(int(x or 0) for x in m.groups()) if m else (1, 1, 1, 1)
    return rates if max(rates) <= 0xFFFFFFFF else (1, 1, 1, 1)


def rate_filtered(lines, rates):
    """The engine's traced sentence lines that its rate filter lets out to the
    port: the fix count goes up with each fix message, whose first rated
    sentence is its GGA (the output mask holds GGA), and runs modulo 65535;
    GGA, GSA, GSV and RMC go out at the counts that are multiples of their
    interval (never with 0); other sentences always."""
    if tuple(rates) == (1, 1, 1, 1):
        return lines
    out, count = [], 0
    kinds = dict(zip(("$GPGGA", "$GPGSA", "$GPGSV", "$GPRMC"), rates))
    for line in lines:
        kind = line[:6]
        if kind == "$GPGGA":
            count = (count + 1) % 65535
        n = kinds.get(kind)
        if n is None or (n != 0 and count % n == 0):
            out.append(line)
    return out


def nmea_compare(sent, got, cut=False, rates=(1, 1, 1, 1)):
    """(sentences the engine sent, sentences the client received, the first
    difference or None) of the engine's NMEA text and the client's, compared
    in order as whole lines, byte for byte. The engine's text (its trace) is
    taken as its rate filter lets it out with the intervals rates
    (output_rates). cut: the run was ended while
    sentences flowed (a live run, a playback ended at a given fix), so what
    the engine traced last may not have reached the port yet; both are
    taken up to the client's last whole GGA."""
    a, b = rate_filtered(nmea_lines(sent), rates), nmea_lines(got)
    if cut:
        last = next((x for x in reversed(b) if x.startswith("$GPGGA,") and x.endswith("\n")), None)
        if last is not None and last in a:
            a = a[:len(a) - a[::-1].index(last)]
            b = b[:len(b) - b[::-1].index(last)]
    n = min(len(a), len(b))
    k = next((i for i in range(n) if a[i] != b[i]), n)
    if k == len(a) == len(b):
        return len(a), len(b), None
    x, y = (a[k] if k < len(a) else ""), (b[k] if k < len(b) else "")
    # both shown from a little before the first character that differs
    j = next((i for i in range(min(len(x), len(y))) if x[i] != y[i]), min(len(x), len(y)))
    start = max(0, min(j - 12, max(len(x), len(y)) - 44)) if x and y else 0
    diff = "sentence %d: the engine's %s, the client's %s" % (
        k + 1, clip(x, start) if k < len(a) else "none", clip(y, start) if k < len(b) else "none")
    return len(a), len(b), diff


def verdict(runs, mine, solved, have_rnx2rtkp, real, live_epochs=0, clients=(), rings=(), unread=()):
    """The one line saying why a run failed, or None, in this order: the bus
    dropped a message; a ring did not send one (rings: (what, ring_drops())
    of each run); the playback left a record out, damaged or with a message
    it could not convert (unread: (what, unconverted()) of each run); the
    engine had a fix at fewer than 95 % of the real epochs rnx2rtkp solved
    (of all real epochs without rnx2rtkp; a live run ended by a count of
    epochs, live_epochs, needs that many); a client
    (clients: (what, sentences the engine sent, sentences the client
    received, their first difference or None) of each run) received other
    sentences than the engine sent: one lost, doubled, changed or added."""
    dropped = sum(n for _, (n, _) in runs)
    if dropped:
        return "the bus dropped %d messages (no free queue slot): these are not the log's fixes" % dropped
    unsent = sum(n for _, (n, _) in rings)
    if unsent:
        return "the engine's rings did not send %d messages (every buffer still unread, or too long)" % unsent
    left = sum(n for _, (n, _) in unread)
    if left:
        return "the playback did not replay %d records (damaged, or their message could not be converted)" % left
    if live_epochs:
        if mine < live_epochs:
            return "fixes at %d real epochs when the run ended (%d wanted)" % (mine, live_epochs)
    else:
        ref, of = (solved, "that rnx2rtkp solved") if have_rnx2rtkp else (real, "(rnx2rtkp not installed)")
        if ref == 0:
            return "no real epoch to compare with: rnx2rtkp solved none"
        need = -(-95 * ref // 100)
        if mine < need:
            return "fixes at %d of the %d real epochs %s: fewer than 95 %% (%d)" % (mine, ref, of, need)
    for what, sent, got, diff in clients:
        if diff:
            return "the client's NMEA sentences differ from the engine's%s (%d sent, %d received), the first at %s" % (
                what, sent, got, diff)
    return None


def script_args(ap, name, programs=("daemon", "chipsim")):
    """Adds the options every replay test takes (the programs, --keep, the
    two RINEX files) to ap, parses them and makes the programs' paths
    absolute; None, after one line, when a file is missing."""
    for p in programs:
        ap.add_argument("--" + p, required=True)
    ap.add_argument("--keep")
    ap.add_argument("obs")
    ap.add_argument("nav")
    args = ap.parse_args()
    for p in programs:
        setattr(args, p, os.path.abspath(getattr(args, p)))
    for p in (args.obs, args.nav):
        if not os.path.isfile(p):
            print("%s: %s: no such file" % (name, p), file=sys.stderr)
            return None
    return args


def keep_and_clean(work, keep):
    """Copies a run's folder to keep (when given, sockets left out), then
    removes it."""
    if keep:
        shutil.copytree(work, keep, symlinks=True, dirs_exist_ok=True, ignore=shutil.ignore_patterns("*.sock"))
    shutil.rmtree(work, ignore_errors=True)


def print_checks(checks):
    """Prints each (good, what) check as ok or FAILED; True when all are good."""
    ok = True
    for good, what in checks:
        print("%s: %s" % ("ok" if good else "FAILED", what))
        ok = ok and bool(good)
    return ok


def finish(ok, why):
    """The exit status; a failed verdict's line comes last, on stderr."""
    if why:
        sys.stdout.flush()
        print("run: " + why, file=sys.stderr)
    return 0 if ok else 1


def nmea_out_problem(path):
    """None when path can be written as the --nmea-out file, else why not."""
    folder = os.path.dirname(os.path.abspath(path)) or "/"
    if os.path.isdir(path):
        return "--nmea-out %s: is a folder" % path
    if not os.path.isdir(folder):
        return "--nmea-out %s: no such folder %s" % (path, folder)
    if not os.access(folder, os.W_OK | os.X_OK) or (os.path.exists(path) and not os.access(path, os.W_OK)):
        return "--nmea-out %s: cannot be written" % path
    return None


def interrupted(signum, frame):
    """Ctrl-C: the run's clean-up goes on without being interrupted again."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    raise KeyboardInterrupt


def main():
    signal.signal(signal.SIGINT, interrupted)
    try:
        return run_main()
    except KeyboardInterrupt:
        sys.stdout.write("\n")
        sys.stdout.flush()
        print("run: interrupted", file=sys.stderr)
        return 130


def run_main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--daemon", required=True)
    ap.add_argument("--chipsim", required=True)
    ap.add_argument("--live", action="store_true")
    ap.add_argument("--speed", type=float, default=1.0)
    ap.add_argument("--window", type=float, default=3700.0, help="live: seconds to run (at most)")
    ap.add_argument("--epochs", type=int, default=0,
                    help="live: end once this many real epochs have a fix")
    ap.add_argument("--timeout", type=float, default=600.0)
    ap.add_argument("--nmea-out")
    ap.add_argument("--gpsd", action="store_true")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--repeat", action="store_true", help="play the log twice; NMEA must be identical")
    ap.add_argument("--repeat-daemon", help="the daemon of the second playback (default: --daemon)")
    ap.add_argument("--repeat-busy", action="store_true",
                    help="the second playback pinned to one CPU beside a busy loop")
    ap.add_argument("--progress", action="store_true")
    ap.add_argument("--keep")
    ap.add_argument("--compare", action="store_true", help="live: play the same stream back and compare")
    ap.add_argument("--callgrind", help="run the daemon under callgrind, counting the playback into this file")
    ap.add_argument("--withhold", type=float,
                    help="the stand-in withholds the subframes of the first S s (negative: all of them)")
    ap.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                    help="a setting of the daemon's Kavex.ini in place of the run's own (repeatable)")
    ap.add_argument("obs")
    ap.add_argument("nav")
    args = ap.parse_args()
    for item in args.set:
        key, eq, value = item.partition("=")
        if not eq or not key.strip():
            print("run: --set %s: not KEY=VALUE" % item, file=sys.stderr)
            return 2
        SETTINGS.append((key.strip(), value.strip()))
    args.daemon = os.path.abspath(args.daemon)
    args.chipsim = os.path.abspath(args.chipsim)
    if args.repeat_daemon:
        args.repeat_daemon = os.path.abspath(args.repeat_daemon)
    for p in (args.obs, args.nav):
        if not os.path.isfile(p):
            print("run: %s: no such file" % p, file=sys.stderr)
            return 2
    why = nmea_out_problem(args.nmea_out) if args.nmea_out else None
    if why:
        print("run: " + why, file=sys.stderr)
        return 2
    given = (args.obs, args.nav)
    args.obs, args.nav = os.path.abspath(args.obs), os.path.abspath(args.nav)
    if args.callgrind:
        args.callgrind = os.path.abspath(args.callgrind)
    ref = header_xyz(args.obs)
    args.ref, args.real = ref, real_epochs(args.obs)
    work = tempfile.mkdtemp(prefix="rp", dir="/tmp")   # the chip line's name: 31 characters at most
    try:
        qbp = os.path.join(work, "replay.qbp")
        withhold = ["-w", str(args.withhold)] if args.withhold is not None else []
        r = subprocess.run([args.chipsim, "-o", args.obs, "-n", args.nav, "-q", qbp] + withhold,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            print("run: " + (r.stderr.strip().splitlines() or ["chipsim failed"])[-1].replace("chipsim: ", ""),
                  file=sys.stderr)
            return 2
        if ref is None or ref == [0.0, 0.0, 0.0]:
            print("run: %s: no APPROX POSITION XYZ in the header" % args.obs, file=sys.stderr)
            return 2
        why = coverage(args.obs, args.nav, given)
        if why:
            print("run: " + why, file=sys.stderr)
            return 2
        print(r.stdout.strip().replace("chipsim: ", "stand-in: "))
        image(os.path.join(work, "Kavex.img"))
        wall0, mono0 = time.time(), time.monotonic()
        got, nmea, (drops, unsent, left) = one_run(args, work, qbp, "live" if args.live else "playback")
        runs = [("", drops)]
        rings = [("", unsent)]
        unread = [("", left)]
        clients = [("", got, nmea, args.live)]
        ok = True
        if args.repeat and not args.live:
            got2, again, (drops2, unsent2, left2) = one_run(args, work, qbp, "replay", daemon_exe=args.repeat_daemon,
                                                     busy=args.repeat_busy)
            runs.append((" (second playback)", drops2))
            rings.append((" (second playback)", unsent2))
            unread.append((" (second playback)", left2))
            clients.append((" (second playback)", got2, again, False))
            # The fix and satellite sentences; the version reports answer the
            # storage's version section and the replayed one, in either order.
            x = [v for v in sentences(nmea.decode("latin-1")) if v.startswith("$GP")]
            y = [v for v in sentences(again.decode("latin-1")) if v.startswith("$GP")]
            same = x == y
            how = [os.path.basename(args.repeat_daemon)] if args.repeat_daemon else []
            how += ["pinned beside a busy loop"] if args.repeat_busy else []
            print("two playbacks of one log%s: %d $GP sentences %s" % (
                " (the second: %s)" % ", ".join(how) if how else "", len(x), "identical" if same else "DIFFERENT"))
            if not same:
                k = next((i for i in range(min(len(x), len(y))) if x[i] != y[i]), min(len(x), len(y)))
                diff = sum(1 for i in range(min(len(x), len(y))) if x[i] != y[i])
                print("  %d sentences differ, the first:\n  %s\n  %s" % (
                    diff, x[k] if k < len(x) else "-", y[k] if k < len(y) else "-"))
            ok = ok and same
        if args.live and args.compare:
            # the same stream in playback: the same positions at the same epochs
            a = gga_by_time(nmea.decode("latin-1"))
            # (the playback need not go past the live run's last fix)
            got2, played, (drops2, unsent2, left2) = one_run(args, work, qbp, "playback", playback=True,
                                                      until=list(a)[-1] if a else None)
            runs.append((" (playback)", drops2))
            rings.append((" (playback)", unsent2))
            unread.append((" (playback)", left2))
            clients.append((" (playback)", got2, played, True))
            b = gga_by_time(played.decode("latin-1"))
            common = sorted(set(a) & set(b))
            diff = max((math.dist(ecef(*a[t]), ecef(*b[t])) for t in common), default=float("inf"))
            good = len(common) >= 60 and diff <= 0.01
            print("%s: live and playback: %d common fixes, largest difference %.3f m (at most 0.01 m)" % (
                "ok" if good else "FAILED", len(common), diff))
            ok = ok and good
        # the host clock stays untouched: wall and monotonic time advance alike
        skew = (time.time() - wall0) - (time.monotonic() - mono0)
        if args.check:
            good = abs(skew) < 1.0
            print("%s: the host clock moved with the run (difference %.3f s)" % ("ok" if good else "FAILED", skew))
            ok = ok and good
        if args.nmea_out:
            try:
                with open(args.nmea_out, "wb") as f:
                    f.write(got)
            except OSError as e:
                print("run: --nmea-out %s: %s" % (args.nmea_out, e.strerror), file=sys.stderr)
                return 2
        epochs = real_epochs(args.obs)
        counts = [(what,) + nmea_compare(sent.decode("latin-1"), recv.decode("latin-1"), cut,
                                         output_rates(SETTINGS))
                  for what, recv, sent, cut in clients]
        for (what, n_sent, n_got, _), (_, _, _, cut) in zip(counts, clients):
            print("NMEA: the engine sent %d sentences, the client %s received %d%s%s" % (
                n_sent, "(gpsd, gpspipe)" if args.gpsd else "on the pseudo-terminal", n_got,
                " (up to the client's last GGA: the run was ended while sentences flowed)" if cut else "", what))
        fixes = gga_fixes(nmea.decode("latin-1"))
        mine = stats(fixes, ref, epochs)
        print("station (header): %.4f %.4f %.4f m ECEF" % tuple(ref))
        if fixes:
            s0 = fixes[0][0]
            lock = min(epochs) if epochs else s0
            print("first fix at %02d:%02d:%04.1f GPS, %.0f s after the first epoch; UTC = GPS - 13 s from %s" % (
                s0 // 3600, s0 % 3600 // 60, s0 % 60, s0 - lock,
                "%02d:%02d:%02.0f GPS on (GPS %+.0f s before)" % (
                    LEAP_SWITCH[0] // 3600, LEAP_SWITCH[0] % 3600 // 60, LEAP_SWITCH[0] % 60, LEAP_SWITCH[1])
                if LEAP_SWITCH else "the first fix"))
        for what, (n, exact) in runs:
            print("bus     : %s%d messages dropped (no free queue slot)%s" % ("" if exact else "at least ", n, what))
        for what, (n, exact) in rings:
            print("rings   : %s%d messages not sent (every buffer of their ring still held, or too long)%s" % (
                "" if exact else "at least ", n, what))
        for what, (n, exact) in unread:
            if exact or n:
                print("playback: %s%d records not replayed (damaged, or their message could not be converted)%s" % (
                    "" if exact else "at least ", n, what))
        if mine is None:
            print("gvrsvcd : no fix at a real epoch (%d GGA sentences with a fix)" % len(fixes))
        else:
            w = mine["worst"]
            print("gvrsvcd : %3d real epochs with a fix (of %d), horizontal RMS %.2f m, vertical RMS %.2f m, "
                  "worst epoch %02d:%02d:%02.0f GPS (%.2f m, %.2f m)" % (
                      mine["n"], len(epochs), mine["h"], mine["v"], w[0] // 3600, w[0] % 3600 // 60, w[0] % 60,
                      w[1], w[2]))
        other = rnx2rtkp(args.obs, args.nav, work, epochs)
        st = stats(other, ref, epochs) if other is not None else None
        if st:
            w = st["worst"]
            print("rnx2rtkp: %3d real epochs with a fix (of %d), horizontal RMS %.2f m, vertical RMS %.2f m, "
                  "worst epoch %02d:%02d:%02.0f GPS (%.2f m, %.2f m)" % (
                      st["n"], len(epochs), st["h"], st["v"], w[0] // 3600, w[0] % 3600 // 60, w[0] % 60,
                      w[1], w[2]))
        elif other is not None:
            print("rnx2rtkp: no fix at a real epoch")
        else:
            print("rnx2rtkp: not installed")
        why = verdict(runs, mine["n"] if mine else 0, st["n"] if st else 0, other is not None, len(epochs),
                      args.epochs if args.live else 0, counts, rings, unread)
        ok = ok and not why
        if mine is None:
            return finish(ok, why)
        # Clock drift from the clock offset the engine keeps in its
        # last-good-fix images (the data's receiver clock runs at about
        # +1.395 ppm, 418 m/s); speed from RMC after settling.
        offs = clock_offsets(os.path.join(work, "live" if args.live else "playback", "log"))
        drift = [abs(o) * 299792458.0 / 1575420000.0 for _, o in offs]
        speeds = rmc_speeds(nmea.decode("latin-1"))[5:]
        if drift:
            print("clock drift: %d last-good-fix images, %.1f to %.1f m/s (%d to %d Hz)" % (
                len(drift), min(drift), max(drift), min(abs(o) for _, o in offs), max(abs(o) for _, o in offs)))
        if speeds:
            print("speed (RMC) after settling: at most %.3f m/s over %d sentences" % (max(speeds), len(speeds)))
        cover = sigma_cover(nmea.decode("latin-1"), ref, epochs)
        if cover:
            print("reported accuracy (QUAL): real epochs within one standard deviation: north %.0f %%, "
                  "east %.0f %%, up %.0f %%" % tuple(100.0 * c for c in cover))
        vs = against(fixes, other, epochs, 600, ref) if other else None
        if vs and vs[2] is not None:
            w = vs[2]
            own = [enu(ecef(lat, lon, h), ref)[2] for sod, lat, lon, h in other
                   if abs(((sod - w + 43200) % 86400) - 43200) <= 0.5]
            print("gvrsvcd - rnx2rtkp after the first ten minutes: at most %.2f m horizontally, %.2f m vertically "
                  "(%02d:%02d:%02.0f GPS, where rnx2rtkp is %+.2f m from the station vertically)" % (
                      vs[0], vs[1], w // 3600, w % 3600 // 60, w % 60, own[0] if own else float("nan")))
        if args.check:
            need = 10 if args.live else len(epochs) - 10
            checks = [(mine["n"] >= need, "fixes at %d real epochs (at least %d)" % (mine["n"], need)),
                      (fixes[0][0] - min(epochs) <= 90, "first fix within 90 s of the first epoch"),
                      ]
            if not args.live:
                checks += [
                    (mine["h"] <= 0.8, "horizontal RMS %.2f m <= 0.8 m" % mine["h"]),
                    (mine["v"] <= 1.6, "vertical RMS %.2f m <= 1.6 m" % mine["v"]),
                    # A standard deviation covers about 68 % of the errors.
                    # The held position of a receiver at rest keeps one
                    # error per axis for minutes, so one axis of one hour
                    # may fall near either end; the three together may not.
                    (bool(cover) and min(cover) >= 0.5,
                     "at least 50 % of the real epochs within one reported standard deviation on every axis"),
                    (bool(cover) and sum(cover) / 3 <= 0.9,
                     "at most 90 %% of the real epochs within one reported standard deviation over the three "
                     "axes (%.0f %%)" % (100.0 * sum(cover) / 3 if cover else float("nan"))),
                    (vs is not None and vs[0] <= 1.5,
                     "after the first ten minutes every real epoch within 1.5 m horizontally of rnx2rtkp's "
                     "solution for it"),
                    (vs is not None and vs[3] <= 3.0,
                     "after the first ten minutes every real epoch within 3 m vertically of rnx2rtkp's "
                     "solution for it where rnx2rtkp is nearer the station (at most %.2f m)" % (
                         vs[3] if vs else float("nan")))]
            checks += [
                (bool(drift) and all(abs(d - 418.0) <= 5.0 for d in drift),
                 "clock drift 418 m/s within 5 m/s in every last-good-fix image"),
                (bool(speeds) and max(speeds) <= 0.2, "speed at most 0.2 m/s after settling"),
                (mine["hmax"] <= 3.0, "every epoch within 3 m horizontally (worst %.2f m)" % mine["hmax"]),
                (mine["vmax"] <= 6.0, "every epoch within 6 m vertically (worst %.2f m)" % mine["vmax"]),
                (mine["first"][1] <= 3.0 and abs(mine["first"][2]) <= 6.0,
                 "the first fix within 3 m horizontally and 6 m vertically (%.2f m, %.2f m)" % mine["first"][1:]),
            ]
            ok = print_checks(checks) and ok
        return finish(ok, why)
    except RuntimeError as e:
        print("\nrun: %s" % e, file=sys.stderr)
        return 2
    finally:
        keep_and_clean(work, args.keep)


if __name__ == "__main__":
    sys.exit(main())

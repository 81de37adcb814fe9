#!/usr/bin/env python3
"""vornspecd end to end in a network namespace of its own.

Interfaces "wifi1" and "lumatra1" (dummy, or a veth pair), fake iwpriv and regdomain first on
PATH, the test build's driver and polling-device stand-ins. Injects spectral
samples for the configured scan list, then checks the "data" document with
jq and against a computation of its own from the injected samples, the
bytes a TCP client on 127.0.0.1:50841 receives, a sample from a port id
other than the driver's being ignored, the backup written at SIGTERM and
restored by the next run, and "qlr_data" with the station's summary; the
sweep tick while samples stream without a pause; start-up and SIGTERM with
FIFOs and a hard link planted at the names of the files; runs with standard
streams closed.

Usage: scand_netns_test.py <vornspecd_stand>
"""
import errno
import json
import math
import os
import random
import signal
import socket
import stat
import struct
import subprocess
import sys
import threading
import time

DRIVER_PORT = 4242      # netlink port id the stand-in takes for the driver
OTHER_PORT = 4243
NL_PROTO = 2
STATION = bytes([0x02, 0xAA, 0x00, 0x00, 0x00, 0x10])
DEADLINE = 60           # generous bound on every wait; nothing is timed


STARTED = []


def fail(msg):
    print("FAIL:", msg)
    for p in STARTED:
        if p.poll() is None:
            p.kill()
            p.wait()
    sys.exit(1)


def wait_for(pred, what):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    fail("gave up waiting for " + what)


def sh(*args):
    subprocess.run(args, check=True)


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


# ---- an independent model of the sample processing, from the standard
# meaning of the values: 312.5 kHz tones, 4-tone short-term bins, power
# index p for 2p - 125 dBm.
def db(v):
    return 0 if v == 0 else int(math.floor(20 * math.log10(v) + 0.5))


def trunc_div2(x):
    return int(x / 2)


def clamp(v):
    return 0 if v < 0 else 63 if v > 63 else v


def grid_5ghz_ht20(channels):
    """ST bins (first tone, channel) and per channel its first bin and tones."""
    tones = {}
    for i, f in enumerate(channels):
        c = (f * 10000 - 48000000) // 3125
        for t in range(c - 16, c + 17):
            tones.setdefault(t, i)
    runs = []
    for i, f in enumerate(channels):
        ts = sorted(t for t, ch in tones.items() if ch == i)
        runs.append((ts[0], len(ts)))
    bins = []
    t = min(tones)
    while t <= max(tones):
        if t in tones and all(t + k in tones for k in range(4)):
            bins.append((t, tones[t]))
            t += 4
        else:
            t += 1
    first_bin = [next(j for j, b in enumerate(bins) if b[1] == i) for i in range(len(channels))]
    end_bin = [max(j for j, b in enumerate(bins) if b[1] == i) + 1 for i in range(len(channels))]
    return bins, first_bin, end_bin, [r[1] for r in runs]


class Model:
    def __init__(self, channels, offset=5):
        self.bins, self.first_bin, self.end_bin, self.tones = grid_5ghz_ht20(channels)
        n = len(self.bins)
        self.channels = channels
        self.offset = offset
        self.total = [0] * n
        self.hist = [[0] * 64 for _ in range(n)]
        self.latest = [0] * n
        self.instant = [[0] * n for _ in range(8)]
        self.frame = [0] * len(channels)

    def labels(self):
        return [(t + 2) * 3125 + 48000000 for t, _ in self.bins]

    def sample(self, mhz, ref_base, ref_adjust, mags):
        ch = self.channels.index(mhz)
        self.frame[ch] = (self.frame[ch] + 1) % 2
        s = sum(1 if b == 0 else b * b for b in mags[:56])
        e = 0
        for lim, val in ((10**9, 90), (10**8, 80), (10**7, 70), (10**6, 60), (10**5, 50),
                         (10**4, 40), (1000, 30), (100, 20), (10, 10)):
            if s >= lim:
                e = val
                break
        r = ref_base + ref_adjust - e + self.offset
        t = (56 - self.tones[ch]) // 2
        end = t + self.tones[ch]
        j = self.first_bin[ch]
        # a sample raises its own channel's bins only
        while t < end and j < self.end_bin[ch]:
            quad = mags[t:t + 4]
            for k in range(4):
                self.instant[4 * self.frame[ch] + k][j] = clamp(trunc_div2(r + db(quad[k]) + 125))
            p = clamp(trunc_div2(r + db(sum(quad) // 4) + 125))
            self.latest[j] = p
            self.total[j] += 1
            self.hist[j][p] += 1
            if self.total[j] > 1024:
                self.hist[j] = [h >> 1 for h in self.hist[j]]
                self.total[j] = sum(self.hist[j])
            t += 4
            j += 1


def sample_msg(mhz, ref_base, ref_adjust, mags):
    payload = bytearray(196)
    payload[0:4] = b"\xde\xad\xbe\xef"
    struct.pack_into(">H", payload, 8, mhz)
    struct.pack_into(">b", payload, 28, ref_adjust)
    struct.pack_into(">H", payload, 79, len(mags))
    payload[81:81 + len(mags)] = bytes(mags)
    struct.pack_into(">h", payload, 189, ref_base)
    return struct.pack("=IHHII", 16 + len(payload), 0, 0, 1, 0) + bytes(payload)


def nl_socket(port):
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NL_PROTO)
    s.bind((port, 0))
    return s


def read_docs(sock, buf):
    """Complete documents received so far (raw bytes each)."""
    docs = []
    try:
        while True:
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            buf.extend(chunk)
    except BlockingIOError:
        pass
    dec = json.JSONDecoder()
    while True:
        text = buf.decode("latin-1")
        if not text.startswith("{"):
            break
        try:
            _, end = dec.raw_decode(text)
        except ValueError:
            break
        if end < len(text) and text[end] == "\n":
            end += 1
        elif end == len(text):
            break
        docs.append(bytes(buf[:end]))
        del buf[:end]
    return docs


def daemon_env(root):
    env = dict(os.environ)
    env["PATH"] = os.path.join(root, "bin") + ":" + env["PATH"]
    env["SCANDRV_SAMPLE_PORT"] = str(DRIVER_PORT)
    env["SCANDRV_NL_PROTO"] = str(NL_PROTO)
    return env


def start_daemon(exe, root, log, args=("-a", "-b", "5170", "-B", "5250")):
    out = open(log, "w")
    p = subprocess.Popen([exe] + list(args), env=daemon_env(root), stdout=out,
                         stderr=subprocess.STDOUT, cwd=root)
    STARTED.append(p)
    return p, out


def connect():
    def attempt():
        try:
            return socket.create_connection(("127.0.0.1", 50841))
        except OSError:
            return None
    return wait_for(attempt, "the push feed")


def inner(exe):
    root = os.environ.get("VORN_ROOT", os.getcwd())
    sh("ip", "link", "set", "lo", "up")
    # dummy links where the kernel has them, else a veth pair
    if subprocess.run(["ip", "link", "add", "wifi1", "type", "dummy"], stderr=subprocess.DEVNULL).returncode == 0:
        sh("ip", "link", "add", "lumatra1", "type", "dummy")
    else:
        sh("ip", "link", "add", "wifi1", "type", "veth", "peer", "name", "lumatra1")
    for name in ("wifi1", "lumatra1"):
        sh("ip", "link", "set", name, "up")
    for d in ("bin", "tmp", "etc", "dev"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    bindir = os.path.join(root, "bin")
    write(os.path.join(bindir, "iwpriv"),
          '#!/bin/sh\n[ "$1" = lumatra1 ] && [ "$2" = get_mode ] && echo "$1  get_mode:11NAHT20"\n', 0o755)
    # channel, centre MHz, -, letter, width, power, flags, rest (5745 is outside the band)
    write(os.path.join(bindir, "regdomain"),
          "#!/bin/sh\necho \"$*\" >> \"$VORN_ROOT/regdomain.args\"\n"
          "printf '36 5180 0 N 20 23.0 1 x\\n40 5200 0 N 20 23.0 1 x\\n149 5745 0 N 20 30.0 1 x\\n'\n",
          0o755)
    write(os.path.join(root, "tmp", "running.cfg"),
          "radio.1.countrycode=840\nradio.1.chanbw=20\nradio.1.regdomain_flags=$(touch INJECTED)\n")
    write(os.path.join(root, "etc", "board.info"), "radio.1.devdomain=3\n")
    summary = bytearray(332)
    summary[0] = 1
    struct.pack_into(">I", summary, 1, 51675000)
    struct.pack_into(">HH", summary, 6, 120, 340)
    for k in range(161):
        summary[10 + k] = (k * 7) % 250 if k < 17 else 0xFF
        summary[171 + k] = (k * 3) % 250 if k < 17 else 0xFF
    with open(os.path.join(root, "scandrv_summary.bin"), "wb") as f:
        f.write(STATION + bytes(summary))

    channels = [5180, 5200]
    model = Model(channels)
    log1 = os.path.join(root, "run1.log")
    daemon, out = start_daemon(exe, root, log1)
    client = connect()
    client.setblocking(False)
    drvlog = os.path.join(root, "scandrv.log")
    cfg = wait_for(lambda: os.path.exists(drvlog) and
                   [l for l in open(drvlog).read().splitlines() if l.startswith("config ")], "configuration")
    if "list=5180,5200" not in cfg[0] or "pid=%d" % daemon.pid not in cfg[0] or "fft=7" not in cfg[0]:
        fail("driver configuration: %s (daemon %d)" % (cfg[0], daemon.pid))

    drv = nl_socket(DRIVER_PORT)
    other = nl_socket(OTHER_PORT)
    rnd = random.Random(7)
    # A sample from another local process must change nothing.
    other.sendto(sample_msg(5180, -60, 0, [200] * 56), (daemon.pid, 0))
    for i in range(24):
        mhz = channels[i % 2]
        mags = [rnd.randrange(0, 256) if rnd.random() < 0.8 else rnd.randrange(0, 8) for _ in range(56)]
        ref_base, ref_adjust = rnd.randrange(-110, -60), rnd.randrange(-5, 6)
        drv.sendto(sample_msg(mhz, ref_base, ref_adjust, mags), (daemon.pid, 0))
        model.sample(mhz, ref_base, ref_adjust, mags)
    # one for a frequency outside the scan list
    drv.sendto(sample_msg(5190, -90, 0, [50] * 56), (daemon.pid, 0))
    drv.close()
    other.close()

    datapath = os.path.join(root, "tmp", "lumatra", "data")

    def document_with_samples():
        try:
            d = json.load(open(datapath))
        except (OSError, ValueError):
            return None
        return d if sum(d["totalSamples"]) == sum(model.total) else None
    doc = wait_for(document_with_samples, "a document with the samples")
    if subprocess.run(["jq", "-e", ".", datapath], stdout=subprocess.DEVNULL).returncode != 0:
        fail("jq refuses the document")
    expect = {
        "stFreqGridLabels": model.labels(),
        "totalSamples": model.total,
        "latestPower": model.latest,
        "pwrHistogram": [[model.hist[j][p] for j in range(len(model.bins))] for p in range(64)],
        "instantPower": model.instant,
        "instantPowerNumFrames": 8,
        "stPowrMin": -125, "stPowrNum": 64, "stPowrDel": 2,
    }
    for k, v in expect.items():
        if doc[k] != v:
            fail("%s: document %s, computed %s" % (k, doc[k], v))

    # The client gets exactly the bytes of the file.
    buf = bytearray()
    file_bytes = open(datapath, "rb").read()
    wait_for(lambda: any(d == file_bytes for d in read_docs(client, buf)), "the pushed document")

    # With eight clients a ninth is taken and closed at once, once.
    extra = [connect() for _ in range(8)]
    extra[-1].settimeout(DEADLINE)
    if extra[-1].recv(100) != b"":
        fail("the ninth client was kept")
    time.sleep(0.5)  # lets a busy loop show in the log, were there one
    if open(log1).read().count("too many clients") != 1:
        fail("too many clients reported %d times" % open(log1).read().count("too many clients"))
    for e in extra:
        e.close()

    # Station summary through the device into qlr_data.
    qlr = os.path.join(root, "tmp", "qlr_data")

    def qlr_with_station():
        try:
            text = open(qlr).read()
            q = json.loads(text)
        except (OSError, ValueError):
            return None
        return (text, q) if "02aa00000010" in text else None
    text, q = wait_for(qlr_with_station, "qlr_data with the station")
    if subprocess.run(["jq", "-e", ".", qlr], stdout=subprocess.DEVNULL).returncode != 0:
        fail("jq refuses qlr_data")
    sta = [e for e in q["sta_spect_data"] if e["mac_addr"] == "02aa00000010"]
    if len(sta) != 1 or sta[0]["rx_usage"] != 120 or sta[0]["tx_usage"] != 340 or \
            sta[0]["anze_per_mhz"] != [(k * 7) % 250 for k in range(len(doc["ltFreqGridLabels"]))]:
        fail("station summary in qlr_data: " + text)
    if os.path.exists(os.path.join(root, "INJECTED")):
        fail("a configuration value ran as a command")

    # Keep-alive while online: traced by the loop, the daemon goes on.
    daemon.send_signal(signal.SIGUSR1)
    wait_for(lambda: "USR1 signal received [offline: 0]" in open(log1).read(), "the keep-alive trace")

    # SIGTERM: backup written, daemon ends with 0.
    daemon.send_signal(signal.SIGTERM)
    if daemon.wait(DEADLINE) != 0:
        fail("daemon status after SIGTERM")
    out.close()
    if "cleanup" not in open(log1).read():
        fail("no clean-up trace")
    backup = open(os.path.join(root, "tmp", "lumatra", "backup"), "rb").read()
    n = len(model.bins)
    head = struct.unpack(">ii%dH" % n, backup[:8 + 2 * n])
    if head[0] != 5170 or head[1] != 5250 or list(head[2:]) != model.total:
        fail("backup fields: %s" % (head,))

    # Restart: the backup is restored into the statistics.
    os.unlink(datapath)
    log2 = os.path.join(root, "run2.log")
    daemon2, out2 = start_daemon(exe, root, log2)
    try:
        wait_for(lambda: "Found backup file" in open(log2).read(), "the restore trace")
        doc2 = wait_for(lambda: os.path.exists(datapath) and json.load(open(datapath)), "the restored document")
        if "OK" not in open(log2).read():
            fail("restore did not complete: " + open(log2).read())
        if doc2["pwrHistogram"] != expect["pwrHistogram"] or doc2["totalSamples"] != model.total:
            fail("restored statistics differ: %s" % doc2["totalSamples"])
        sweep_ticks_under_a_stream(daemon2, drvlog)
    finally:
        daemon2.send_signal(signal.SIGTERM)
        daemon2.wait(DEADLINE)
        out2.close()
    planted_files(exe, root)
    port_taken(exe, root)
    closed_streams(exe, root)
    empty_grids(exe, root)
    loud_channel(exe, root, True)
    loud_channel(exe, root, False)
    print("PASS")


def write_radio(root, mode, lines):
    bindir = os.path.join(root, "bin")
    write(os.path.join(bindir, "iwpriv"),
          '#!/bin/sh\n[ "$1" = lumatra1 ] && [ "$2" = get_mode ] && echo "$1  get_mode:%s"\n' % mode, 0o755)
    write(os.path.join(bindir, "regdomain"),
          "#!/bin/sh\nprintf '%s'\n" % "".join("%d %d 0 N 20 23.0 1 x\\n" % (k, f) for k, f in lines),
          0o755)


def empty_grids(exe, root):
    """A grid that comes out empty, and a low bound above the high one: one
    line on standard error naming the cause, status 1; the bounds are refused
    before the driver is asked anything."""
    write_radio(root, "11NAHT20", [(36, 5180), (40, 5200), (149, 5745)])
    drvlog = os.path.join(root, "scandrv.log")
    cases = [
        (["-a", "-b", "5101", "-B", "5101"], "Scan grid empty", True),
        (["-g"], "Scan grid empty", True),  # 2.4 GHz against a 5 GHz domain
        (["-a", "-b", "5250", "-B", "5170"], "-b 5250 above -B 5170", False),
        (["-g", "-b", "2480", "-B", "2410"], "-b 2480 above -B 2410", False),
    ]
    for args, named, driver in cases:
        before = open(drvlog).read() if os.path.exists(drvlog) else ""
        p = subprocess.Popen([exe] + args, env=daemon_env(root), stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, cwd=root)
        STARTED.append(p)
        _, err = p.communicate(timeout=DEADLINE)
        lines = err.decode().splitlines()
        if p.returncode != 1 or len(lines) != 1 or named not in lines[0]:
            fail("%s: status %s, stderr %r" % (" ".join(args), p.returncode, lines))
        after = open(drvlog).read() if os.path.exists(drvlog) else ""
        if not driver and after != before:
            fail("%s: the driver was called: %r" % (" ".join(args), after[len(before):]))


def trace_points(log):
    """The 20 MHz channels' first and last LT point from the start-up trace."""
    points, bw = {}, None
    for line in open(log).read().splitlines():
        if line.startswith("BW : "):
            bw = int(line.split()[2])
        elif bw == 20 and "MIN LT=" in line:
            f = line.split(":")[0].strip()
            lo = int(line.split("MIN LT=")[1].split()[0])
            hi = int(line.split("MAX LT=")[1].split()[0])
            points[int(f)] = (lo, hi)
    return points


def loud_channel(exe, root, band_5ghz):
    """One loud channel among quiet ones: its points carry its frequency in
    the LT labels of the document and of qlr_data, and its rating, the mean
    of the local LT values on the points the daemon maps it to, comes from
    those points alone."""
    if band_5ghz:
        chans = [(36, 5180), (40, 5200), (44, 5220), (48, 5240), (149, 5745)]
        mode, args, loud = "11NAHT20", ["-a"], 5180
    else:
        chans = [(k, 2407 + 5 * k) for k in range(1, 12)]
        mode, args, loud = "11NGHT20", ["-g"], 2442
    write_radio(root, mode, chans)
    tmp = os.path.join(root, "tmp")
    for p in (os.path.join(tmp, "lumatra", "backup"), os.path.join(tmp, "lumatra", "data"),
              os.path.join(tmp, "qlr_data"), os.path.join(tmp, "qlr_stas")):
        if os.path.lexists(p):
            os.unlink(p)
    log = os.path.join(root, "loud%d.log" % loud)
    daemon, out = start_daemon(exe, root, log, args)
    try:
        scan = wait_for(lambda: [l for l in open(log).read().splitlines() if l.startswith("Scan list")],
                        "the scan list")[0]
        scanned = [int(f) for f in scan.split(":")[1].split()]
        wait_for(lambda: "Starting Loop" in open(log).read(), "the loop")
        drv = nl_socket(DRIVER_PORT)
        qlr = os.path.join(tmp, "qlr_data")

        def local_values():
            for mhz in scanned:
                if mhz == loud:
                    drv.sendto(sample_msg(mhz, -40, 0, [200] * 56), (daemon.pid, 0))
                else:
                    drv.sendto(sample_msg(mhz, -100, 0, [5] * 56), (daemon.pid, 0))
            time.sleep(0.01)
            try:
                q = json.load(open(qlr))
            except (OSError, ValueError):
                return None
            v = q["local_spect_data"].get("anze_per_mhz")
            return (q, v) if v and any(x != 255 for x in v) else None
        q, values = wait_for(local_values, "local LT values in qlr_data")
        drv.close()
        doc = json.load(open(os.path.join(tmp, "lumatra", "data")))
    finally:
        daemon.send_signal(signal.SIGTERM)
        daemon.wait(DEADLINE)
        out.close()
    labels = doc["ltFreqGridLabels"]
    if labels != q["freq_info"]["center_freq"] or labels != doc["mtFreqGridLabels"]:
        fail("LT labels differ between the documents")
    quiet = min(values)
    loud_points = [k for k, v in enumerate(values) if v > quiet]
    points = trace_points(log)
    lo, hi = points[loud]
    ratings = {f: sum(values[lo_:hi_ + 1]) / (hi_ - lo_ + 1) for f, (lo_, hi_) in points.items()
               if lo_ <= hi_ < len(values)}
    print("%d MHz: loud points %s labelled %s; rating on points %d..%d (%s) = %.1f; quiet %d" %
          (loud, loud_points, [labels[k] / 10000 for k in loud_points], lo, hi,
           [labels[k] / 10000 for k in range(lo, hi + 1)], ratings[loud], quiet))
    print("  ratings: " + ", ".join("%d: %.1f" % (f, r) for f, r in sorted(ratings.items())))
    if not loud_points or any(abs(labels[k] - loud * 10000) > 100000 for k in loud_points):
        fail("%d MHz: loud points %s labelled %s" % (loud, loud_points, [labels[k] for k in loud_points]))
    if any(abs(labels[k] - loud * 10000) > 100000 for k in range(lo, hi + 1)):
        fail("%d MHz rated on points %d..%d labelled %s" % (loud, lo, hi, labels[lo:hi + 1]))
    if not set(loud_points) <= set(range(lo, hi + 1)):
        fail("%d MHz rated on %d..%d, loud points %s" % (loud, lo, hi, loud_points))
    # None rates above the loud channel (2.4 GHz channels overlap it); those
    # whose 20 MHz hold none of the loud points rate quiet.
    for f, r in ratings.items():
        far = all(abs(labels[k] - f * 10000) > 100000 for k in loud_points)
        if r > ratings[loud] or (far and r != quiet) or (f != loud and far is False and r == quiet):
            fail("%d MHz rated %.1f, %d MHz %.1f (quiet %d)" % (f, r, loud, ratings[loud], quiet))


def sweep_ticks_under_a_stream(daemon, drvlog):
    """Samples without a pause (for a frequency off the scan list, so the
    statistics stay as they are): the sweep tick, which stops the scan first,
    still comes one sweep period after the other."""
    drv = nl_socket(DRIVER_PORT)
    stop = threading.Event()

    def stream():
        while not stop.is_set():
            try:
                drv.sendto(sample_msg(5190, -90, 0, [50] * 56), (daemon.pid, 0))
            except OSError:  # the daemon has gone
                return
            time.sleep(0.005)

    def ticks():
        return open(drvlog).read().splitlines().count("stop")
    sender = threading.Thread(target=stream)
    sender.start()
    try:
        # the tick that may have been due as the stream began, and one more
        first = ticks()
        wait_for(lambda: ticks() >= first + 2, "sweep ticks while samples stream")
    finally:
        stop.set()
        sender.join()
        drv.close()


def planted_files(exe, root):
    """Start-up and SIGTERM with a FIFO at "qlr_stas", "running.cfg" and the
    backup, and "qlr_data" a hard link to "board.info": the daemon starts,
    ends on SIGTERM, replaces what it writes and writes through nothing."""
    tmp = os.path.join(root, "tmp")
    board = os.path.join(root, "etc", "board.info")
    board_text = open(board).read()
    paths = [os.path.join(tmp, n) for n in ("qlr_stas", "running.cfg", "qlr_data")]
    paths.append(os.path.join(tmp, "lumatra", "backup"))
    for p in paths:
        if os.path.lexists(p):
            os.unlink(p)
    for p in paths[:2] + paths[3:]:
        os.mkfifo(p)
    os.link(board, paths[2])
    log = os.path.join(root, "run3.log")
    daemon, out = start_daemon(exe, root, log)
    try:
        wait_for(lambda: "Starting Loop" in open(log).read(), "start-up with FIFOs in place")
        drv = nl_socket(DRIVER_PORT)
        drv.sendto(sample_msg(5180, -90, 0, [50] * 56), (daemon.pid, 0))
        drv.close()

        def qlr_data_replaced():
            st = os.lstat(paths[2])
            return stat.S_ISREG(st.st_mode) and st.st_nlink == 1
        wait_for(qlr_data_replaced, "qlr_data written after the sample")
        if subprocess.run(["jq", "-e", ".", paths[2]], stdout=subprocess.DEVNULL).returncode != 0:
            fail("jq refuses qlr_data")
        daemon.send_signal(signal.SIGTERM)
        if daemon.wait(DEADLINE) != 0:
            fail("daemon status after SIGTERM with FIFOs in place")
    finally:
        if daemon.poll() is None:
            daemon.kill()
            daemon.wait()
        out.close()
    if open(board).read() != board_text:
        fail("board.info written through the hard link at qlr_data")
    for p in (paths[0], paths[3]):
        if not stat.S_ISREG(os.lstat(p).st_mode):
            fail(p + " not replaced at SIGTERM")
    if not stat.S_ISFIFO(os.lstat(paths[1]).st_mode):
        fail("running.cfg touched")


def port_taken(exe, root):
    """The push feed's port held by another: the failed call and its reason
    in one line on standard error, the start-up's failure after it, status 1."""
    held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past an earlier run's TIME_WAIT
    held.bind(("127.0.0.1", 50841))
    held.listen(1)
    try:
        p = subprocess.Popen([exe, "-a", "-b", "5170", "-B", "5250"], env=daemon_env(root),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, cwd=root)
        STARTED.append(p)
        out, err = p.communicate(timeout=DEADLINE)
    finally:
        held.close()
    want = "bind error: %s\n" % os.strerror(errno.EADDRINUSE)
    if p.returncode != 1 or err.decode() != want or "socket init fail\n" not in out.decode():
        fail("port taken: status %s, stderr %r, stdout %r" % (p.returncode, err, out[-200:]))


def closed_streams(exe, root):
    """Started with standard input, output or error closed, or all three:
    what the daemon opens never takes a stream's number (each closed one is
    /dev/null), it runs, and a sweep's document is whole in the file and on
    the push feed; SIGTERM ends it with status 0. The same with standard
    output a pipe whose reader has gone: the log's writes fail, nothing
    ends the daemon."""
    tmp = os.path.join(root, "tmp")
    datapath = os.path.join(tmp, "lumatra", "data")
    drvlog = os.path.join(root, "scandrv.log")
    channels = [5180, 5200]
    for closed in ((0,), (1,), (2,), (0, 1, 2), "pipe"):
        what = "streams %s closed" % ",".join(map(str, closed)) if closed != "pipe" else "output a pipe unread"
        for p in (datapath, os.path.join(tmp, "lumatra", "backup")):
            if os.path.lexists(p):
                os.unlink(p)
        log = os.path.join(root, "closed%s.log" % "".join(map(str, closed)))
        out = open(log, "w")
        to = out
        if closed == "pipe":
            r, to = os.pipe()
            os.close(r)
            closed = ()
        daemon = subprocess.Popen([exe, "-a", "-b", "5170", "-B", "5250"], env=daemon_env(root),
                                  stdin=subprocess.DEVNULL, stdout=to, stderr=out, cwd=root,
                                  preexec_fn=lambda: [os.close(fd) for fd in closed])
        STARTED.append(daemon)
        if to is not out:
            os.close(to)
        try:
            client = connect()
            client.setblocking(False)
            wait_for(lambda: daemon.poll() is not None or "pid=%d " % daemon.pid in read_quiet(drvlog),
                     "%s: the scan started" % what)
            if daemon.poll() is not None:
                fail("%s: the daemon ended with status %d" % (what, daemon.returncode))
            on = {fd: os.readlink("/proc/%d/fd/%d" % (daemon.pid, fd)) for fd in closed}
            if any(v != "/dev/null" for v in on.values()):
                fail("%s: opened on a standard stream's number: %s" % (what, on))
            model = Model(channels)
            drv = nl_socket(DRIVER_PORT)
            for i in range(8):
                mhz = channels[i % 2]
                mags = [(i * 37 + k * 11) % 256 for k in range(56)]
                drv.sendto(sample_msg(mhz, -80, 1, mags), (daemon.pid, 0))
                model.sample(mhz, -80, 1, mags)
            drv.close()

            def document():
                try:
                    d = json.load(open(datapath))
                except (OSError, ValueError):
                    return None
                return d if d["totalSamples"] == model.total else None
            wait_for(document, "%s: a document with the samples" % what)
            file_bytes = open(datapath, "rb").read()
            buf = bytearray()
            wait_for(lambda: any(d == file_bytes for d in read_docs(client, buf)), "%s: the pushed document" % what)
            client.close()
            daemon.send_signal(signal.SIGTERM)
            if daemon.wait(DEADLINE) != 0:
                fail("%s: status %d after SIGTERM" % (what, daemon.returncode))
        finally:
            if daemon.poll() is None:
                daemon.kill()
                daemon.wait()
            out.close()
        if 1 not in closed and to is out and "cleanup" not in open(log).read():
            fail("%s: no clean-up trace" % what)


def read_quiet(path):
    try:
        return open(path, errors="replace").read()
    except OSError:
        return ""


def main():
    exe = os.path.abspath(sys.argv[-1])
    if os.environ.get("SCAND_NETNS") != "1":
        env = dict(os.environ, SCAND_NETNS="1")
        r = subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__), exe], env=env)
        sys.exit(r.returncode)
    inner(exe)


if __name__ == "__main__":
    main()

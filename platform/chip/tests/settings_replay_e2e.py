#!/usr/bin/env python3
"""Settings as an operator writes them, on five minutes of the station's data.

The first minutes of the observations are played back through the daemon:
- once with the run's own settings (the reference), then once each with a
  setting that is no number as written: an empty NmeaOutputMask, letters
  (AlgorithmPostFilter=abc) and trailing characters
  (AlgorithmMinSoftElevation=12abc), and a decay factor far above its
  range (DRspeedDecay=1e200). Each is refused as a value out of range is:
  the application log names the key, the text and the value used, and the
  client gets the same fixes (GGA) as with the key's default; a speed
  limit at the most negative double (DRspeedLimit=-1.797...e308) is taken
  and fixing goes on as with its default;
- with every sentence kind (NmeaOutputMask=0x1FFF) on a serial host port
  at 4800, 9600 and 19200 baud, a pseudo-terminal pair made by socat: the
  port carries GGA and RMC fixes and GSA, every line a whole sentence (its
  checksum right, the engine's sentences in order), no kind the log says
  was left out, and every other kind;
- live with the chip stand-in (--part live, the daemon built to take
  run-time changes from a named pipe, --cfgreq-daemon): values past the
  16 bits of their field (PinningDeepModeDelay=70000, TimeoutTo2DStart=65536,
  TimeoutTo2DReacq=100000, RtcUncertainty=65537), one past its range
  (TcxoPpb=99999) and a frequency plan that is none of its words
  (KavexMode=GSM-26) in the file: each gives one line naming its key at
  start, and fixes reach the client; the same values set at run time are
  refused with the same line, and the file is left as it was; a word the
  plan takes (gsm26) is stored.

Usage: settings_replay_e2e.py --daemon PATH --chipsim PATH [--cfgreq-daemon PATH] [--minutes M]
       [--part refused|speeds|live] OBS NAV
Exit status 0; 1 when a check fails; 2 for bad input or a run that broke.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import replay_run as rr  # noqa: E402
from ee_replay_e2e import cut_obs, playback  # noqa: E402

KINDS = ["GGA", "GLL", "GSA", "GSV", "RMC", "VTG", "ZDA", "DTM", "FOM", "QUAL", "CLKOFFSET", "SDB", "AGC"]

# Left out of every kind (0x1FFF) at each speed: the $PQLM reports first,
# then the standard sentences without a fix, costliest first.
LEFT_OUT = {4800: ["AGC", "QUAL", "SDB", "CLKOFFSET", "FOM", "GSV"], 9600: ["AGC"], 19200: []}


def kind(sentence):
    m = re.match(r"\$(?:GP([A-Z]{3})|PQLM,([A-Z]+))[,*]", sentence)
    return (m.group(1) or m.group(2)) if m else None


def whole_lines(data):
    """Why the text is not a sequence of whole sentences (each "$...*hh"
    with its right checksum and CR LF, after the line end the port's first
    write puts on it), or None."""
    text = data.decode("latin-1")
    if text.startswith("\r\n"):
        text = text[2:]
    if not text.endswith("\n"):
        return "the text ends inside a line: %r" % text[-60:]
    for n, line in enumerate(text.split("\n")[:-1]):
        m = re.match(r"^\$([^*\r\n$]*)\*([0-9A-F]{2})\r$", line)
        cs = 0
        for ch in (m.group(1) if m else ""):
            cs ^= ord(ch)
        if not m or cs != int(m.group(2), 16):
            return "line %d is no whole sentence: %r" % (n + 1, line[:80])
    return None


def play(args, work, qbp, tag, settings, port=None):
    """One playback with the settings (key, value); port: the serial host
    port's speed, on a socat pair. The client's bytes, the engine's NMEA
    text (its trace) and the application log."""
    rr.SETTINGS[:] = settings
    listen = None
    if port:
        def listen(run):
            host, peer = os.path.join(run, "ttyA"), os.path.join(run, "ttyB")
            pair = subprocess.Popen(["socat", "pty,raw,echo=0,link=" + host, "pty,raw,echo=0,link=" + peer],
                                    stdout=subprocess.DEVNULL, stderr=open(os.path.join(run, "socat.out"), "w"))
            if not rr.wait_for(lambda: os.path.islink(host) and os.path.islink(peer), 10):
                rr.stop(pair, 10)
                raise RuntimeError("socat made no pseudo-terminal pair")
            rr.SETTINGS[:] = settings + [("NmeaComPort1Name", host), ("NmeaComPort1Speed", str(port))]
            return peer, [pair]
    got, nmea, _, log = playback(args, work, qbp, tag, "", listen=listen)
    return got, nmea, log


def refusal_lines(log):
    return re.findall(r"WARNING: (Kavex:\w+=.* refused \(.*\): .* used)", log)


def refused_part(args, work, qbp):
    checks = []
    got, _, log = play(args, work, qbp, "ref", [])
    ref = rr.gga_times(got.decode("latin-1"))
    ref_ggas = [x for x in rr.sentences(got.decode("latin-1")) if x.startswith("$GPGGA,")]
    checks.append((len(ref) >= 60 and not refusal_lines(log),
                   "reference: %d GGA with a fix, nothing refused" % len(ref)))
    # One playback with all four: each would change the fixes if it were
    # taken (a mask without GGA, no post-filter, a 12 degree mask, a decay
    # that is no factor).
    cases = [("an empty mask", "NmeaOutputMask", "", "0 to 0x1FFF", "0x1D"),
             ("letters", "AlgorithmPostFilter", "abc", "0 to 31", "31"),
             ("trailing characters", "AlgorithmMinSoftElevation", "12abc", "0 to 45", "5"),
             ("above its range", "DRspeedDecay", "1e200", "0.0 to 1.0", "0.95")]
    # Taken, and no speed is below it, as with its default 0.
    taken = [("DRspeedLimit", "-1.7976931348623157e308")]
    got, _, log = play(args, work, qbp, "bad", [(key, value) for _, key, value, _, _ in cases] + taken)
    said = refusal_lines(log)
    for what, key, value, takes, used in cases:
        line = "Kavex:%s=%s refused (%s): %s used" % (key, value, takes, used)
        checks.append((said.count(line) == 1, "%s: the log says %r once" % (what, line)))
    checks.append((len(said) == len(cases), "nothing else refused (%s)" % said))
    text = got.decode("latin-1")
    ggas = [x for x in rr.sentences(text) if x.startswith("$GPGGA,")]
    checks.append((ggas == ref_ggas and len(rr.gga_times(text)) == len(ref),
                   "the client got the reference's %d GGA, %d with a fix (got %d GGA, %d with a fix)"
                   % (len(ref_ggas), len(ref), len(ggas), len(rr.gga_times(text)))))
    return checks


def speeds_part(args, work, qbp):
    checks = []
    if shutil.which("socat") is None:
        raise RuntimeError("socat is not installed")
    for baud in (4800, 9600, 19200):
        tag = "b%d" % baud
        got, nmea, log = play(args, work, qbp, tag, [("NmeaOutputMask", "0x1FFF")], port=baud)
        text = got.decode("latin-1")
        m = re.search(r"WARNING: Kavex:NmeaOutputMask=0x1FFF: .* (\d+) baud .*\): (.*) left out, 0x([0-9A-F]+) used",
                      log)
        left = m.group(2).split(", ") if m else []
        checks.append((left == LEFT_OUT[baud],
                       "%d baud: the log leaves out %s (%s)" % (baud, ", ".join(LEFT_OUT[baud]) or "nothing",
                                                                 m.group(0) if m else "no line")))
        why = whole_lines(got) if got else "nothing came"
        checks.append((why is None, "%d baud: %d bytes on the port, every line a whole sentence%s"
                       % (baud, len(got), ": " + why if why else "")))
        sent, _, diff = rr.nmea_compare(nmea, text)
        checks.append((diff is None, "%d baud: the port carries the engine's %d sentences in order%s"
                       % (baud, sent, ": " + diff if diff else "")))
        lines = rr.sentences(text)
        seen = {kind(x) for x in lines}
        ggas, rmcs = len(rr.gga_times(text)), sum(1 for x in lines if re.match(r"\$GPRMC,[^,]*,A,", x))
        gsas = sum(1 for x in lines if re.match(r"\$GPGSA,[AM],[23],", x))
        checks.append((ggas >= 60 and rmcs >= 60 and gsas >= 60,
                       "%d baud: %d GGA, %d RMC and %d GSA with a fix" % (baud, ggas, rmcs, gsas)))
        want = [k for k in KINDS if k not in LEFT_OUT[baud]]
        checks.append((sorted(seen - {None}) == sorted(want),
                       "%d baud: the kinds on the port are %s (%s)" % (baud, ", ".join(want),
                                                                       ", ".join(sorted(seen - {None})))))
    return checks


# (key, value, what it takes, the value used): each refused at start and at
# run time with the same line.
LIVE_REFUSED = [("TcxoPpb", "99999", "0 to 6000", "500"),
                ("PinningDeepModeDelay", "70000", "0 to 65535", "600"),
                ("TimeoutTo2DStart", "65536", "0 to 65535", "0"),
                ("TimeoutTo2DReacq", "100000", "0 to 65535", "0"),
                ("RtcUncertainty", "65537", "0 to 65535", "100"),
                ("KavexMode", "GSM-26", "AUTO, QLIM1 or GSM26", "AUTO")]
LIVE_GUARD = 240   # seconds: a hang guard only, never a verdict on speed


def send(requests, text):
    """Writes text to the daemon's named pipe of change requests once its
    reader is there."""
    fds = []

    def opened():
        try:
            fds.append(os.open(requests, os.O_WRONLY | os.O_NONBLOCK))
            return True
        except OSError:
            return False
    if not rr.wait_for(opened, 30):
        raise RuntimeError("nobody reads the change requests at " + requests)
    os.write(fds[0], text.encode())
    os.close(fds[0])


def live_part(args, work):
    checks = []
    run, chip, gps = rr.make_run(work, "live")
    klog, ini, requests = os.path.join(run, "Kavex.log"), os.path.join(run, "Kavex.ini"), os.path.join(run, "cfgreq")
    replies = requests + ".out"
    os.mkfifo(requests)
    sim = daemon = client = None
    try:
        sim = rr.live_sim(args, run, chip)
        rr.SETTINGS[:] = [(k, v) for k, v, _, _ in LIVE_REFUSED]
        rr.write_ini(work, run, "")
        daemon = subprocess.Popen([args.cfgreq_daemon, "-n", "-c", ini], cwd=run,
                                  env=dict(os.environ, VORN_ROOT=run, VR_CFG_REQUESTS=requests),
                                  stdin=subprocess.DEVNULL, stdout=open(os.path.join(run, "daemon.out"), "w"),
                                  stderr=subprocess.STDOUT)
        rr.wait_running(daemon, klog, "the NMEA pseudo-terminal", lambda: os.path.exists(gps), 30)
        client = rr.Client(gps, False, run)
        client.start()
        fixes = lambda: len(rr.gga_times(client.data.decode("latin-1")))  # noqa: E731
        rr.wait_running(daemon, klog, "three GGA with a fix", lambda: fixes() >= 3, LIVE_GUARD)
        said = refusal_lines(rr.read(klog))
        lines = ["Kavex:%s=%s refused (%s): %s used" % c for c in LIVE_REFUSED]
        for line in lines:
            checks.append((said.count(line) == 1, "at start the log says %r once" % line))
        checks.append((len(said) == len(lines), "nothing else refused at start (%s)" % said))
        checks.append((fixes() >= 3, "fixes reach the client: %d GGA with a fix" % fixes()))

        # The same values as run-time changes, then a word the plan takes.
        before = rr.read(ini)
        send(requests, "".join("Kavex:%s=%s\n" % (k, v) for k, v, _, _ in LIVE_REFUSED))
        rr.wait_running(daemon, klog, "the replies to the changes",
                        lambda: rr.read(replies).count("\n") >= len(LIVE_REFUSED), 30)
        got = rr.read(replies).splitlines()
        checks.append((got == ["Kavex:%s=%s -> 0" % (k, v) for k, v, _, _ in LIVE_REFUSED],
                       "every change refused (%s)" % got))
        said = refusal_lines(rr.read(klog))
        for line in lines:
            checks.append((said.count(line) == 2, "at run time the log says %r again" % line))
        checks.append((len(said) == 2 * len(lines), "nothing else refused at run time (%s)" % said))
        checks.append((rr.read(ini) == before, "the file is as it was after the refused changes"))
        send(requests, "Kavex:KavexMode=gsm26\n")
        rr.wait_running(daemon, klog, "the reply to the taken change",
                        lambda: rr.read(replies).count("\n") > len(LIVE_REFUSED), 30)
        checks.append((rr.read(replies).splitlines()[-1] == "Kavex:KavexMode=gsm26 -> 1",
                       "a word the plan takes is taken at run time"))
        checks.append((re.search(r"(?m)^KavexMode\s*=\s*gsm26$", rr.read(ini)) is not None,
                       "and stored in the file"))
        now = fixes()
        rr.wait_running(daemon, klog, "more fixes", lambda: fixes() >= now + 3, LIVE_GUARD)
        checks.append((fixes() >= now + 3, "fixes go on after the changes (%d GGA with a fix)" % fixes()))
        checks.append((rr.stop(daemon, 30), "the daemon ends on SIGTERM"))
        return checks
    finally:
        rr.end_run(client, daemon, sim)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=5.0)
    ap.add_argument("--timeout", type=float, default=240.0)
    ap.add_argument("--part", choices=("refused", "speeds", "live"), action="append")
    ap.add_argument("--cfgreq-daemon")
    args = rr.script_args(ap, "settings_replay")
    if args is None:
        return 2
    work = tempfile.mkdtemp(prefix="sr", dir="/tmp")   # the chip line's name: 31 characters at most
    try:
        parts = args.part or ["refused", "speeds"]
        rr.image(os.path.join(work, "Kavex.img"))
        checks = []
        if "live" in parts:
            if not args.cfgreq_daemon:
                raise RuntimeError("--part live needs --cfgreq-daemon")
            checks += live_part(args, work)
        obs = os.path.join(work, "short.obs")
        qbp = os.path.join(work, "replay.qbp")
        if "refused" in parts or "speeds" in parts:
            cut_obs(args.obs, obs, args.minutes)
            rr.write_log(args.chipsim, obs, args.nav, qbp)
        if "refused" in parts:
            checks += refused_part(args, work, qbp)
        if "speeds" in parts:
            checks += speeds_part(args, work, qbp)
        return 0 if rr.print_checks(checks) else 1
    except RuntimeError as e:
        print("settings_replay: %s" % e, file=sys.stderr)
        return 2
    finally:
        rr.keep_and_clean(work, args.keep)


if __name__ == "__main__":
    sys.exit(main())

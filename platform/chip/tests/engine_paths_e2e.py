#!/usr/bin/env python3
"""The engine's own paths planted with things that are not what belongs
there, with the live stand-in (first minutes of the observations, 8x).

1. One run that fixes: the flash flush's temporary file is a named pipe
   without a peer, the serial NMEA port a link to /dev/zero and the second
   GPIO (reset) device a named pipe with a peer. Fixes reach the client
   pseudo-terminal; each path gets one application-log line naming it and
   what is there; SIGTERM ends the daemon within a few seconds (the stop's
   last flush included); nothing planted is changed.
2. One run whose second flash image is a socket: the start says so and
   that the flash file cannot be used, does not say the GPS started, and
   SIGTERM ends the daemon; the socket is left.
Every wait is for an event with a bound that only guards against a hang.

Usage: engine_paths_e2e.py --daemon PATH --chipsim PATH OBS NAV
Exit status 0; 1 when a check fails; 2 for bad input or a run that broke.
"""
import argparse
import os
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "py"))
import replay_run as rr  # noqa: E402
import vr_file_kinds as kinds  # noqa: E402
from ee_replay_e2e import cut_obs  # noqa: E402

STARTED = "INFO: Kavex GPS started"
GUARD = 180     # seconds: a hang guard only, never a verdict on speed
STOP_BOUND = 10  # seconds the daemon may take to end after SIGTERM


def daemon(args, run):
    return subprocess.Popen([args.daemon, "-n", "-c", os.path.join(run, "Kavex.ini")], cwd=run,
                            env=dict(os.environ, VORN_ROOT=run), stdin=subprocess.DEVNULL,
                            stdout=open(os.path.join(run, "daemon.out"), "w"), stderr=subprocess.STDOUT)


def wait(proc, log, what, pred):
    rr.wait_running(proc, log, what, pred, GUARD)


def sigterm(proc):
    """SIGTERM; True when the daemon ended within the bound (else killed)."""
    return rr.stop(proc, STOP_BOUND)


def fingerprint(path):
    """Type and inode of what is at path (a link itself, not its target)."""
    st = os.lstat(path)
    return (stat.S_IFMT(st.st_mode), st.st_ino)


def lines_naming(text, path):
    return [ln for ln in text.splitlines() if (" %s " % path) in ln or ('"%s"' % path) in ln]


def fixing_run(args, work, checks):
    run, chip, gps = rr.make_run(work, "fixing")
    klog = os.path.join(run, "Kavex.log")
    tmp = os.path.join(run, "Kavex.fsh.tmp")
    port = os.path.join(run, "nmea-port")
    gpio = os.path.join(run, "gpio2")
    planted = [kinds.plant(tmp, "LonePipe"), kinds.plant(port, "DevZeroLink"), kinds.plant(gpio, "FedPipe")]
    before = {t.path: fingerprint(t.path) for t in planted}
    sim = d = client = None
    try:
        sim = rr.live_sim(args, run, chip)
        rr.write_ini(work, run, "NmeaComPort1Name = %s\nNmeaComPort1Speed = 9600\nGpsCtrlGpio2 = 1\n"
                                "GpsCtrlGpio2Polarity = 0\nGpsCtrlGpio2ControlMethod = 0\n"
                                "GpsCtrlGpio2DevName = %s\n" % (port, gpio))
        d = daemon(args, run)
        if not rr.wait_for(lambda: os.path.exists(gps) or d.poll() is not None, 20) or d.poll() is not None:
            raise RuntimeError("the daemon made no NMEA pseudo-terminal")
        client = rr.Client(gps, False, run)
        client.start()
        fixes = lambda: len(rr.gga_fixes(client.data.decode("latin-1")))  # noqa: E731
        wait(d, klog, "the first fixes", lambda: fixes() >= 3)
        t0 = time.monotonic()
        ended = sigterm(d)
        took = time.monotonic() - t0
        log = rr.read(klog)
        checks.append((fixes() >= 3, "fixes on the client pseudo-terminal (%d)" % fixes()))
        checks.append((ended, "SIGTERM ended the daemon (%.1f s, bound %d s)" % (took, STOP_BOUND)))
        for t in planted:
            said = lines_naming(log, t.path)
            name = os.path.basename(t.path)
            checks.append((len(said) == 1 and "ERROR: " in said[0], "%s (%s): one line: %r" % (
                name, t.kind, [s.split(": ", 2)[-1] for s in said])))
            changed = t.untouched() or (None if fingerprint(t.path) == before[t.path] else "replaced")
            checks.append((changed is None, "%s left as it was (%s)" % (name, changed or "yes")))
        checks.append((STARTED in log, "the GPS started"))
    finally:
        rr.end_run(client, d, sim)
        for t in planted:
            t.close()


def second_image_run(args, work, checks):
    run, chip, gps = rr.make_run(work, "image2")
    klog = os.path.join(run, "Kavex.log")
    image2 = os.path.join(run, "Kavex2.fsh")
    sock = kinds.plant(image2, "Socket")
    before = fingerprint(image2)
    rr.write_ini(work, run, "KavexFlashPath2 = %s\n" % image2)
    d = daemon(args, run)
    try:
        invalid = 'ERROR: flash file is invalid or file is in use: "%s"' % image2
        wait(d, klog, "the refused start", lambda: invalid in rr.read(klog))
        ended = sigterm(d)
        log = rr.read(klog)
        said = lines_naming(log, image2)
        checks.append((any("is a socket" in s for s in said) and any(invalid in s for s in said),
                       "second image a socket: said, and the start refused: %r" % [s.split(": ", 2)[-1] for s in said]))
        checks.append((STARTED not in log and "GML firmware download starting" not in log,
                       "no boot and no claim that the GPS started"))
        checks.append((ended, "SIGTERM ended the daemon"))
        checks.append((fingerprint(image2) == before and sock.untouched() is None, "the socket left as it was"))
    finally:
        sock.close()
        if d.poll() is None:
            d.kill()
            d.wait()


def main():
    ap = argparse.ArgumentParser()
    args = rr.script_args(ap, "engine_paths")
    if args is None:
        return 2
    work = tempfile.mkdtemp(prefix="ep", dir="/tmp")   # the chip line's name: 31 characters at most
    checks = []
    try:
        obs = os.path.join(work, "short.obs")
        cut_obs(args.obs, obs, 5.0)
        args.obs = obs
        rr.image(os.path.join(work, "Kavex.img"))
        fixing_run(args, work, checks)
        second_image_run(args, work, checks)
        return 0 if rr.print_checks(checks) else 1
    except RuntimeError as e:
        rr.print_checks(checks)
        print("engine_paths: %s" % e, file=sys.stderr)
        return 2
    finally:
        rr.keep_and_clean(work, None)


if __name__ == "__main__":
    sys.exit(main())

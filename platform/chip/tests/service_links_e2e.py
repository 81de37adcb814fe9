#!/usr/bin/env python3
"""The service's files configured through symbolic links to another folder.

The live stand-in (the station's first minutes of observations, 8x) under
the daemon, twice. The first run, with every file in the run's folder,
makes the two flash images. They are then moved to a folder "persist",
with the ini file, the application log (over its bound, so that it is
trimmed) and the NMEA log folder, and each is replaced by a symbolic link
to its place there. The second run (a new NMEA log file every minute, so
that the log is split) goes on until fixes reached the client, the log was
trimmed and split, and the engine flushed its images; then SIGTERM. After
it each path is still a link to its target, and the target holds what was
written: the ini file its defaults, the log this run's lines within its
bound, the NMEA folder two files of the engine's sentences, the images
this run's flushes. Every wait is for an event with a bound that only
guards against a hang.

The two flash image checks are marked "[flash image]".

Usage: service_links_e2e.py --daemon PATH --chipsim PATH [--keep DIR] OBS NAV
Exit status 0; 1 when a check fails; 2 for bad input or a run that broke.
"""
import argparse
import glob
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, HERE)
import replay_run as rr  # noqa: E402
from ee_replay_e2e import cut_obs  # noqa: E402

GUARD = 240   # seconds: a hang guard only, never a verdict on speed
STOP_GUARD = 10
FLASH = "Kavex.fsh"
FLASH2 = "Kavex2.fsh"


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def start(args, run, chip):
    """The stand-in and the daemon of one run (ini at run/Kavex.ini)."""
    sim = rr.live_sim(args, run, chip)
    daemon = subprocess.Popen([args.daemon, "-n", "-c", os.path.join(run, "Kavex.ini")], cwd=run,
                              env=dict(os.environ, VORN_ROOT=run), stdin=subprocess.DEVNULL,
                              stdout=open(os.path.join(run, "daemon.out"), "a"), stderr=subprocess.STDOUT)
    return sim, daemon


def stop(daemon, sim):
    rr.stop(daemon, STOP_GUARD)
    rr.stop(sim, 10)


def run_until(args, run, chip, gps, done):
    """One run until done(client text) holds (or the guard); its client's text."""
    sim, daemon = start(args, run, chip)
    client = None
    try:
        alive = lambda: daemon.poll() is None  # noqa: E731
        if not rr.wait_for(lambda: os.path.exists(gps) or not alive(), 30) or not alive():
            raise RuntimeError("the daemon made no NMEA pseudo-terminal")
        client = rr.Client(gps, False, run)
        client.start()
        text = lambda: client.data.decode("latin-1")  # noqa: E731
        rr.wait_for(lambda: done(text()) or not alive(), GUARD)
        return text(), alive()
    finally:
        if client:
            client.finish()
        stop(daemon, sim)


def main():
    ap = argparse.ArgumentParser()
    args = rr.script_args(ap, "service_links")
    if args is None:
        return 2
    work = tempfile.mkdtemp(prefix="sl", dir="/tmp")   # the chip line's name: 31 characters at most
    checks = []
    try:
        obs = os.path.join(work, "short.obs")
        cut_obs(args.obs, obs, 14)
        args.obs = obs
        run, chip, gps = rr.make_run(work, "r")
        flash2 = os.path.join(run, FLASH2)
        rr.SETTINGS[:] = [("ReceiverComPortBootSpeed", "115200"), ("GmlImagePath", os.path.join(run, "Kavex.img"))]
        rr.image(os.path.join(run, "Kavex.img"))
        extra = "KavexFlashPath2 = %s\nEraseFlashOnce = 0\nLogNmea = 1\nLogNmeaSplit = 1\n" % flash2

        # First run: the images made where they are configured.
        rr.write_ini(work, run, extra)
        text, alive = run_until(args, run, chip, gps, lambda t: len(rr.gga_fixes(t)) >= 3)
        if not (alive and os.path.isfile(os.path.join(run, FLASH))):
            raise RuntimeError("the first run made no flash image")

        # Everything moved to persist, a link in its place.
        persist = os.path.join(work, "persist")
        os.makedirs(persist)
        rr.write_ini(work, run, extra)
        with open(os.path.join(run, "Kavex.log"), "w") as f:   # over its bound with the first lines
            for i in range(2000):
                f.write("filler line %06d of an older run\n" % i)
        for f in glob.glob(os.path.join(run, "log", "*")):
            os.remove(f)
        names = {"ini": "Kavex.ini", "log": "Kavex.log", "nmea": "log", "flash": FLASH, "flash2": FLASH2}
        before = {}
        for key, name in names.items():
            here, there = os.path.join(run, name), os.path.join(persist, name)
            if os.path.exists(here):
                shutil.move(here, there)
            os.symlink(there, here)
            if os.path.isfile(there):
                before[key] = (digest(there), os.path.getsize(there))
        target = lambda key: os.path.join(persist, names[key])  # noqa: E731
        said = lambda: rr.read(os.path.join(run, "daemon.out"))  # noqa: E731
        nmea_files = lambda: sorted(glob.glob(os.path.join(target("nmea"), "*.nmea")))  # noqa: E731

        def done(t):
            return (len(rr.gga_fixes(t)) >= 3 and len(nmea_files()) >= 2 and
                    os.path.getsize(target("log")) < 65536)
        text, alive = run_until(args, run, chip, gps, done)
        checks.append((alive, "the daemon ran until the checks' events"))
        checks.append((len(rr.gga_fixes(text)) >= 3, "fixes reach the client (%d)" % len(rr.gga_fixes(text))))
        for key, name in names.items():
            here = os.path.join(run, name)
            ok = os.path.islink(here) and os.readlink(here) == target(key)
            mark = "[flash image] " if key.startswith("flash") else ""
            checks.append((ok, "%s%s is still a link to its target" % (mark, name)))
        ini = rr.read(target("ini"))
        checks.append(("; " in ini and "KavexFlashPath2" in ini, "the ini's target holds the defaults written"))
        log = rr.read(target("log"))
        checks.append((len(log) <= 65536 and "filler line 000000" not in log and "Kavex GPS started" in log,
                       "the log's target was trimmed and holds this run's lines (%d bytes)" % len(log)))
        checks.append((not os.path.exists(target("log") + ".trim"), "no trim copy left beside the log's target"))
        files = nmea_files()
        ggas = [f for f in files if "$GPGGA" in rr.read(f)]
        checks.append((len(files) >= 2 and len(ggas) == len(files),
                       "the NMEA folder's target holds the split files (%d, %d with sentences)" % (len(files), len(ggas))))
        checks.append((not glob.glob(os.path.join(run, "*.nmea")), "no NMEA file beside the link"))
        for key in ("flash", "flash2"):
            there = target(key)
            changed = os.path.isfile(there) and key in before and digest(there) != before[key][0]
            checks.append((changed, "[flash image] %s's target holds this run's flushes" % names[key]))
        out = said()
        checks.append(("runtime error:" not in out and "Sanitizer" not in out, "the daemon reported no fault"))
        return 0 if rr.print_checks(checks) else 1
    except RuntimeError as e:
        print("service_links: %s" % e, file=sys.stderr)
        return 2
    finally:
        rr.keep_and_clean(work, args.keep)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The service's own files with something else than a regular file there.

The live stand-in (first minutes of the station's observations, 8x) under
the daemon, with its files planted before the start, each with another kind
in each run: the pid file, the application log (or, with the log regular and
over its bound, the log's cut copy "Kavex.log.trim"), the NMEA log folder's
probe ".probe", the protocol debug output and the extended-ephemeris file.
In each run the daemon says each with one line naming the path and what is
there (the log's lines are on the trace too, which is read), fixes reach
the client, nothing planted is written or read, and SIGTERM ends it. A last
run plants a named pipe at the firmware image (a socket at the pid file, a
link to /dev/zero at the trim copy): one line each, no boot, and SIGTERM
still ends the daemon. Every wait is for an event with a bound that
only guards against a hang.

Usage: service_paths_e2e.py --daemon PATH --chipsim PATH [--keep DIR] OBS NAV
Exit status 0; 1 when a check fails; 2 for bad input or a run that broke.
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "testing", "py"))
import replay_run as rr  # noqa: E402
import vr_file_kinds as fk  # noqa: E402
from ee_replay_e2e import cut_obs  # noqa: E402

GUARD = 120   # seconds: a hang guard only, never a verdict on speed
STOP_GUARD = 10

# path name -> kind (through a link?) per run; "log" and "trim" exclude each other.
RUNS = [
    {"pid": ("LonePipe", False), "trim": ("Folder", False), "probe": ("FedPipe", False),
     "debug": ("FedPipe", True), "ee": ("DevZeroLink", False)},
    {"pid": ("RegularFile", True), "log": ("LonePipe", False), "probe": ("RegularFile", True),
     "debug": ("Socket", False), "ee": ("Folder", True)},
]
IMAGE_RUN = {"image": ("LonePipe", False), "pid": ("Socket", False), "trim": ("DevZeroLink", False)}


def paths(run):
    log = os.path.join(run, "Kavex.log")
    return {"pid": os.path.join(run, "var/run/gvrsvcd.pid"), "log": log, "trim": log + ".trim",
            "probe": os.path.join(run, "log/.probe"), "debug": os.path.join(run, "debug.qbp"),
            "ee": os.path.join(run, "ee.bin"), "image": os.path.join(run, "Kavex.img")}


def one_run(args, work, n, plan, fix):
    """One daemon run with plan planted; its checks."""
    run, chip, gps = rr.make_run(work, "r%d" % n)
    where = paths(run)
    if "trim" in plan:
        with open(where["log"], "w") as f:   # over its bound with the first lines
            for i in range(2000):
                f.write("filler line %06d of an older run\n" % i)
    planted = {}
    for name, (kind, link) in plan.items():
        p = fk.plant(where[name], kind, link)
        if p is not None:
            planted[name] = p
    sim = daemon = client = None
    checks = []
    tag = "run %d" % n
    try:
        sim = rr.live_sim(args, run, chip)
        rr.SETTINGS[:] = [("ReceiverComPortBootSpeed", "115200"), ("GmlImagePath", where["image"])]
        if "image" not in plan:
            rr.image(where["image"])
        rr.write_ini(work, run, "LogNmea = 1\nDebugQbpFile = %s\nEEFileFullName = %s\n" % (where["debug"], where["ee"]))
        daemon = subprocess.Popen([args.daemon, "-n", "-c", os.path.join(run, "Kavex.ini")], cwd=run,
                                  env=dict(os.environ, VORN_ROOT=run), stdin=subprocess.DEVNULL,
                                  stdout=open(os.path.join(run, "daemon.out"), "w"), stderr=subprocess.STDOUT)
        # Every line of the log is on the console trace too (-n), which also
        # has what cannot reach the log.
        said = lambda: rr.read(os.path.join(run, "daemon.out"))  # noqa: E731
        # The lines wanted: each names the path and what is there (the
        # engine's extended-ephemeris file is refused silently).
        want = {name: "%s: %s is there" % (where[name], fk.words(p.kind, p.link))
                for name, p in planted.items() if name != "ee"}
        if "probe" in planted:
            p = planted["probe"]
            want["probe"] = "%s is at %s" % (fk.words(p.kind, p.link), where["probe"])
        alive = lambda: daemon.poll() is None  # noqa: E731
        if fix:
            if not rr.wait_for(lambda: os.path.exists(gps) or not alive(), 30) or not alive():
                raise RuntimeError("%s: the daemon made no NMEA pseudo-terminal" % tag)
            client = rr.Client(gps, False, run)
            client.start()
            fixes = lambda: len(rr.gga_fixes(client.data.decode("latin-1")))  # noqa: E731
            rr.wait_for(lambda: fixes() >= 3 and all(w in said() for w in want.values()) or not alive(), GUARD)
            checks.append((fixes() >= 3, "%s: fixes reach the client (%d)" % (tag, fixes())))
        else:
            rr.wait_for(lambda: all(w in said() for w in want.values()) or not alive(), GUARD)
        checks.append((alive(), "%s: the daemon runs" % tag))
        daemon.send_signal(signal.SIGTERM)
        try:
            daemon.wait(STOP_GUARD)
        except subprocess.TimeoutExpired:
            pass
        checks.append((daemon.poll() is not None, "%s: SIGTERM ended the daemon" % tag))
        text = said()
        for name, w in sorted(want.items()):
            lines = [ln for ln in text.splitlines() if w in ln]
            checks.append((len(lines) == 1, "%s: %s, %s: one line (%d)" % (
                tag, name, fk.words(planted[name].kind, planted[name].link), len(lines))))
        for name, p in sorted(planted.items()):
            changed = p.untouched()
            checks.append((changed is None, "%s: %s left as it was%s" % (tag, name, ": " + changed if changed else "")))
        if "trim" in plan:
            size = os.path.getsize(where["log"])
            checks.append((size <= 65536, "%s: the log kept within its bound (%d bytes)" % (tag, size)))
        out = rr.read(os.path.join(run, "daemon.out"))
        checks.append(("runtime error:" not in out and "Sanitizer" not in out, "%s: the daemon reported no fault" % tag))
        return checks
    finally:
        rr.end_run(client, daemon, sim)
        for p in planted.values():
            p.close()


def main():
    ap = argparse.ArgumentParser()
    args = rr.script_args(ap, "service_paths")
    if args is None:
        return 2
    work = tempfile.mkdtemp(prefix="sp", dir="/tmp")   # the chip line's name: 31 characters at most
    checks = []
    try:
        obs = os.path.join(work, "short.obs")
        cut_obs(args.obs, obs, 3.5)
        args.obs = obs
        for n, plan in enumerate(RUNS, 1):
            checks += one_run(args, work, n, plan, True)
        checks += one_run(args, work, len(RUNS) + 1, IMAGE_RUN, False)
        return 0 if rr.print_checks(checks) else 1
    except RuntimeError as e:
        print("service_paths: %s" % e, file=sys.stderr)
        return 2
    finally:
        rr.keep_and_clean(work, args.keep)


if __name__ == "__main__":
    sys.exit(main())

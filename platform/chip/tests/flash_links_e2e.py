#!/usr/bin/env python3
"""Both flash images through symbolic links to files in another folder,
with the live stand-in and a flush every second.

1. The images are made by a first run on plain paths in persist/; a second
   run with Kavex.fsh -> persist/Kavex.fsh (relative) and Kavex2.fsh -> the
   absolute path of persist/Kavex2.fsh, the stored data kept
   (EraseFlashOnce = 0), fixes and flushes several times to each image.
2. While it runs, files are limited below the image's size (the daemon
   started with SIGXFSZ ignored): every flush fails, each image's failure
   is said once with its path and the reason, and the targets stay as they
   were; the limit lifted, each image's next flush says once that it is
   saved again.
3. After SIGTERM both links are still links with their text, each target a
   valid image newer than the first run's, and no temporary file is left.
4. New persistent storage, an empty folder, behind the links of a new
   device (EraseFlashOnce as its default, 1): Kavex.fsh -> ../persist/Kavex.fsh
   (relative, from its own folder) and Kavex2.fsh -> mid2 -> the absolute
   path of persist/Kavex2.fsh. The engine is not started, and the log's
   lines name where the first link leads and that a file made there is
   taken; nothing is made there. As an operator would, an empty file is made
   where the line says and the daemon started again (the engine does not
   retry by itself without the restart watchdog): now the second link's
   lines name its target; once a file is made there too, the next start
   runs the engine, fixes come, and both images are written through the
   links, which stay links.
Every wait is for an event with a bound that only guards against a hang.

Usage: flash_links_e2e.py --daemon PATH --chipsim PATH OBS NAV
Exit status 0; 1 when a check fails; 2 for bad input or a run that broke.
"""
import argparse
import os
import resource
import signal
import struct
import subprocess
import sys
import tempfile
import time
T0 = time.monotonic()

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import replay_run as rr  # noqa: E402

STARTED = "INFO: Kavex GPS started"
GUARD = 180      # seconds: a hang guard only, never a verdict on speed
STOP_BOUND = 10  # seconds the daemon may take to end after SIGTERM
LIMIT = 300000   # bytes: below an image of 8 sectors, above the other files of a run
FLUSHES = 3      # flushes seen at each image before and after the limit


def image_sequence(path):
    """The sequence of a valid image file (header and trailer agree), else None."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    if len(data) < 8 or struct.unpack(">H", data[0:2])[0] != 0x5A1F:
        return None
    h16 = struct.unpack(">H", data[2:4])[0]
    t = ((h16 >> 12) + 1) * 65536 - 4
    if len(data) < t + 4 or data[t] != (h16 & 0xFF):
        return None
    return h16 & 0xFF


def ignore_xfsz():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)


def daemon(args, run):
    return subprocess.Popen([args.daemon, "-n", "-c", os.path.join(run, "Kavex.ini")], cwd=run,
                            env=dict(os.environ, VORN_ROOT=run), stdin=subprocess.DEVNULL,
                            stdout=open(os.path.join(run, "daemon.out"), "a"), stderr=subprocess.STDOUT,
                            preexec_fn=ignore_xfsz)


def wait(proc, log, what, pred):
    print("%.1f waiting for %s" % (time.monotonic() - T0, what), flush=True)
    rr.wait_running(proc, log, what, pred, GUARD)


def sigterm(proc):
    """SIGTERM; True when the daemon ended within the bound (else killed)."""
    return rr.stop(proc, STOP_BOUND)


class Flushes:
    """Counts the flushes to a file (each puts a new file in the target's
    place) by watching its inode."""

    def __init__(self, path):
        self.path, self.count = path, 0
        self.seen = self.inode()

    def inode(self):
        try:
            return os.stat(self.path).st_ino
        except OSError:
            return None

    def at_least(self, n):
        now = self.inode()
        if now is not None and now != self.seen:
            self.seen, self.count = now, self.count + 1
        return self.count >= n


def lines_with(text, part):
    return [ln for ln in text.splitlines() if part in ln]


def write_ini(work, run, path1, path2, erase):
    rr.write_ini(work, run, "")
    ini = os.path.join(run, "Kavex.ini")
    with open(ini) as f:
        text = f.read()
    with open(ini, "w") as f:
        f.write(rr.ini_lines(text, [("KavexFlashPath", path1), ("KavexFlashPath2", path2),
                                    ("KavexFlashFlushInterval", "1"), ("EraseFlashOnce", erase),
                                    ("DebugLogTraceFile", "")]))


def dangling(klog, link):
    """The place the log's refusal of link says the link leads to, or None."""
    mark = 'ERROR: flash file "%s" is a symbolic link to nothing at "' % link
    for ln in rr.read(klog).splitlines():
        if mark in ln:
            return ln.split(mark, 1)[1].split('"', 1)[0]
    return None


def new_storage(args, work, checks):
    """Step 4: the links of a new device to an empty persistent folder."""
    run, chip, gps = rr.make_run(os.path.join(work, "dev"), "run")
    klog = os.path.join(run, "Kavex.log")
    persist = os.path.join(work, "dev", "persist")
    os.makedirs(persist)
    links = [os.path.join(run, "Kavex.fsh"), os.path.join(run, "Kavex2.fsh")]
    targets = [os.path.join(os.path.realpath(persist), n) for n in ("Kavex.fsh", "Kavex2.fsh")]
    made = {links[0]: "../persist/Kavex.fsh", links[1]: "mid2", os.path.join(run, "mid2"): targets[1]}
    for k, text in made.items():
        os.symlink(text, k)
    write_ini(work, run, links[0], links[1], "1")
    kept = lambda: all(os.path.islink(k) and os.readlink(k) == t for k, t in made.items())  # noqa: E731
    sim = d = client = None
    try:
        # Each refused start: its lines, then SIGTERM; an empty file made
        # where the line says.
        for n, (link, target) in enumerate(zip(links, targets), 1):
            if os.path.exists(klog):
                os.remove(klog)
            sim, d = start(args, run, chip)
            invalid = 'ERROR: flash file is invalid or file is in use: "%s" (a symbolic link to nothing at "%s")' % (
                link, target)
            wait(d, klog, "the refusal of image %d" % n, lambda: invalid in rr.read(klog))
            named = dangling(klog, link)
            ended = sigterm(d)
            rr.stop(sim, 10)
            log = rr.read(klog)
            checks.append((named == target, "new storage, image %d: the line names where its link leads (%s)" % (
                n, named)))
            checks.append((('%s": a file made there (an empty one will do) is taken as a new image' % target) in log,
                           "new storage, image %d: the line says a file made there is taken" % n))
            checks.append((ended and "Loading Kavex DLL" not in log and "Kavex GPS started" not in log,
                           "new storage, image %d: the engine not started" % n))
            checks.append((sorted(os.listdir(persist)) == ["Kavex.fsh"][:n - 1] and kept(),
                           "new storage, image %d: nothing made at its target, the links kept (%r)" % (
                               n, os.listdir(persist))))
            if named is None:
                raise RuntimeError("no line named where image %d's link leads" % n)
            open(named, "w").close()

        # Both there: the engine runs on a new image written through the links.
        os.remove(klog)
        sim, d, client, fixes = start_with_client(args, run, chip, gps, klog, "the first fixes on new storage")
        if fixes is None:
            raise RuntimeError("the daemon made no NMEA pseudo-terminal")
        seen = [Flushes(t) for t in targets]
        wait(d, klog, "a flush to each new image", lambda: all(f.at_least(1) for f in seen) or not kept())
        ended = sigterm(d)
        log = rr.read(klog)
        checks.append((ended and log.count(STARTED) == 1, "new storage: the engine started once, SIGTERM ended it"))
        checks.append((fixes() >= 3, "new storage: fixes on the client pseudo-terminal (%d)" % fixes()))
        checks.append((kept(), "new storage: the links still links with their texts"))
        for t in targets:
            name = os.path.basename(t)
            checks.append((image_sequence(t) is not None, "new storage: %s a valid image" % name))
            left = [p for p in (t + ".tmp", os.path.join(run, name + ".tmp")) if os.path.lexists(p)]
            checks.append((not left, "new storage: %s: no temporary file left %r" % (name, left)))
        errors = [ln for ln in log.splitlines() if "ERROR: " in ln and ".fsh" in ln]
        checks.append((not errors, "new storage: no line on the images: %r" % errors))
    finally:
        rr.end_run(client, d, sim)


def start_with_client(args, run, chip, gps, klog, what):
    """start, a client on the NMEA pseudo-terminal and a wait for the first
    fixes there (what names them); the stand-in, the daemon, the client and
    the count of its fixes (client and count None: no pseudo-terminal)."""
    sim, d = start(args, run, chip)
    if not rr.wait_for(lambda: os.path.exists(gps) or d.poll() is not None, 20) or d.poll() is not None:
        return sim, d, None, None
    client = rr.Client(gps, False, run)
    client.start()
    fixes = lambda: len(rr.gga_fixes(client.data.decode("latin-1")))  # noqa: E731
    wait(d, klog, what, lambda: fixes() >= 3)
    return sim, d, client, fixes


def start(args, run, chip):
    sim = rr.live_sim(args, run, chip)
    return sim, daemon(args, run)


def main():
    ap = argparse.ArgumentParser()
    args = rr.script_args(ap, "flash_links")
    if args is None:
        return 2
    work = tempfile.mkdtemp(prefix="fl", dir="/tmp")   # the chip line's name: 31 characters at most
    checks = []
    sim = d = client = None
    try:
        rr.image(os.path.join(work, "Kavex.img"))
        run, chip, gps = rr.make_run(work, "run")
        klog = os.path.join(run, "Kavex.log")
        persist = os.path.join(run, "persist")
        os.makedirs(persist)
        targets = [os.path.join(persist, "Kavex.fsh"), os.path.join(persist, "Kavex2.fsh")]
        links = [os.path.join(run, "Kavex.fsh"), os.path.join(run, "Kavex2.fsh")]
        texts = ["persist/Kavex.fsh", targets[1]]

        # 1. The images, made on plain paths.
        write_ini(work, run, targets[0], targets[1], "1")
        sim, d = start(args, run, chip)
        wait(d, klog, "the start", lambda: STARTED in rr.read(klog))
        made = [Flushes(t) for t in targets]
        wait(d, klog, "a flush to each image", lambda: all(m.at_least(1) for m in made))
        if not sigterm(d):
            raise RuntimeError("the first run did not end after SIGTERM")
        rr.stop(sim, 10)
        first = [image_sequence(t) for t in targets]
        checks.append((None not in first, "the first run made both images (sequences %s)" % first))

        # 2. Through links, the stored data kept.
        for link, text in zip(links, texts):
            os.symlink(text, link)
        write_ini(work, run, links[0], links[1], "0")
        os.remove(klog)
        sim, d, client, fixes = start_with_client(args, run, chip, gps, klog, "the first fixes")
        if fixes is None:
            raise RuntimeError("the daemon made no NMEA pseudo-terminal")
        seen = [Flushes(t) for t in targets]
        linked = lambda: all(os.path.islink(k) for k in links)  # noqa: E731
        wait(d, klog, "%d flushes to each image" % FLUSHES,
             lambda: all(s.at_least(FLUSHES) for s in seen) or not linked())
        checks.append((linked(), "both images still links after %d flushes each" % FLUSHES))
        if not linked():
            sigterm(d)
            return 0 if rr.print_checks(checks) else 1

        # The files limited: every flush fails.
        hard = resource.prlimit(d.pid, resource.RLIMIT_FSIZE)[1]
        resource.prlimit(d.pid, resource.RLIMIT_FSIZE, (LIMIT, hard))
        failed = ["ERROR: flash image file %s: cannot write %s.tmp: File too large: the image is not saved" % (k, t)
                  for k, t in zip(links, targets)]
        wait(d, klog, "the failures said", lambda: all(f in rr.read(klog) for f in failed))
        kept = [open(t, "rb").read() for t in targets]
        # The flushes (one a second, alternating) go on failing meanwhile:
        # the stand-in sends at most 8 epochs a second, so these fixes take
        # long enough for FLUSHES more attempts at each image.
        more = fixes() + 8 * (2 * FLUSHES + 1)
        wait(d, klog, "more fixes while the flushes fail", lambda: fixes() >= more)
        checks.append((all(open(t, "rb").read() == k for t, k in zip(targets, kept)),
                       "the targets kept whole while the flushes fail"))
        resource.prlimit(d.pid, resource.RLIMIT_FSIZE, (hard, hard))
        again = ["INFO: flash image file %s saved again" % k for k in links]
        wait(d, klog, "the ends said", lambda: all(a in rr.read(klog) for a in again))
        after = [Flushes(t) for t in targets]
        wait(d, klog, "%d flushes to each image after the limit" % FLUSHES,
             lambda: all(a.at_least(FLUSHES) for a in after))
        ended = sigterm(d)
        log = rr.read(klog)
        checks.append((ended, "SIGTERM ended the daemon"))
        for k, f, a in zip(links, failed, again):
            checks.append((len(lines_with(log, f)) == 1, "%s: the failure said once (%d)" % (
                os.path.basename(k), len(lines_with(log, f)))))
            checks.append((len(lines_with(log, a)) == 1, "%s: its end said once (%d)" % (
                os.path.basename(k), len(lines_with(log, a)))))
        errors = [ln for ln in log.splitlines() if "ERROR: " in ln and ".fsh" in ln]
        checks.append((len(errors) == 2, "no other line on the images: %r" % [e.split(": ", 2)[-1] for e in errors]))

        # 3. The links and their targets.
        for k, text, t, s0 in zip(links, texts, targets, first):
            name = os.path.basename(k)
            checks.append((os.path.islink(k) and os.readlink(k) == text, "%s still a link to %s" % (name, text)))
            s = image_sequence(t)
            checks.append((s is not None and s != s0, "%s: its target a valid image, newer (sequence %s, first %s)" % (
                name, s, s0)))
            left = [p for p in (t + ".tmp", k + ".tmp") if os.path.lexists(p)]
            checks.append((not left, "%s: no temporary file left %r" % (name, left)))
        checks.append((fixes() >= 3, "fixes on the client pseudo-terminal (%d)" % fixes()))
        rr.end_run(client, d, sim)
        client = sim = None

        # 4. New persistent storage behind links.
        new_storage(args, work, checks)
        return 0 if rr.print_checks(checks) else 1
    except RuntimeError as e:
        rr.print_checks(checks)
        print("flash_links: %s" % e, file=sys.stderr)
        return 2
    finally:
        rr.end_run(client, d, sim)
        rr.keep_and_clean(work, os.environ.get("FLASH_LINKS_KEEP"))


if __name__ == "__main__":
    sys.exit(main())

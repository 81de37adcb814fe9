#!/usr/bin/env python3
"""The gvrsvcd process with something other than a regular file at its
configuration file: a named pipe without a peer, one a writer holds open
with text in it, one a writer waits to open, and a terminal (a link to a
pseudo-terminal). Each run once as this machine's kernel opens files and
once with open calls as the device's kernel makes them (O_PATH ignored,
through a preloaded library). The daemon says one line, runs on the
defaults, never opens the thing nor takes the terminal, leaves it as it
was, and SIGTERM ends it within a second.

Then the configuration folder as a link, switched while the daemon runs on
a broken file (and switched back): no file is written over.

Usage: daemon_ini_kinds_e2e.py --daemon PATH [--old-open LIBRARY]
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../..", "testing", "py"))
from vr_script import check, wait_for, read_quiet, verdict  # noqa: E402

STOP_BOUND = 1.0     # seconds from SIGTERM to the daemon's end
HANG_BOUND = 5.0     # after that it is killed: a hung daemon fails the check


def new_root():
    root = tempfile.mkdtemp(prefix="gvrsvcd_kinds_")
    os.makedirs(os.path.join(root, "var/run"))
    os.makedirs(os.path.join(root, "var/log"))
    return root


class Daemon:
    def __init__(self, daemon, root, ini, preload):
        self.out = open(os.path.join(root, "out.txt"), "w+")
        env = dict(os.environ, VORN_ROOT=root)
        if preload:
            # First, so that every open is made as that kernel makes it.
            env["LD_PRELOAD"] = preload + (" " + env["LD_PRELOAD"] if env.get("LD_PRELOAD") else "")
        # A session of its own without a terminal: an open of a terminal
        # that lets it become the controlling one would make it so.
        self.proc = subprocess.Popen([daemon, "-n", "-c", ini], cwd=root, env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=subprocess.STDOUT, start_new_session=True)

    def output(self):
        self.out.flush()
        self.out.seek(0)
        return self.out.read()

    def stop(self, what):
        """SIGTERM; True when the daemon ended within STOP_BOUND (status 0)."""
        t0 = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(HANG_BOUND)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return check(False, "%s: still running %.0f s after SIGTERM" % (what, HANG_BOUND))
        spent = time.monotonic() - t0
        return check(rc == 0 and spent < STOP_BOUND,
                     "%s: SIGTERM ends the daemon with status 0 within %.1f s (%r, %.2f s)"
                     % (what, STOP_BOUND, rc, spent))


def reaches(pid, st):
    """Descriptors of process pid open on the file st tells."""
    found = []
    fds = "/proc/%d/fd" % pid
    try:
        names = os.listdir(fds)
    except OSError:
        return found
    for n in names:
        try:
            s = os.stat(os.path.join(fds, n))
        except OSError:
            continue
        if (s.st_dev, s.st_ino) == (st.st_dev, st.st_ino):
            found.append(n)
    return found


def tty_of(pid):
    """The controlling terminal's device number of process pid (0: none)."""
    return int(read_quiet("/proc/%d/stat" % pid).rsplit(")", 1)[1].split()[4])


class LonePipe:
    what = "a named pipe without a peer"

    def __init__(self, ini):
        os.mkfifo(ini)
        self.thing = ini

    def untouched(self):
        return os.path.exists(self.thing) and os.stat(self.thing).st_mode & 0o170000 == 0o010000

    def close(self):
        pass


class HeldPipe(LonePipe):
    what = "a named pipe a writer holds open, with text in it"

    def __init__(self, ini):
        super().__init__(ini)
        self.fd = os.open(ini, os.O_RDWR | os.O_NONBLOCK)
        os.write(self.fd, b"text\n")

    def untouched(self):
        try:
            left = os.read(self.fd, 100)
        except BlockingIOError:
            left = b""
        return super().untouched() and left == b"text\n"

    def close(self):
        os.close(self.fd)


class WaitingWriter(LonePipe):
    what = "a named pipe a writer waits to open"

    def __init__(self, ini):
        super().__init__(ini)
        # Blocked in its open until a reader opens the pipe.
        self.writer = subprocess.Popen([sys.executable, "-c", "open(%r, 'w').write('text\\n')" % ini])

    def untouched(self):
        return super().untouched() and self.writer.poll() is None

    def close(self):
        fd = os.open(self.thing, os.O_RDONLY | os.O_NONBLOCK)
        self.writer.wait(HANG_BOUND)
        os.close(fd)


class Terminal:
    what = "a link to a terminal"

    def __init__(self, ini):
        self.master, slave = os.openpty()
        self.thing = os.ttyname(slave)
        os.close(slave)
        os.symlink(self.thing, ini)

    def untouched(self):
        os.set_blocking(self.master, False)
        try:
            got = os.read(self.master, 100)
        except OSError:
            got = b""
        return got == b""

    def close(self):
        os.close(self.master)


def kinds_at_the_ini(args):
    passes = [("", "")]
    if args.old_open:
        passes.append((args.old_open, ", O_PATH ignored"))
    for preload, how in passes:
        for kind in (LonePipe, HeldPipe, WaitingWriter, Terminal):
            root = new_root()
            ini = os.path.join(root, "etc", "Kavex.ini")
            os.makedirs(os.path.dirname(ini))
            thing = kind(ini)
            what = "%s at %s%s" % (kind.what, ini, how)
            st = os.stat(thing.thing)
            log = os.path.join(root, "Kavex.log")
            d = Daemon(args.daemon, root, ini, preload)
            up = wait_for(lambda: "Kavex service has started" in read_quiet(log) or d.proc.poll() is not None)
            check(up and d.proc.poll() is None, "%s: the daemon came up: %r" % (what, d.output()[-2000:]))
            if up and d.proc.poll() is None:
                check(reaches(d.proc.pid, st) == [], "%s: the daemon holds it open" % what)
                check(tty_of(d.proc.pid) != st.st_rdev or not isinstance(thing, Terminal),
                      "%s: the daemon took it as its controlling terminal" % what)
            d.stop(what)
            said = [l for l in (read_quiet(log) + read_quiet(os.path.join(root, "var/log/Kavex.log"))).splitlines()
                    if ini in l]
            check(len(said) == 1 and "configuration file could not be loaded: cannot open %s: " % ini in said[0]
                  and said[0].endswith("; running on defaults, file left unchanged"),
                  "%s: one line says it: %r" % (what, said))
            check(thing.untouched(), "%s: left as it was" % what)
            thing.close()
            shutil.rmtree(root)


def folder_link_switched(args):
    for back in (False, True):
        root = new_root()
        what = "folder link switched%s while running on a broken file" % (" and back" if back else "")
        conf = os.path.join(root, "conf")
        files = {}
        for sub, text in (("confA", b"[Kavex]\nAutoStart=0\nthis is not a key line\n"),
                          ("confB", b"[Kavex]\n; mine\nAutoStart=0\n")):
            os.makedirs(os.path.join(root, sub))
            files[os.path.join(root, sub, "Kavex.ini")] = text
            with open(os.path.join(root, sub, "Kavex.ini"), "wb") as f:
                f.write(text)

        def point(to):
            os.symlink(to, conf + ".new")
            os.rename(conf + ".new", conf)   # as ln -sfn does
        point("confA")
        log = os.path.join(root, "Kavex.log")
        d = Daemon(args.daemon, root, os.path.join(conf, "Kavex.ini"), "")
        check(wait_for(lambda: "Kavex service has started" in read_quiet(log) or d.proc.poll() is not None),
              "%s: the daemon came up" % what)
        point("confB")
        if back:
            point("confA")
        d.stop(what)
        for path, text in files.items():
            check(read_quiet(path, "rb") == text, "%s: %s kept" % (what, path))
        check(os.path.islink(conf), "%s: the folder link stays" % what)
        shutil.rmtree(root)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--daemon", required=True)
    ap.add_argument("--old-open", default="", help="library that makes open calls ignore O_PATH")
    args = ap.parse_args()
    args.daemon = os.path.abspath(args.daemon)
    kinds_at_the_ini(args)
    folder_link_switched(args)
    return verdict()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The chip lost while the daemon runs, and the restart watchdog.

The live stand-in (first minutes of the station's observations, 8x) runs
under a daemon with "Kavex:WatchDogRestartTimeout" set (5 s) and the chip's
reset on a GPIO pipe of the stand-in. Once fixes come:
1. the stand-in is killed: the application log says once that the chip line
   ended; a new stand-in is killed again while the restarted daemon boots
   it (after its "UV"): one line says the line hung up during the boot; a
   third stand-in is booted by the next restart and fixes come again;
2. the stand-in is stopped (SIGSTOP): one line says no message came from the
   chip; it is continued once the watchdog restarts the daemon, which boots
   it again (reset through the GPIO pipe), and fixes come again.
No line of another kind comes with each event. Every wait is for an event
(a log line, a fix, a stand-in's line) with a bound that only guards
against a hang.

Usage: chip_loss_e2e.py --daemon PATH --chipsim PATH [--minutes M] OBS NAV
Exit status 0; 1 when a check fails; 2 for bad input or a run that broke.
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import replay_run as rr  # noqa: E402
from ee_replay_e2e import cut_obs  # noqa: E402

ENDED = "the GPS chip line ended"
HUNG = "hung up during the boot"
SILENT = "no message from the GPS chip"
RESTART = "INFO: watchdog restarting Kavex"
STARTED = "INFO: Kavex GPS started"
GUARD = 180   # seconds: a hang guard only, never a verdict on speed


class Run:
    def __init__(self, args, work):
        self.args, self.work = args, work
        self.run, self.chip, self.gps = rr.make_run(work, "live")
        self.gpio = os.path.join(self.run, "gpio")
        self.klog = os.path.join(self.run, "Kavex.log")
        self.sims, self.sim, self.daemon, self.client = 0, None, None, None

    def start_sim(self):
        """A new stand-in on the chip line (its link replaced); its output file."""
        self.sims += 1
        out = os.path.join(self.run, "chipsim%d.out" % self.sims)
        self.sim = subprocess.Popen([self.args.chipsim, "-k", "2710", "-l", self.chip, "-r", self.gpio,
                                     "-o", self.args.obs, "-n", self.args.nav, "-x", "8"],
                                    stdout=open(out, "w"), stderr=subprocess.STDOUT)
        if not rr.wait_for(lambda: "reset line (active low)" in rr.read(out), 20):
            raise RuntimeError("stand-in %d did not start" % self.sims)
        return out

    def log(self):
        return rr.read(self.klog)

    def count(self, text):
        return self.log().count(text)

    def fixes(self):
        return len(rr.gga_fixes(self.client.data.decode("latin-1"))) if self.client else 0

    def wait(self, what, pred):
        if not rr.wait_for(lambda: pred() or self.daemon.poll() is not None, GUARD) or self.daemon.poll() is not None:
            raise RuntimeError("%s did not come (daemon %s); the log ends:\n%s" % (
                what, "ended" if self.daemon.poll() is not None else "running", self.log()[-3000:]))

    def kill_sim(self, how=signal.SIGKILL):
        self.sim.send_signal(how)
        if how == signal.SIGKILL:
            self.sim.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=5.0)
    args = rr.script_args(ap, "chip_loss")
    if args is None:
        return 2
    work = tempfile.mkdtemp(prefix="cl", dir="/tmp")   # the chip line's name: 31 characters at most
    r = None
    checks = []
    try:
        obs = os.path.join(work, "short.obs")
        cut_obs(args.obs, obs, args.minutes)
        args.obs = obs
        rr.image(os.path.join(work, "Kavex.img"))
        r = Run(args, work)
        r.start_sim()
        # The boot speed the chip starts at: one command less in every boot.
        rr.SETTINGS[:] = [("ReceiverComPortBootSpeed", "115200")]
        rr.write_ini(work, r.run, "WatchDogRestartTimeout = 5\nGpsCtrlGpio1 = 1\nGpsCtrlGpio1Polarity = 0\n"
                                  "GpsCtrlGpio1ControlMethod = 0\nGpsCtrlGpio1DevName = %s\n" % r.gpio)
        r.daemon = subprocess.Popen([args.daemon, "-n", "-c", os.path.join(r.run, "Kavex.ini")], cwd=r.run,
                                    env=dict(os.environ, VORN_ROOT=r.run), stdin=subprocess.DEVNULL,
                                    stdout=open(os.path.join(r.run, "daemon.out"), "w"), stderr=subprocess.STDOUT)
        if not rr.wait_for(lambda: os.path.exists(r.gps), 20):
            raise RuntimeError("the daemon made no NMEA pseudo-terminal")
        r.client = rr.Client(r.gps, False, r.run)
        r.client.start()
        r.wait("the first fixes", lambda: r.fixes() >= 3)
        print("boot: %d fixes" % r.fixes())

        # 1. The line ends while running, then during a boot.
        n, restarts = r.fixes(), r.count(RESTART)
        r.kill_sim()
        r.wait("the line's end", lambda: r.count(ENDED) >= 1)
        out = r.start_sim()
        r.wait("a restart", lambda: r.count(RESTART) > restarts)
        r.wait("the second stand-in's UV", lambda: "chipsim: cmd UV" in rr.read(out))
        r.kill_sim()
        r.wait("the hang-up in the boot", lambda: r.count(HUNG) >= 1)
        started = r.count(STARTED)
        r.start_sim()
        r.wait("the engine started again", lambda: r.count(STARTED) > started)
        r.wait("fixes after the restarts", lambda: r.fixes() >= n + 3)
        checks += [
            (r.count(ENDED) == 1, "the killed stand-in: one line that the chip line ended (%d)" % r.count(ENDED)),
            (r.count(HUNG) == 1, "killed in the boot: one line that the line hung up (%d)" % r.count(HUNG)),
            (r.count(SILENT) == 0, "no line of a silent chip for a line that ended (%d)" % r.count(SILENT)),
            (r.count(RESTART) >= restarts + 2,
             "the watchdog restarted the daemon after each (%d restarts)" % (r.count(RESTART) - restarts)),
            (r.fixes() >= n + 3, "fixes again from the third stand-in (%d after %d)" % (r.fixes() - n, n)),
        ]
        print("ended: %d fixes" % r.fixes())

        # 2. The chip falls silent (stopped), and is there again for the boot.
        n, restarts = r.fixes(), r.count(RESTART)
        r.kill_sim(signal.SIGSTOP)
        r.wait("the silence", lambda: r.count(SILENT) >= 1)
        r.wait("a restart", lambda: r.count(RESTART) > restarts)
        started = r.count(STARTED)
        r.kill_sim(signal.SIGCONT)
        r.wait("the engine started again", lambda: r.count(STARTED) > started)
        n = r.fixes()   # from the new start on
        r.wait("fixes after the silence", lambda: r.fixes() >= n + 3)
        checks += [
            (r.count(SILENT) == 1, "the stopped stand-in: one line that no message came (%d)" % r.count(SILENT)),
            (r.count(ENDED) == 1 and r.count(HUNG) == 1,
             "no line of a line that ended for a silent chip (%d, %d)" % (r.count(ENDED), r.count(HUNG))),
            (r.fixes() >= n + 3, "fixes again after the restart (%d after %d)" % (r.fixes() - n, n)),
        ]
        print("silent: %d fixes" % r.fixes())
        rr.stop(r.daemon, 60)
        out = rr.read(os.path.join(r.run, "daemon.out"))
        checks.append(("runtime error:" not in out and "Sanitizer" not in out, "the daemon reported no fault"))
        print("the daemon's log of the events:")
        for line in r.log().splitlines():
            if any(k in line for k in (ENDED, HUNG, SILENT, RESTART, STARTED)):
                print("  " + line.split(": ", 2)[-1])
        return 0 if rr.print_checks(checks) else 1
    except RuntimeError as e:
        print("chip_loss: %s" % e, file=sys.stderr)
        return 2
    finally:
        if r:
            if r.client:
                r.client.finish()
            if r.daemon and r.daemon.poll() is None:
                r.daemon.kill()
                r.daemon.wait()
            if r.sim and r.sim.poll() is None:
                r.sim.send_signal(signal.SIGCONT)
                rr.stop(r.sim, 10)
        rr.keep_and_clean(work, args.keep)


if __name__ == "__main__":
    sys.exit(main())

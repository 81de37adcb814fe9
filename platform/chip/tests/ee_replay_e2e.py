#!/usr/bin/env python3
"""The daemon starts from an extended-ephemeris file.

The first minutes of the station's observations are played back with every
navigation subframe withheld by the chip stand-in. With "Kavex:EEFileFullName"
naming a file the test writes from the day's navigation file, the engine
takes its ephemerides from the file and fixes follow, close to the header
position. Without the file the engine gives no fix while subframes are
withheld: none in the first minutes, and fixes only once the stand-in sends
subframes again.

Usage: ee_replay_e2e.py --daemon PATH --chipsim PATH --writer PATH [--minutes M] OBS NAV
Exit status 0; 1 when a check fails; 2 for bad input or a run that broke.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import replay_run as rr  # noqa: E402

WEEK_S = 604800


def cut_obs(src, dst, minutes):
    """Copies the header and the epochs of the first `minutes` minutes."""
    epoch = re.compile(r"^ (\d\d) ([ \d]\d) ([ \d]\d) ([ \d]\d) ([ \d]\d) ([ \d]\d\.\d+)  ([0-6])")
    first, header = None, True
    with open(src, errors="replace") as f, open(dst, "w") as out:
        for line in f:
            if header:
                out.write(line)
                header = "END OF HEADER" not in line[60:]
                continue
            m = epoch.match(line)
            if m:
                t = int(m.group(4)) * 3600 + int(m.group(5)) * 60 + float(m.group(6))
                first = t if first is None else first
                if t - first >= minutes * 60:
                    break
            out.write(line)


def playback(args, work, qbp, tag, extra, image=None, listen=None):
    """Plays the log back with the extra ini lines (and the --set settings
    of rr.SETTINGS), on a copy of the flash image `image` when given. The
    client reads the run's NMEA terminal, or the path listen(run) gives
    (started before the daemon; it may start what makes that path and
    return the programs to end with the run). The client's bytes, the
    engine's NMEA text (from its trace), the trace and the application log."""
    run, chip, gps = rr.make_run(work, tag)
    if image:
        shutil.copy(image, os.path.join(run, "Kavex.fsh"))
    klog, trace = os.path.join(run, "Kavex.log"), os.path.join(run, "trace.txt")
    procs = [subprocess.Popen([args.chipsim, "-k", "2710", "-l", chip],
                              stdout=open(os.path.join(run, "chipsim.out"), "w"), stderr=subprocess.STDOUT)]
    daemon = client = None
    try:
        if not rr.wait_for(lambda: os.path.islink(chip), 10):
            raise RuntimeError("the chip stand-in did not start")
        if listen:
            path, more = listen(run)
            procs += more
            client = rr.Client(path, False, run)
            client.start()
        rr.write_ini(work, run, "PgmlPlaybackFile = %s\n%s" % (qbp, extra))
        daemon = subprocess.Popen([args.daemon, "-n", "-c", os.path.join(run, "Kavex.ini")], cwd=run,
                                  env=dict(os.environ, VORN_ROOT=run), stdin=subprocess.DEVNULL,
                                  stdout=open(os.path.join(run, "daemon.out"), "w"), stderr=subprocess.STDOUT)
        if not client:
            if not rr.wait_for(lambda: os.path.exists(gps), 20):
                raise RuntimeError("the daemon made no NMEA pseudo-terminal")
            client = rr.Client(gps, False, run)
            client.start()
        t0 = time.monotonic()
        while daemon.poll() is None and "INFO: Kavex GPS started" not in rr.read(klog):
            if time.monotonic() - t0 > args.timeout:
                raise RuntimeError("the playback did not end within %d s" % args.timeout)
            time.sleep(0.5)
        time.sleep(1.0)
        rr.stop(daemon, 60)
        out = rr.read(os.path.join(run, "daemon.out"))
        if "runtime error:" in out or "Sanitizer" in out:
            raise RuntimeError("%s: the daemon reported a fault:\n%s" % (tag, out[-3000:]))
        text = rr.read(trace)
        nmea = rr.traced_nmea(text)
        rr.wait_for(lambda: not client.is_alive() or client.data.count(b"\n") >= nmea.count("\n"), 10)
        client.finish()
        with open(os.path.join(run, "client.nmea"), "wb") as f:
            f.write(client.data)
        return bytes(client.data), nmea, text, rr.read(klog)
    finally:
        rr.end_run(client, daemon, *reversed(procs))


def run_daemon(args, work, qbp, tag, ephem, image=None):
    """Plays the log back with the extended-ephemeris file ephem, on a copy
    of the flash image `image` when given; the engine's NMEA text (from its
    trace) and the trace."""
    _, nmea, trace, _ = playback(args, work, qbp, tag, "EEFileFullName = %s\n" % ephem, image)
    return nmea, trace


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=10.0)
    ap.add_argument("--withhold", type=int, default=180, help="control: seconds without subframes")
    ap.add_argument("--timeout", type=float, default=240.0)
    args = rr.script_args(ap, "ee_replay", ("daemon", "chipsim", "writer"))
    if args is None:
        return 2
    ref = rr.header_xyz(args.obs)
    work = tempfile.mkdtemp(prefix="ee", dir="/tmp")   # the chip line's name: 31 characters at most
    try:
        obs = os.path.join(work, "short.obs")
        cut_obs(args.obs, obs, args.minutes)
        epochs = rr.real_epochs(obs)
        qbp, late = os.path.join(work, "replay.qbp"), os.path.join(work, "late.qbp")
        made = rr.write_log(args.chipsim, obs, args.nav, qbp, "-w", "-1")
        made_late = rr.write_log(args.chipsim, obs, args.nav, late, "-w", str(args.withhold))
        print(made.strip())
        print(made_late.strip())
        if " 0 subframes" in made_late:
            print("ee_replay: the stand-in withheld the subframes of the whole replay", file=sys.stderr)
            return 2
        m = re.search(r"week (\d+), first epoch at ([\d.]+) s", made)
        if not m or " 0 subframes" not in made:
            print("ee_replay: the stand-in did not withhold every subframe", file=sys.stderr)
            return 2
        t_first = int(m.group(1)) * WEEK_S + float(m.group(2))
        # Samples of the day around the played minutes: from the first
        # epoch's two-hour boundary to six hours on.
        ephem = os.path.join(work, "with", "etc", "ephem")
        os.makedirs(os.path.dirname(ephem))
        w = subprocess.run([args.writer, "-f", "%.0f" % (t_first - t_first % 7200), "-t",
                            "%.0f" % (t_first - t_first % 7200 + 6 * 3600), args.nav, ephem],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if w.returncode != 0:
            print("ee_replay: " + w.stderr.strip(), file=sys.stderr)
            return 2
        print("extended-ephemeris file: %d bytes, PRNs %s" % (
            os.path.getsize(ephem), " ".join(x.split()[0] for x in w.stdout.splitlines())))
        # The file covers the played minutes: every observed PRN has samples
        # from within two hours of the first epoch to past the last one.
        spans = {int(x.split()[0][1:]): (int(x.split()[1]) * WEEK_S + float(x.split()[2]),
                                         int(x.split()[3]) * WEEK_S + float(x.split()[4]))
                 for x in w.stdout.splitlines()}
        seen = [int(p) for p in re.search(r"PRNs ([\d ]+);", made).group(1).split()]
        t_last = t_first + args.minutes * 60
        bad = [p for p in seen if p not in spans or spans[p][0] > t_first + 7200 or spans[p][1] < t_last]
        if bad:
            print("ee_replay: the file does not cover PRNs %s" % bad, file=sys.stderr)
            return 2
        rr.image(os.path.join(work, "Kavex.img"))

        nmea, trace = run_daemon(args, work, qbp, "with", ephem)
        # No UTC page arrives: the engine's UTC keeps its default offset
        # from GPS time (18 s).
        fixes = rr.gga_fixes(nmea, leap=18)
        st = rr.stats(fixes, ref, epochs)
        got = st["n"] if st else 0
        print("with the file: %d GGA fixes, %d at real epochs (of %d)%s" % (
            len(fixes), got, len(epochs),
            ", horizontal RMS %.2f m, vertical RMS %.2f m, worst %.2f m / %.2f m" % (
                st["h"], st["v"], st["hmax"], st["vmax"]) if st else ""))
        checks = [(got >= len(epochs) - 5, "fixes at %d real epochs without any subframe (at least %d)" % (
            got, len(epochs) - 5))]
        # Subframes 1 to 3 take 18 s of signal: a fix sooner than that
        # cannot come from a broadcast ephemeris.
        if fixes:
            lag = (fixes[0][0] - min(epochs) + 43200) % 86400 - 43200
            checks.append((-1 <= lag < 18, "first fix %.0f s after the first epoch (less than 18 s)" % lag))
        # Without page 18 there is no ionospheric model: metres more than
        # with the broadcast subframes (1.0 m / 2.7 m RMS over the hour).
        # Measured 2.19 m / 7.04 m RMS, worst 4.36 m / 8.67 m.
        if st:
            checks += [(st["h"] <= 3.0, "horizontal RMS %.2f m <= 3 m" % st["h"]),
                       (st["v"] <= 8.0, "vertical RMS %.2f m <= 8 m" % st["v"]),
                       (st["hmax"] <= 5.0, "every epoch within 5 m horizontally (worst %.2f m)" % st["hmax"]),
                       (st["vmax"] <= 10.0, "every epoch within 10 m vertically (worst %.2f m)" % st["vmax"])]
        # Control: no file, subframes withheld for the first minutes.
        nmea0, _ = run_daemon(args, work, late, "without", os.path.join(work, "without", "etc", "ephem"))
        later = rr.gga_fixes(nmea0)
        lag0 = (later[0][0] - min(epochs) + 43200) % 86400 - 43200 if later else None
        print("without the file: %d GGA fixes, the first %s" % (
            len(later), "%.0f s after the first epoch" % lag0 if later else "-"))
        checks.append((later and lag0 >= args.withhold,
                       "without the file no fix while subframes are withheld (%d s)" % args.withhold))
        checks.append((later and lag0 <= args.withhold + 60,
                       "without the file fixes within 60 s of the first subframes"))
        return 0 if rr.print_checks(checks) else 1
    except RuntimeError as e:
        print("ee_replay: %s" % e, file=sys.stderr)
        return 2
    finally:
        rr.keep_and_clean(work, args.keep)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""ZDA every second, and no fix or date claimed that is not so at a stop.

The first minutes of the station's observations go through the daemon with
ZDA in the output mask (GGA, GSA, GSV, RMC and ZDA), twice: played back from
the stand-in's log, and live from the stand-in at 8x, which answers the
daemon's PPS commands. Each run ends with SIGTERM (the daemon sends the chip
to sleep). What the client received must hold:
- from the first ZDA on, a ZDA of the same UTC second for every GGA with a
  fix (but the one second where the UTC page changes the leap seconds),
  every ZDA dated 01 or 02 April 2005, a whole second;
- no GGA with a fix quality other than 0 and 6 and no satellite used, no GSA
  in mode 2 or 3 without a satellite, no RMC of status A without a date, no
  date other than the data's (no 1980), also in the sentences the engine
  sent after the sleep command.

Usage: zda_stop_e2e.py --daemon PATH --chipsim PATH [--minutes M] [--speed X] OBS NAV
Exit status 0; 1 when a check fails; 2 for bad input or a run that broke.
"""
import argparse
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import replay_run as rr  # noqa: E402
from ee_replay_e2e import cut_obs  # noqa: E402

DATES = ("01,04,2005", "02,04,2005")


def fields(line):
    return line.split("*")[0].split(",")


def second(t):
    return int(t[0:2]) * 3600 + int(t[2:4]) * 60 + int(t[4:6]) if re.match(r"\d{6}", t) else None


def zda_problems(lines):
    """Why the ZDA sentences do not follow the fixes, or []."""
    zda = [fields(x) for x in lines if x.startswith("$GPZDA,")]
    if not zda:
        return ["no ZDA"]
    out = []
    for f in zda:
        if len(f) < 5 or ",".join(f[2:5]) not in DATES or not f[1].endswith(".000"):
            out.append("ZDA %s" % ",".join(f))
    seen = {second(f[1]) for f in zda}
    first = lines.index(next(x for x in lines if x.startswith("$GPZDA,")))
    ggas = [fields(x) for x in lines[first:] if x.startswith("$GPGGA,")]
    fixes = [second(f[1]) for f in ggas if len(f) > 7 and f[6] not in ("", "0") and f[1]]
    missing = [t for k, t in enumerate(fixes)
               if t not in seen and not (k > 0 and t - fixes[k - 1] != 1)]
    if missing:
        out.append("%d of %d fixes after the first ZDA without a ZDA of their second, the first at %s" % (
            len(missing), len(fixes), missing[0]))
    if len(fixes) < 20:
        out.append("only %d fixes after the first ZDA" % len(fixes))
    return out


def claim_problems(lines):
    """Sentences that claim a fix or a date that is not so, or []."""
    out = []
    for x in lines:
        f = fields(x)
        if f[0] == "$GPGGA" and len(f) > 7 and f[6] not in ("", "0", "6") and f[7] in ("", "00"):
            out.append(x)
        elif f[0] == "$GPGSA" and len(f) > 14 and f[2] in ("2", "3") and not any(f[3:15]):
            out.append(x)
        elif f[0] == "$GPRMC" and len(f) > 9 and ((f[2] == "A" and not f[9]) or
                                                  (f[9] and f[9] not in ("010405", "020405"))):
            out.append(x)
    return out


def run_once(args, work, qbp, tag, live):
    """The client's sentences and the engine's after the sleep command."""
    rr.SETTINGS[:] = [("NmeaOutputMask", "0x5D")]
    a = argparse.Namespace(chipsim=args.chipsim, daemon=args.daemon, obs=args.obs, nav=args.nav, live=live,
                           speed=args.speed, window=args.timeout, epochs=args.epochs if live else 0,
                           progress=False, callgrind=None, timeout=args.timeout, gpsd=False,
                           ref=rr.header_xyz(args.obs), real=rr.real_epochs(args.obs))
    got, nmea, drops = rr.one_run(a, work, qbp, tag)
    trace = rr.read(os.path.join(work, tag, "trace.txt"))
    at = trace.find("NMEAIN: <$PQLM,SLEEP")
    after = rr.sentences(rr.traced_nmea(trace[at:])) if at >= 0 else []
    out = rr.read(os.path.join(work, tag, "daemon.out"))
    if "runtime error:" in out or "Sanitizer" in out:
        raise RuntimeError("%s: the daemon reported a fault:\n%s" % (tag, out[-3000:]))
    return rr.sentences(got.decode("latin-1")), after, at >= 0, drops


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=3.0)
    ap.add_argument("--speed", type=float, default=8.0)
    ap.add_argument("--epochs", type=int, default=4, help="live: real epochs with a fix before the stop")
    ap.add_argument("--timeout", type=float, default=240.0)
    args = rr.script_args(ap, "zda_stop")
    if args is None:
        return 2
    work = tempfile.mkdtemp(prefix="zd", dir="/tmp")   # the chip line's name: 31 characters at most
    ok = True
    try:
        obs = os.path.join(work, "short.obs")
        cut_obs(args.obs, obs, args.minutes)
        args.obs = obs
        qbp = os.path.join(work, "replay.qbp")
        rr.write_log(args.chipsim, obs, args.nav, qbp)
        rr.image(os.path.join(work, "Kavex.img"))
        for tag, live in (("playback", False), ("live", True)):
            lines, after, stopped, ((drops, _), (unsent, _), _) = run_once(args, work, qbp, tag, live)
            checks = [(drops == 0, "%s: no bus message dropped (%d)" % (tag, drops)),
                      (unsent == 0, "%s: no message refused by its ring (%d)" % (tag, unsent))]
            if live:
                checks.append((stopped, "%s: the daemon sent the chip to sleep at its stop" % tag))
            zp = zda_problems(lines)
            checks.append((not zp, "%s: %d ZDA, one for the second of every fix, dated 01 or 02 April 2005%s" % (
                tag, sum(1 for x in lines if x.startswith("$GPZDA,")), ": " + "; ".join(zp[:3]) if zp else "")))
            cp = claim_problems(lines + after)
            checks.append((not cp, "%s: no fix without a satellite, no date but the data's, %d sentences after "
                                   "the sleep command%s" % (tag, len(after), ": " + " | ".join(cp[:3]) if cp else "")))
            ok = rr.print_checks(checks) and ok
        return 0 if ok else 1
    except RuntimeError as e:
        print("zda_stop: %s" % e, file=sys.stderr)
        return 2
    finally:
        rr.keep_and_clean(work, args.keep)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A restart from the stored image of the station hour.

The first minutes of the station's observations are played back once on a
fresh root, and the daemon is stopped (SIGTERM): its flash image holds the
hour's ephemerides. Then the daemon starts again from copies of that image,
on the same minutes:
- "warm": the log as the stand-in wrote it (the chip's stored data and clock
  read come first, so the week is known before any subframe 1);
- "no time": the same log without the chip's stored data (0x0701) and clock
  read (0x070B), so the first broadcast subframes 1 arrive before any time
  is known.
Each restart must fix, the one without time no later than a few epochs after
the warm start, and every RMC must carry the date of the data (2005).

Usage: restart_replay_e2e.py --daemon PATH --chipsim PATH [--minutes M] OBS NAV
Exit status 0; 1 when a check fails; 2 for bad input or a run that broke.
"""
import argparse
import os
import re
import struct
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import replay_run as rr  # noqa: E402
from ee_replay_e2e import cut_obs, run_daemon  # noqa: E402


def without_time(src, dst):
    """Copies a .qbp log without its 0x0701 and 0x070B records; their count."""
    data = open(src, "rb").read()
    out, at, dropped = bytearray(), 0, 0
    while at + 8 <= len(data):
        n, = struct.unpack_from(">H", data, at + 2)
        size = 12 + 2 * n
        msg_id, = struct.unpack_from(">H", data, at + 8)
        if msg_id in (0x0701, 0x070B):
            dropped += 1
        else:
            out += data[at:at + size]
        at += size
    with open(dst, "wb") as f:
        f.write(out)
    return dropped


def rmc_dates(nmea):
    return sorted(set(re.findall(r"\$GPRMC,[^,]*,[AV],(?:[^,]*,){6}(\d{6}),", nmea)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=4.0)
    ap.add_argument("--timeout", type=float, default=240.0)
    args = rr.script_args(ap, "restart_replay")
    if args is None:
        return 2
    work = tempfile.mkdtemp(prefix="rs", dir="/tmp")   # the chip line's name: 31 characters at most
    try:
        obs = os.path.join(work, "short.obs")
        cut_obs(args.obs, obs, args.minutes)
        epochs = rr.real_epochs(obs)
        qbp, bare = os.path.join(work, "replay.qbp"), os.path.join(work, "bare.qbp")
        made = rr.write_log(args.chipsim, obs, args.nav, qbp)
        dropped = without_time(qbp, bare)
        print("%s; %d records of stored data and clock read left out of the second log" % (
            made.strip(), dropped))
        if dropped < 1:
            print("restart_replay: the log holds no stored data or clock read", file=sys.stderr)
            return 2
        rr.image(os.path.join(work, "Kavex.img"))

        # No extended-ephemeris file (the path names nothing).
        ephem = os.path.join(work, "none", "ephem")
        first, _ = run_daemon(args, work, qbp, "first", ephem)
        image = os.path.join(work, "first", "Kavex.fsh")
        checks = [(bool(rr.gga_fixes(first)), "the first start fixes")]
        lags = {}
        for tag, log in (("warm", qbp), ("notime", bare)):
            nmea, _ = run_daemon(args, work, log, tag, ephem, image)
            fixes = rr.gga_fixes(nmea)
            lag = (fixes[0][0] - min(epochs) + 43200) % 86400 - 43200 if fixes else None
            lags[tag] = lag
            dates = rmc_dates(nmea)
            print("%s: %d GGA fixes, the first %s; RMC dates %s" % (
                tag, len(fixes), "%.0f s after the first epoch" % lag if fixes else "-", dates))
            checks.append((bool(fixes), "%s: the restart fixes" % tag))
            checks.append((bool(dates) and all(d.endswith("05") for d in dates),
                           "%s: every RMC dated 2005 (%s)" % (tag, dates)))
        if lags["warm"] is not None and lags["notime"] is not None:
            checks.append((lags["notime"] <= lags["warm"] + 60,
                           "without time the first fix within 60 s of the warm start's (%.0f s, %.0f s)" % (
                               lags["notime"], lags["warm"])))
        return 0 if rr.print_checks(checks) else 1
    except RuntimeError as e:
        print("restart_replay: %s" % e, file=sys.stderr)
        return 2
    finally:
        rr.keep_and_clean(work, args.keep)


if __name__ == "__main__":
    sys.exit(main())

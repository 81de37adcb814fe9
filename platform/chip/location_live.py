#!/usr/bin/env python3
"""A reference location sent to the daemon on the live chip stand-in.

Cuts the observation file to some satellites (--keep 3,7,8) and may add a
false channel: a PRN that carries another satellite's observations
(--false 22:3). The stand-in plays the cut file live (--speed), the daemon
runs with the 2-D starts of --allow-2d, and as soon as the daemon's NMEA
terminal speaks the client writes an assistance frame with the reference
location (--at LAT,LON,ALT,CODE; without --at, no frame). The run ends after
--fixes fixes once the UTC page is in, or after --window seconds. Printed: when the frame went, the first
fix (GPS time, seconds after the first epoch, distance from the header
position, satellites used) and the fixes of the run with their RMS errors
at the real epochs.

Usage: location_live.py --daemon PATH --chipsim PATH [--keep PRNS]
       [--false PRN:FROM] [--at LAT,LON,ALT,CODE] [--allow-2d X] [--speed X]
       [--fixes N] [--window S] [--keep-dir DIR] OBS NAV
Exit status 0 with a fix, 1 without one, 2 when the run broke.
"""
import argparse
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import replay_run as rr  # noqa: E402


def cut_obs(src, dst, keep, false=None):
    """Writes src (RINEX 2 observations) to dst with only the PRNs of keep in
    every epoch; false (prn, from): one more channel under prn carrying the
    observations of from."""
    with open(src) as f:
        lines = f.read().splitlines()
    end = next(i for i, line in enumerate(lines) if "END OF HEADER" in line[60:])
    ntypes = next(int(line[:6]) for line in lines[:end] if "# / TYPES OF OBSERV" in line[60:])
    per = (ntypes + 4) // 5
    out = lines[:end + 1]
    i = end + 1
    while i < len(lines):
        head = lines[i]
        n = int(head[29:32])
        if int(head[28]) > 1:
            # an event: n header or comment lines follow, kept as they are
            out += lines[i:i + 1 + n]
            i += 1 + n
            continue
        prns, j = [], i
        while len(prns) < n:
            body = lines[j][32:68]
            prns += [body[k:k + 3] for k in range(0, len(body), 3) if body[k:k + 3].strip()]
            j += 1
        obs = {}
        for p in prns:
            obs[p] = lines[j:j + per]
            j += per
        sats = [p for p in prns if p[0] in "G " and int(p[1:]) in keep]
        records = [obs[p] for p in sats]
        if false is not None:
            src_prn = next((p for p in sats if int(p[1:]) == false[1]), None)
            if src_prn is not None:
                sats.append("G%02d" % false[0])
                records.append(obs[src_prn])
        names = "".join(sats)
        first = head[:29] + "%3d" % len(sats) + names[:36]
        out.append(first)
        for k in range(36, len(names), 36):
            out.append(" " * 32 + names[k:k + 36])
        for r in records:
            out += r
        i = j
    with open(dst, "w") as f:
        f.write("\n".join(out) + "\n")


def location_frame(lat, lon, alt, code):
    """An assistance frame: a measurement request with a reference location
    (shape 9, uncertainty code for both semi-axes)."""
    p = bytearray(15)
    p[0], p[1] = 0x50, 0x90
    n = int(abs(lat) / 90.0 * 8388608.0)
    lo = int(lon / 360.0 * 16777216.0) & 0xFFFFFF
    p[2] = (0x80 if lat < 0 else 0) | ((n >> 16) & 0x7F)
    p[3], p[4] = (n >> 8) & 0xFF, n & 0xFF
    p[5], p[6], p[7] = lo >> 16, (lo >> 8) & 0xFF, lo & 0xFF
    p[8], p[9] = (alt >> 8) & 0x7F, alt & 0xFF
    p[10] = p[11] = code & 0x7F
    p[14] = 100
    body = b"#!GSMA" + bytes([4, 0, 15]) + bytes(p) + b"*"
    return body + bytes([sum(body) & 0xFF, 0x0D])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--daemon", required=True)
    ap.add_argument("--chipsim", required=True)
    ap.add_argument("--keep", help="PRNs kept, comma-separated (default: all)")
    ap.add_argument("--false", help="PRN:FROM, a channel under PRN carrying FROM's observations")
    ap.add_argument("--at", help="LAT,LON,ALT,CODE of the reference location (default: none sent)")
    ap.add_argument("--allow-2d", default="0x7")
    ap.add_argument("--speed", type=float, default=8.0)
    ap.add_argument("--fixes", type=int, default=30)
    ap.add_argument("--window", type=float, default=400.0)
    ap.add_argument("--keep-dir")
    ap.add_argument("obs")
    ap.add_argument("nav")
    args = ap.parse_args()
    obs, nav = os.path.abspath(args.obs), os.path.abspath(args.nav)
    ref = rr.header_xyz(obs)
    work = tempfile.mkdtemp(prefix="ll", dir="/tmp")   # the chip line's name: 31 characters at most
    sim = daemon = None
    try:
        played = obs
        if args.keep or args.false:
            played = os.path.join(work, "cut.obs")
            keep = {int(x) for x in args.keep.split(",")} if args.keep else set(range(1, 33))
            false = tuple(int(x) for x in args.false.split(":")) if args.false else None
            cut_obs(obs, played, keep, false)
        epochs = rr.real_epochs(played)
        rr.image(os.path.join(work, "Kavex.img"))
        run, chip, gps = rr.make_run(work, "live")
        sim = subprocess.Popen([os.path.abspath(args.chipsim), "-k", "2710", "-l", chip, "-o", played, "-n", nav,
                                "-x", str(args.speed)], stdout=open(os.path.join(run, "chipsim.out"), "w"),
                               stderr=subprocess.STDOUT)
        if not rr.wait_for(lambda: os.path.islink(chip), 10):
            print("location: the chip stand-in did not start", file=sys.stderr)
            return 2
        rr.write_ini(work, run, "AlgorithmAllow2Dstart = %s\n" % args.allow_2d)
        daemon = subprocess.Popen([os.path.abspath(args.daemon), "-n", "-c", os.path.join(run, "Kavex.ini")],
                                  cwd=run, env=dict(os.environ, VORN_ROOT=run), stdin=subprocess.DEVNULL,
                                  stdout=open(os.path.join(run, "daemon.out"), "w"), stderr=subprocess.STDOUT)
        if not rr.wait_for(lambda: os.path.exists(gps), 20):
            print("location: the daemon made no NMEA terminal", file=sys.stderr)
            return 2
        fd = os.open(gps, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        data = bytearray()
        sent = None
        t0 = time.monotonic()
        while time.monotonic() - t0 < args.window and daemon.poll() is None:
            if select.select([fd], [], [], 0.2)[0]:
                data += os.read(fd, 65536)
                if sent is None and data:
                    if args.at:
                        lat, lon, alt, code = args.at.split(",")
                        os.write(fd, location_frame(float(lat), float(lon), int(alt), int(code)))
                    sent = time.monotonic() - t0
            # the GPS time of the fixes is known once the UTC page is in
            if len(rr.gga_fixes(data.decode("latin-1"))) >= args.fixes and rr.LEAP_SWITCH:
                break
        os.close(fd)
        text = data.decode("latin-1")
        fixes = rr.gga_fixes(text)
        if not rr.LEAP_SWITCH:
            print("location: the UTC page did not come within the run: fix times assume UTC = GPS - 13 s")
        print("played: %s%s, %d real epochs; 2-D starts %s; speed %gx" % (
            "PRNs " + args.keep if args.keep else "all satellites",
            ", false channel %s" % args.false if args.false else "", len(epochs), args.allow_2d, args.speed))
        print("frame: %s, %.1f s after the daemon started, at its first NMEA bytes" % (
            "location " + args.at if args.at else "none", sent if sent is not None else -1))
        if not fixes:
            print("no fix in %.0f s (%d GGA)" % (time.monotonic() - t0, text.count("$GPGGA,")))
            return 1
        sod, lat, lon, h = fixes[0]
        e, n, u = rr.enu(rr.ecef(lat, lon, h), ref)
        used = next(f[7] for f in rr.fixed_ggas(text))
        print("first fix: %02d:%02d:%04.1f GPS, %.0f s after the first epoch, %.1f m horizontally and %.1f m "
              "vertically from the station, %s satellites" % (
                  sod // 3600, sod % 3600 // 60, sod % 60, sod - min(epochs), (e * e + n * n) ** 0.5, u, used))
        st = rr.stats(fixes, ref, epochs)
        print("fixes: %d, %d of them at real epochs, RMS %.2f m horizontally, %.2f m vertically" % (
            len(fixes), st["n"] if st else 0, st["h"] if st else 0, st["v"] if st else 0))
        return 0
    finally:
        if daemon:
            rr.stop(daemon, 30)
        if sim:
            rr.stop(sim, 10)
        if args.keep_dir:
            shutil.copytree(work, args.keep_dir, dirs_exist_ok=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The station hour from a 16-channel chip through the whole daemon.

The stand-in writes the hour twice, as 12-channel and as 16-channel track
messages (-c 16); both logs hold the same records at the same times. The
daemon plays the 12-channel log once, the 16-channel log twice (the second
time pinned to one CPU beside a busy loop there) and a log of a chip that
changes its count: 16 channels, from 00:17:35 GPS 12, from 00:40:00 16
again. Every playback with 16 channels must give the 12-channel playback's
$GP sentences byte for byte (the same fixes at the same epochs, also
through the joins), with no message dropped or left unconverted, the
client's sentences the engine's, every track epoch processed and no "buffer
full" line in the trace.

Usage: channels_replay_e2e.py --daemon PATH --chipsim PATH [--keep DIR] OBS NAV
Exit status 0; 1 when a check fails; 2 for bad input or a run that broke.
"""
import argparse
import os
import struct
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import replay_run as rr  # noqa: E402


def records(data):
    """(id, time in ms, record bytes) of each record of a ".qbp" log."""
    out, at = [], 0
    while at + 12 <= len(data):
        if data[at:at + 2] != b"\xFC\xD2":
            raise RuntimeError("no record at byte %d of the stand-in's log" % at)
        n, lo, hi, ident = struct.unpack_from(">HHHH", data, at + 2)
        out.append((ident, hi << 16 | lo, data[at:at + 12 + 2 * n]))
        at += 12 + 2 * n
    return out


def joined(logs, joins):
    """Records of logs[0] before the first join time, of logs[1] from there
    to the next, and so on."""
    ends = list(joins) + [float("inf")]
    starts = [0] + list(joins)
    return b"".join(r for log, a, b in zip(logs, starts, ends) for _, t, r in log if a <= t < b)


def gp(nmea):
    return [s for s in rr.sentences(nmea) if s.startswith("$GP")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--timeout", type=float, default=600.0)
    args = rr.script_args(ap, "channels_replay")
    if args is None:
        return 2
    args.obs, args.nav = os.path.abspath(args.obs), os.path.abspath(args.nav)
    # what one_run reads besides
    args.live, args.callgrind, args.gpsd, args.progress, args.epochs = False, None, False, False, 0
    work = tempfile.mkdtemp(prefix="ch", dir="/tmp")   # the chip line's name: 31 characters at most
    try:
        logs = {}
        for channels in (12, 16):
            logs[channels] = os.path.join(work, "c%d.qbp" % channels)
            made = rr.write_log(args.chipsim, args.obs, args.nav, logs[channels], "-c", str(channels))
            print("%d channels: %s" % (channels, made.strip().splitlines()[-1]))
        recs = {}
        for channels in (12, 16):
            with open(logs[channels], "rb") as f:
                recs[channels] = records(f.read())
        if [r[:2] for r in recs[12]] != [r[:2] for r in recs[16]]:
            raise RuntimeError("the 12- and 16-channel logs do not hold the same records")
        # the first track message is the chip's epoch at 00:00:00 GPS
        t0 = next(t for i, t, _ in recs[12] if i == 0x0201)
        logs["joined"] = os.path.join(work, "joined.qbp")
        with open(logs["joined"], "wb") as f:
            f.write(joined((recs[16], recs[12], recs[16]), (t0 + 1055000, t0 + 2400000)))
        rr.image(os.path.join(work, "Kavex.img"))
        epochs = rr.real_epochs(args.obs)
        checks = []
        runs = (("c12", 12, False), ("c16", 16, False), ("c16busy", 16, True), ("joined", "joined", False))
        ref = None
        for tag, channels, busy in runs:
            got, nmea, ((drops, _), (unsent, _), (unconverted, _)) = rr.one_run(args, work, logs[channels], tag, busy=busy)
            nmea = nmea.decode("latin-1")
            trace = rr.read(os.path.join(work, tag, "trace.txt"))
            sent, recv, diff = rr.nmea_compare(nmea, got.decode("latin-1"))
            st = rr.stats(rr.gga_fixes(nmea), rr.header_xyz(args.obs), epochs)
            n = st["n"] if st else 0
            what = ("16, 12 and 16 channels joined at 00:17:35 and 00:40:00" if channels == "joined" else
                    "%d channels%s" % (channels, ", pinned beside a busy loop" if busy else ""))
            print("%s: %d sentences, %d real epochs with a fix (of %d)%s" % (
                what, sent, n, len(epochs), ", RMS %.2f / %.2f m" % (st["h"], st["v"]) if st else ""))
            checks += [(drops == 0, "%s: no bus message dropped (%d)" % (what, drops)),
                       (unsent == 0, "%s: no message refused by its ring (%d)" % (what, unsent)),
                       (unconverted == 0, "%s: every record converted (%d not)" % (what, unconverted)),
                       (diff is None, "%s: the client received the engine's %d sentences%s" % (
                           what, sent, "" if diff is None else " (%s)" % diff)),
                       ("buffer full" not in trace, "%s: no \"buffer full\" line in the trace" % what)]
            if ref is None:
                ref = gp(nmea)
                checks.append((n >= len(epochs) - 10, "%s: fixes at %d real epochs (at least %d)" % (
                    what, n, len(epochs) - 10)))
                continue
            mine = gp(nmea)
            k = next((i for i in range(min(len(ref), len(mine))) if ref[i] != mine[i]), None)
            if k is None and len(ref) != len(mine):
                k = min(len(ref), len(mine))
            checks += [(k is None, "%s: the 12-channel playback's %d $GP sentences%s" % (
                           what, len(ref), "" if k is None else ", the first that differs: %s against %s" % (
                               mine[k] if k < len(mine) else "none", ref[k] if k < len(ref) else "none"))),
                       ("ksfsys_kavexThreadRoutine: 0 track epochs not processed" in trace and
                        "ASSERTION FAILED: MP_main" not in trace,
                        "%s: every track epoch processed" % what)]
        return 0 if rr.print_checks(checks) else 1
    except RuntimeError as e:
        print("channels_replay: %s" % e, file=sys.stderr)
        return 2
    finally:
        rr.keep_and_clean(work, args.keep)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""How replay_run.py (and so scripts/run and scripts/bench) judges a run.

1. The bus's dropped-message count: the engine's own count at its end, or,
   from a trace that has none (an excerpt of a real playback that lost
   messages before the playback waited for free queue slots), the last of
   its drop reports, as a lower bound.
1b. The rings' count of messages not sent: the engine's own at its end, or
   the sum of the rings' reports since their last (a lower bound).
1c. The playback's count of records not replayed, damaged (a length word
   out of range, no tail, cut short) or with a message it could not
   convert: the engine's own at its end, or at least one from the
   playback's first report of either kind; through the verdict, one line
   naming the count.
2. The verdict: any dropped message, any message a ring did not send, any
   record the playback could not convert, fixes at fewer than 95 % of the real
   epochs rnx2rtkp solved (all real epochs without rnx2rtkp; a live run
   ended by a count of epochs needs that count), or a client whose NMEA
   sentences are not the engine's, in order and byte for byte, line ends
   included (one lost, doubled, changed, added or short of its carriage
   return, in any of the run's playbacks), fail, the first of them named;
   a client's difference by its first sentence that differs. For a run
   ended while sentences flowed (live, or a playback ended at a given fix),
   both sides up to the client's last whole GGA.
2c. A fix is a GGA with a satellite used and a quality other than 0 and 6
   (dead-reckoned).
3. Observation and navigation files that do not cover the same time (the
   2005 hour with the broadcast ephemerides of 2010) are refused before the
   run: one line on stderr, status 2.
4. A playback whose stand-in withholds every subframe has no fix while
   rnx2rtkp solves every real epoch: the summary states 0 dropped messages
   and the run ends with one line saying why and status 1.
5. An --nmea-out file in a folder that does not exist (or a folder as the
   file) is refused before the run: one line, status 2, nothing replayed.
6. Ctrl-C (SIGINT to the run's process group, as a terminal sends it) while
   the progress line shows the firmware download moving: one line
   "run: interrupted", status 130, no traceback, and no process of the run
   left.

Needs python3 (native lane).
Usage: replay_verdict.py --daemon PATH --chipsim PATH --data DIR
"""
import argparse
import functools
import operator
import os
import re
import select
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "../../..", "testing", "py"))
import replay_run as rr  # noqa: E402
from vr_script import check, session_members, verdict, wait_for  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--daemon", required=True)
    ap.add_argument("--chipsim", required=True)
    ap.add_argument("--data", required=True)
    args = ap.parse_args()
    obs = os.path.join(args.data, "07590920.05o")
    nav = os.path.join(args.data, "07590920.05n")

    # 1
    with open(os.path.join(HERE, "data", "dropping_playback_trace.txt")) as f:
        old = f.read()
    check(rr.bus_drops(old) == (9871, False), "drop reports: at least 9871: %r" % (rr.bus_drops(old),))
    end = "INFO: ksfsys_kavexThreadRoutine: 9874 bus messages dropped (no free queue slot)\n"
    check(rr.bus_drops(old + end) == (9874, True), "the engine's own count: %r" % (rr.bus_drops(old + end),))
    zero = "INFO: ksfsys_kavexThreadRoutine: 0 bus messages dropped (no free queue slot)\n"
    check(rr.bus_drops(zero) == (0, True), "none dropped")

    # 1b
    reports = ("WARNING: QBP ring: QBPMSG 0x0206 dropped, its 4 buffers still unread (1 dropped, 1 since last report)\n"
               "WARNING: QBP ring: QBPMSG 0x0000 dropped, its 24 buffers still unread (3 dropped, 3 since last report)\n"
               "WARNING: QBP ring: QBPMSG 0x0206 dropped, its 4 buffers still unread (5 dropped, 4 since last report)\n"
               "WARNING: QBP ring: QBPMSG 0x0216 of 9 words refused, longer than its ring's 6-word buffers "
               "(1 dropped, 1 since last report)\n")
    check(rr.ring_drops(reports) == (9, False), "ring reports: at least 9: %r" % (rr.ring_drops(reports),))
    unsent = "INFO: ksfsys_kavexThreadRoutine: 5 messages not sent (every buffer of their ring still held, or too long)\n"
    check(rr.ring_drops(zero + unsent) == (5, True), "the engine's ring count: %r" % (rr.ring_drops(zero + unsent),))
    check(rr.ring_drops(reports + unsent) == (5, True), "the engine's count before the reports")
    none = "INFO: ksfsys_kavexThreadRoutine: 0 messages not sent (every buffer of their ring still held, or too long)\n"
    check(rr.ring_drops(zero + none) == (0, True), "none not sent")
    check(rr.ring_drops(zero) == (0, False), "no ring line: none seen")

    # 1c
    first = ("WARNING: PGML_playback: QBPMSG 0x0201 of 226 words at 2050100 ms: shorter than its byte-order "
             "layout; not replayed (such records are counted)\n")
    left = "INFO: ksfsys_kavexThreadRoutine: 2385 playback records not replayed (their message could not be converted)\n"
    check(rr.unconverted(first) == (1, False), "the first report: at least 1: %r" % (rr.unconverted(first),))
    check(rr.unconverted(first + left) == (2385, True), "the engine's count: %r" % (rr.unconverted(first + left),))
    check(rr.unconverted(zero + none) == (0, False), "no playback line: none seen")
    check(rr.unconverted(left.replace("2385", "0")) == (0, True), "none not converted")
    damaged = ("WARNING: PGML_playback: record at byte 6108 of 298 words: no tail where its length puts it; "
               "not replayed (such records are counted)\n")
    four = ("INFO: ksfsys_kavexThreadRoutine: 4 playback records not replayed (damaged, or their message could "
            "not be converted)\n")
    check(rr.unconverted(damaged) == (1, False), "a damaged record's report: at least 1: %r" % (
        rr.unconverted(damaged),))
    check(rr.unconverted(damaged + four) == (4, True), "the engine's count of damaged records: %r" % (
        rr.unconverted(damaged + four),))
    line = rr.verdict([("", (0, True))], 119, 120, True, 120, 0, [("", 23434, 23434, None)], [("", (0, True))],
                      [("", rr.unconverted(zero + none + damaged + four))])
    check(line == "the playback did not replay 4 records (damaged, or their message could not be converted)",
          "damaged records fail the run in one line naming them: %r" % line)

    # 2: (runs' drops, fixes, rnx2rtkp's, rnx2rtkp there, real epochs, live count[, clients]) -> fails?
    clean = [("", (0, True))]
    all_in = [("", 23434, 23434, None)]
    lost = "sentence 17: the engine's \"$GPGSV,3,1,10\", the client's \"$GPGGA,1\""
    cases = [
        ("the idle machine's 119 of 120", clean, 119, 120, True, 120, 0, None),
        ("exactly 95 %", clean, 114, 120, True, 120, 0, None),
        ("one below 95 %", clean, 113, 120, True, 120, 0, "fewer than 95 % (114)"),
        ("95 % of 20 rounds up to 19", clean, 18, 20, True, 120, 0, "fewer than 95 % (19)"),
        ("rnx2rtkp solved 20, 19 fixes", clean, 19, 20, True, 120, 0, None),
        ("no fix at all", clean, 0, 120, True, 120, 0, "fixes at 0 of the 120 real epochs"),
        ("one dropped message", [("", (1, True))], 119, 120, True, 120, 0, "the bus dropped 1 messages"),
        ("a drop in the second playback", clean + [(" (second)", (3, False))], 119, 120, True, 120, 0,
         "the bus dropped 3 messages"),
        ("without rnx2rtkp: all real epochs", clean, 113, 0, False, 120, 0, "(rnx2rtkp not installed)"),
        ("without rnx2rtkp: 114 of 120", clean, 114, 0, False, 120, 0, None),
        ("rnx2rtkp solved none", clean, 0, 0, True, 120, 0, "rnx2rtkp solved none"),
        ("live run ended by 10 epochs", clean, 10, 120, True, 120, 10, None),
        ("live window ended at 9 of 10", clean, 9, 120, True, 120, 10, "(10 wanted)"),
        ("every sentence received", clean, 119, 120, True, 120, 0, None, all_in),
        ("one sentence lost", clean, 119, 120, True, 120, 0,
         "the client's NMEA sentences differ from the engine's (23434 sent, 23433 received), the first at " + lost,
         [("", 23434, 23433, lost)]),
        ("lost in the second playback", clean, 119, 120, True, 120, 0,
         "differ from the engine's (second playback) (23434 sent, 23200 received), the first at " + lost,
         all_in + [(" (second playback)", 23434, 23200, lost)]),
        ("lost in a live run ended by 10 epochs", clean, 10, 120, True, 120, 10, "(1500 sent, 1400 received)",
         [("", 1500, 1400, lost)]),
        ("as many received as sent, one differs", clean, 119, 120, True, 120, 0, "(23434 sent, 23434 received)",
         [("", 23434, 23434, lost)]),
        ("drops are named before a loss", [("", (2, True))], 119, 120, True, 120, 0, "the bus dropped 2",
         [("", 23434, 23000, lost)]),
        ("too few fixes are named before a loss", clean, 0, 120, True, 120, 0, "fixes at 0 of the 120",
         [("", 23434, 23000, lost)]),
        ("a live run short of its epochs: named before a loss", clean, 9, 120, True, 120, 10, "(10 wanted)",
         [("", 1500, 1400, lost)]),
        ("5 messages not sent by their ring, every sentence received", clean, 119, 120, True, 120, 0,
         "the engine's rings did not send 5 messages", all_in, [("", (5, True))]),
        ("a ring's drop in the second playback", clean, 119, 120, True, 120, 0,
         "the engine's rings did not send 1 messages", all_in, [("", (0, True)), (" (second)", (1, False))]),
        ("no ring drop", clean, 119, 120, True, 120, 0, None, all_in, [("", (0, True))]),
        ("bus drops are named before ring drops", [("", (2, True))], 119, 120, True, 120, 0, "the bus dropped 2",
         all_in, [("", (5, True))]),
        ("ring drops are named before too few fixes", clean, 0, 120, True, 120, 0, "rings did not send 5",
         all_in, [("", (5, True))]),
        ("2385 records not converted, every sentence received", clean, 35, 120, True, 120, 0,
         "the playback did not replay 2385 records (damaged, or their message could not be converted)", all_in,
         [("", (0, True))], [("", (2385, True))]),
        ("one record not converted in the second playback", clean, 119, 120, True, 120, 0,
         "the playback did not replay 1 records", all_in, [("", (0, True))],
         [("", (0, True)), (" (second playback)", (1, False))]),
        ("every record converted", clean, 119, 120, True, 120, 0, None, all_in, [("", (0, True))],
         [("", (0, True))]),
        ("ring drops are named before records not converted", clean, 119, 120, True, 120, 0,
         "rings did not send 5", all_in, [("", (5, True))], [("", (3, True))]),
    ]
    for what, runs, mine, solved, have, real, live, want, *clients in cases:
        got = rr.verdict(runs, mine, solved, have, real, live, *clients)
        check((got is None) if want is None else (got is not None and want in got),
              "%s: %r" % (what, got))

    # The client's sentences against the engine's: (engine's, client's, run
    # ended early) -> (sent, received, the first difference or None).
    def nmea(*s):
        return "".join("$%s*%02X\r\n" % (x, functools.reduce(operator.xor, map(ord, x))) for x in s)
    gga = ["GPGGA,%06d.000,3509.65,N,13936.83,E,1,08,1.1,43.2,M,37.7,M,," % t for t in range(3)]
    gsv = ["GPGSV,1,1,01,%02d,40,083,46" % p for p in range(3)]
    s = [nmea(x) for x in (gga[0], gsv[0], gga[1], gsv[1], gga[2], gsv[2])]
    whole = "".join(s)

    def at(k, a, b):
        return "sentence %d: the engine's %s, the client's %s" % (k, a, b)
    # a sentence as the line shows it: at most 44 characters, from 12 before the first that differs
    g0, g1, g2 = ('"$GPGGA,%06d.000,3509.65,N,13936.83,E,1,08,..."' % t for t in range(3))
    v0, v1 = '"$GPGSV,1,1,01,00,40,083,46*45\\r\\n"', '"$GPGSV,1,1,01,01,40,083,46*44\\r\\n"'
    tail = '"...%s,N,13936.83,E,1,08,1.1,43.%s,M,37.7,M,,*%s\\r\\n"'
    cases = [
        ("all received", whole, whole, False, (6, 6, None)),
        ("noise between sentences is no sentence", whole, "\r\n" + s[0] + "\r\n" + "".join(s[1:]), False,
         (6, 6, None)),
        ("one lost in the middle", whole, "".join(s[:2] + s[3:]), False, (6, 5, at(3, g1, v1))),
        ("one doubled", whole, "".join(s[:3] + s[2:]), False, (6, 7, at(4, v1, g1))),
        ("one lost and one doubled: as many", whole, "".join(s[:1] + s[2:4] + s[3:]), False,
         (6, 6, at(2, v0, g1))),
        ("one changed byte, checksum left", whole, "".join(s[:2] + [s[2].replace("43.2,", "43.3,")] + s[3:]),
         False, (6, 6, at(3, tail % ("5", "2", "6A"), tail % ("5", "3", "6A")))),
        ("a control character", whole, whole.replace("01,01,40", "01,0\x01,40"), False,
         (6, 6, at(4, v1, '"$GPGSV,1,1,01,0\\x01,40,083,46*44\\r\\n"'))),
        ("a bad checksum is a changed sentence", whole, whole.replace("*", "*0", 1), False,
         (6, 6, at(1, tail % ("", "2", "6B"), tail % ("", "2", "06B")))),
        ("a sentence that lost its carriage return", whole, whole.replace(",,*6A\r\n", ",,*6A\n"), False,
         (6, 6, at(3, tail % ("5", "2", "6A"), (tail % ("5", "2", "6A")).replace("\\r", "")))),
        ("one more at the end", whole, whole + s[0], False, (6, 7, at(7, "none", g0))),
        ("the tail lost at the end of a playback", whole, "".join(s[:4]), False, (6, 4, at(5, g2, "none"))),
        ("the tail not yet sent when a live run ended", whole, "".join(s[:4]), True, (3, 3, None)),
        ("lost before the client's last GGA of a live run", whole, "".join(s[:1] + s[2:4]), True,
         (3, 2, at(2, v0, g1))),
        ("nothing received", whole, "", True, (6, 0, at(1, g0, "none"))),
    ]
    for what, sent, got, cut, want in cases:
        r = rr.nmea_compare(sent, got, cut)
        check(r == want, "%s: %r" % (what, r))
    # Through the verdict: one line naming the first difference, or none.
    for what, sent, got, cut, want in cases:
        n_sent, n_got, diff = rr.nmea_compare(sent, got, cut)
        line = rr.verdict(clean, 119, 120, True, 120, 0, [("", n_sent, n_got, diff)])
        check((line is None) == (diff is None) and (line is None or ("\n" not in line and diff in line)),
              "verdict, %s: %r" % (what, line))

    # With a non-default NmeaOutputRate the engine's trace holds every
    # sentence it built and the port lets out only the rated ones: the
    # client is compared with what the rate filter lets out.
    rates = [("2,1,3,0", (2, 1, 3, 0)), ("2,,3,1", (2, 0, 3, 1)), ("2,1,3,1 ", (2, 1, 3, 1)),
             ("2,1,3", (1, 1, 1, 1)), ("2,1,3,1x", (1, 1, 1, 1)), ("4294967296,1,1,1", (1, 1, 1, 1)),
             (None, (1, 1, 1, 1))]
    for text, want in rates:
        got = rr.output_rates([("NmeaOutputRate", text)] if text is not None else [])
        check(got == want, "NmeaOutputRate %r: %r" % (text, got))
    epochs = []
    for t in range(1, 7):
        epochs.append([nmea("GPGGA,%06d.000,3509.65,N,13936.83,E,1,08,1.1,43.2,M,37.7,M,," % t),
                       nmea("GPGSA,A,3,03,07,08,11,,,,,,,,,1.8,1.1,1.5"), nmea("GPRMC,%06d.000,A,,,,,,,,,,A" % t),
                       nmea("PQLM,QUAL,%06d.000,0.6,0.4,0.15,0.1,1.54,1.0,0.1" % t),
                       nmea("GPGSV,1,1,01,%02d,40,083,46" % t)])
    built = "".join("".join(e) for e in epochs)
    # GGA on the fix counts 2, 4, 6; GSA always; GSV on 3, 6; RMC never.
    rated = "".join(e[0] * (t % 2 == 0) + e[1] + e[3] + e[4] * (t % 3 == 0) for t, e in enumerate(epochs, 1))
    gsa1 = '"$GPGSA,A,3,03,07,08,11,,,,,,,,,1.8,1.1,1.5*3..."'
    rows = [
        ("the rated sentences received", (2, 1, 3, 0), built, rated, (17, 17, None)),
        ("every sentence received although rated", (2, 1, 3, 0), built, built,
         (17, 30, at(1, gsa1, '"$GPGGA,000001.000,3509.65,N,13936.83,E,1,08,..."'))),
        ("one rated GGA lost", (2, 1, 3, 0), built, rated.replace(epochs[3][0], ""),
         (17, 16, at(9, '"$GPGGA,000004.000,3509.65,N,13936.83,E,1,08,..."', gsa1))),
        ("default rates: every sentence", (1, 1, 1, 1), built, built, (30, 30, None)),
    ]
    for what, r8, sent, got, want in rows:
        r = rr.nmea_compare(sent, got, False, r8)
        check(r == want, "rates %r, %s: %r" % (r8, what, r))

    # 2c: the GGA sentences that count as fixes (the run's figures and its
    # 95 %): from satellites only, not a dead-reckoned one.
    rows = [("quality 1, 8 satellites", "1,08", True), ("quality 2, 8 satellites", "2,08", True),
            ("no fix", "0,00", False), ("no fix, satellites in view", "0,05", False),
            ("dead-reckoned, no satellite", "6,00", False), ("dead-reckoned, a count", "6,04", False),
            ("quality 1 without a satellite", "1,00", False), ("no quality", ",08", False)]
    for what, fields, want in rows:
        text = nmea("GPGGA,000001.000,3509.65,N,13936.83,E,%s,1.1,43.2,M,37.7,M,," % fields)
        got = (len(rr.gga_fixes(text)), len(rr.gga_by_time(text)), len(rr.gga_times(text)))
        check(got == ((1, 1, 1) if want else (0, 0, 0)), "GGA %s: a fix %s: %r" % (what, want, got))

    # 3
    cases = [(nav, None), (os.path.join(args.data, "brdc1820.10n"), "2010-07-01"),
             (os.path.join(args.data, "brdc1830.10n"), "2010-07-02")]
    for n, want in cases:
        got = rr.coverage(obs, n)
        check((got is None) if want is None else (got is not None and "do not cover the same time" in got
                                                  and "2005-04-02 00:00 to 2005-04-02 00:59" in got
                                                  and want in got),
              "coverage of %s: %r" % (os.path.basename(n), got))
    run = [sys.executable, os.path.join(HERE, "..", "replay_run.py"), "--daemon", args.daemon,
           "--chipsim", args.chipsim]
    r = subprocess.run(run + [obs, os.path.join(args.data, "brdc1820.10n")], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, timeout=300)
    lines = r.stderr.strip().splitlines()
    check(r.returncode == 2 and len(lines) == 1 and lines[0].startswith("run: ")
          and lines[0].endswith("do not cover the same time") and "gvrsvcd" not in r.stdout,
          "files of 2005 and 2010: one line, status 2, no run: %d %r %r" % (r.returncode, lines, r.stdout))

    # 4
    r = subprocess.run(run + ["--withhold", "-1", obs, nav], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True, timeout=900)
    lines = r.stderr.strip().splitlines()
    check(r.returncode == 1, "no fix: status %d" % r.returncode)
    check("bus     : 0 messages dropped (no free queue slot)" in r.stdout, "the summary states the drops")
    check(len(lines) == 1 and lines[0].startswith("run: fixes at 0 of the 120 real epochs"),
          "one line saying why: %r" % lines)

    # 5
    for out, say in (("/no/such/dir/x.nmea", "no such folder /no/such/dir"), (HERE, "is a folder")):
        r = subprocess.run(run + ["--nmea-out", out, obs, nav], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, timeout=300)
        lines = r.stderr.strip().splitlines()
        check(r.returncode == 2 and r.stdout == "" and len(lines) == 1 and lines[0].startswith("run: --nmea-out")
              and say in lines[0], "--nmea-out %s: one line, status 2, nothing replayed: %d %r %r" % (
                  out, r.returncode, lines, r.stdout[:200]))

    # 6
    p = subprocess.Popen(run + ["--progress", obs, nav], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         start_new_session=True)
    seen = bytearray()

    def downloading():
        if select.select([p.stdout], [], [], 0.2)[0]:
            seen.extend(os.read(p.stdout.fileno(), 65536))
        return re.search(rb"firmware download: \d+ of \d+ bytes at the stand-in", seen) is not None
    moving = wait_for(lambda: downloading() or p.poll() is not None, 120) and p.poll() is None
    check(moving, "the progress line shows the firmware download: %r" % bytes(seen[-300:]))
    members = session_members(p.pid)
    os.killpg(p.pid, signal.SIGINT)
    out, err = p.communicate(timeout=120)
    lines = err.decode(errors="replace").strip().splitlines()
    check(p.returncode == 130 and lines == ["run: interrupted"],
          "Ctrl-C: one line, status 130: %d %r" % (p.returncode, lines))
    check(wait_for(lambda: not session_members(p.pid), 5),
          "Ctrl-C: no process of the run left (had %r, left %r)" % (members, session_members(p.pid)))
    check(len(members) >= 3, "the run had the stand-in, the daemon and the client: %r" % members)
    return verdict()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""qbp_decode.py over both kinds of protocol log.

1. The chip stand-in's log: chipsim writes the station hour as a ".qbp" log
   (chipsim -o OBS -n NAV -q FILE); every record it says it wrote is decoded,
   as many subframes as it says it made. Its 16-channel log (-c 16) joined
   with it (16-channel records, then 12-channel, then 16 again) decodes as
   the two logs do, record by record.
2. The daemon's own log: data/daemon_protolog.qbp, the first 220 records of
   the log that gvrsvcd wrote ("Kavex:LogQbp=1") while it played the station
   hour back; every record is decoded, the clock offset 0x0704 and the
   chip's start notice 0x0809 among them.
3. The daemon's log with one record's id changed to one outside the
   catalogue, a few stray bytes between two records and the last record cut
   short: that record is shown as an unknown id, every other record is
   decoded, the stray bytes and the cut are reported on standard error, and
   the status is 0.
4. Bad input and usage, a table: -h and --help give the usage (status 0);
   an empty file, a file that holds no record (text, stray bytes only, a
   record cut short) end with one line on standard error and status 1; a
   missing file and a missing argument with status 2.
5. Output into a pipe that the reader closes after one line (as head does):
   the decoder ends quietly, nothing on standard error.
6. Output to a full device (/dev/full), of a log and of the help: one line
   on standard error, status 1, no traceback.

Usage: qbp_decode_logs.py --chipsim PATH OBS NAV
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../..", "testing", "py"))
from vr_script import check, verdict  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DECODER = os.path.join(HERE, "qbp_decode.py")
DAEMON_LOG = os.path.join(HERE, "data", "daemon_protolog.qbp")
LINE = re.compile(r"^id=([0-9a-f]{4}) n=(\d+) seq=[0-9a-f]{4} time=[0-9a-f]{8} words=((?:[0-9a-f]{4} ?)+)$")


def decode(path):
    r = subprocess.run([sys.executable, DECODER, path], capture_output=True, text=True)
    return r.returncode, r.stdout.splitlines(), r.stderr


def decoded(lines):
    """Lines of decoded records whose word count is the record's N."""
    out = []
    for line in lines:
        m = LINE.match(line)
        if m and len(m.group(3).split()) == int(m.group(2)):
            out.append(m.group(1))
    return out


def record_offsets(data):
    """Start of each record of a log written whole (walked by its lengths)."""
    out, pos = [], 0
    while pos + 12 <= len(data):
        out.append(pos)
        pos += 12 + 2 * struct.unpack_from(">H", data, pos + 2)[0]
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--chipsim", required=True)
    ap.add_argument("obs")
    ap.add_argument("nav")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="qbp_decode_")
    try:
        # 1. The chip stand-in's log.
        stand = os.path.join(work, "standin.qbp")
        r = subprocess.run([args.chipsim, "-o", args.obs, "-n", args.nav, "-q", stand], capture_output=True,
                           text=True)
        check(r.returncode == 0, "chipsim wrote the stand-in's log: %r" % r.stderr)
        wrote = re.search(r"wrote (\d+) records", r.stdout)
        made = re.search(r"(\d+) subframes", r.stdout)
        rc, lines, err = decode(stand)
        ids = decoded(lines)
        check(rc == 0 and err == "", "stand-in's log: status 0, nothing on standard error (%r, %r)" % (rc, err[-300:]))
        check(wrote is not None and len(lines) == len(ids) == int(wrote.group(1)),
              "stand-in's log: every record decoded (%d lines, %d decoded, chipsim: %s)"
              % (len(lines), len(ids), wrote.group(0) if wrote else r.stdout))
        check(made is not None and ids.count("0202") == int(made.group(1)),
              "stand-in's log: every subframe decoded (%d, chipsim: %s)"
              % (ids.count("0202"), made.group(0) if made else "-"))
        check({"0201", "0409", "070b", "0809"} <= set(ids), "stand-in's log: ids %s" % sorted(set(ids)))
        wide = os.path.join(work, "standin16.qbp")
        r = subprocess.run([args.chipsim, "-o", args.obs, "-n", args.nav, "-q", wide, "-c", "16"],
                           capture_output=True, text=True)
        check(r.returncode == 0, "chipsim wrote the 16-channel log: %r" % r.stderr)
        with open(stand, "rb") as f:
            narrow_data = f.read()
        with open(wide, "rb") as f:
            wide_data = f.read()
        a, b = record_offsets(narrow_data), record_offsets(wide_data)
        third = len(a) // 3
        if len(a) == len(b) and third > 0:
            def cut(data, offsets, i, j):
                return data[offsets[i]:offsets[j] if j < len(offsets) else len(data)]
            joined = os.path.join(work, "joined.qbp")
            with open(joined, "wb") as f:
                f.write(cut(wide_data, b, 0, third) + cut(narrow_data, a, third, 2 * third) +
                        cut(wide_data, b, 2 * third, len(b)))
            _, wide_lines, _ = decode(wide)
            rc, joined_lines, err = decode(joined)
            want = wide_lines[:third] + lines[third:2 * third] + wide_lines[2 * third:]
            check(rc == 0 and err == "" and joined_lines == want,
                  "16-, 12- and 16-channel records joined: each decoded as in its own log (%d of %d lines differ)"
                  % (sum(1 for x, y in zip(joined_lines, want) if x != y) + abs(len(joined_lines) - len(want)),
                     len(want)))
        else:
            check(False, "the 12- and 16-channel logs hold %d and %d records" % (len(a), len(b)))

        # 2. The daemon's own log.
        rc, lines, err = decode(DAEMON_LOG)
        ids = decoded(lines)
        check(rc == 0 and err == "", "daemon's log: status 0, nothing on standard error (%r, %r)" % (rc, err[-300:]))
        with open(DAEMON_LOG, "rb") as f:
            data = f.read()
        offsets = record_offsets(data)
        check(len(offsets) == 220 and len(lines) == len(ids) == 220,
              "daemon's log: all 220 records decoded (%d lines, %d decoded)" % (len(lines), len(ids)))
        check({"0704", "0809", "0201", "0202", "0501"} <= set(ids), "daemon's log: ids %s" % sorted(set(ids)))

        # 3. Damaged: an id outside the catalogue, stray bytes, a cut end.
        bad = bytearray(data)
        k = offsets[5]
        # The message's first word, as the frame carries it: 0x0B01.
        bad[k + 8:k + 10] = bytes([0x0B, 0x01])
        cut = offsets[219] + 20
        damaged = bytes(bad[:offsets[100]]) + b"\x00\xfc\x17" + bytes(bad[offsets[100]:cut])
        path = os.path.join(work, "damaged.qbp")
        with open(path, "wb") as f:
            f.write(damaged)
        rc, lines, err = decode(path)
        ids = decoded(lines)
        check(rc == 0, "damaged log: status 0 (%r)" % rc)
        check(len(lines) == 219 and len(ids) == 218, "damaged log: 219 records shown, 218 decoded (%d, %d)"
              % (len(lines), len(ids)))
        check(len(lines) > 5 and re.match(r"^id=0b01 n=\d+ seq=[0-9a-f]{4} time=[0-9a-f]{8} unknown id, link words=0b01 ",
                                           lines[5]) is not None,
              "damaged log: the record of id 0x0B01 shown as an unknown id: %r" % (lines[5][:80] if len(lines) > 5 else ""))
        check("skipped 3 bytes that are no record at offset %d" % offsets[100] in err,
              "damaged log: the stray bytes are reported: %r" % err)
        check("record cut short at offset %d" % (offsets[219] + 3) in err,
              "damaged log: the cut record is reported: %r" % err)

        # 4. Bad input and usage: (what, arguments or file content, status, stdout holds, stderr's one line holds).
        cases = [
            ("-h", ["-h"], 0, "usage: qbp_decode.py", None),
            ("--help", ["--help"], 0, "usage: qbp_decode.py", None),
            ("an empty file", b"", 1, None, "empty file"),
            ("a text file", b"no log here\n", 1, None, "not a protocol log"),
            ("stray bytes only", b"\x00\xfc\x17" * 10, 1, None, "not a protocol log"),
            ("a record cut short alone", data[:20], 1, None, "not a protocol log"),
            ("a missing file", [os.path.join(work, "none.qbp")], 2, None, "No such file"),
        ]
        for what, given, want_rc, want_out, want_err in cases:
            if isinstance(given, bytes):
                path = os.path.join(work, "case.qbp")
                with open(path, "wb") as f:
                    f.write(given)
                given = [path]
            r = subprocess.run([sys.executable, DECODER] + given, capture_output=True, text=True)
            err = r.stderr.splitlines()
            check(r.returncode == want_rc, "%s: status %d, wanted %d" % (what, r.returncode, want_rc))
            if want_out:
                check(r.stdout.startswith(want_out) and not err, "%s: usage on stdout: %r %r" % (what, r.stdout[:80], err))
            if want_err:
                check(r.stdout == "" and len(err) == 1 and want_err in err[0] and "Traceback" not in r.stderr,
                      "%s: one line saying %r: %r" % (what, want_err, err))
        r = subprocess.run([sys.executable, DECODER], capture_output=True, text=True)
        check(r.returncode == 2 and "usage: qbp_decode.py" in r.stderr and "Traceback" not in r.stderr,
              "no argument: usage and status 2: %d %r" % (r.returncode, r.stderr))

        # 5. A reader that closes the pipe after one line.
        p = subprocess.Popen([sys.executable, DECODER, stand], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first = p.stdout.readline()
        p.stdout.close()
        err = p.stderr.read().decode(errors="replace")
        p.wait()
        check(first.startswith(b"id=") and err == "" and p.returncode in (0, -13),
              "a closed pipe: ends quietly (status %r, stderr %r)" % (p.returncode, err[-300:]))

        # 6. A full output device: one line, status 1.
        for what, given in (("a log", [stand]), ("the help", ["-h"])):
            with open("/dev/full", "w") as full:
                r = subprocess.run([sys.executable, DECODER] + given, stdout=full, stderr=subprocess.PIPE, text=True)
            check(r.returncode == 1 and r.stderr == "qbp_decode.py: standard output: No space left on device\n",
                  "%s to a full device: one line, status 1: %d %r" % (what, r.returncode, r.stderr[-300:]))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return verdict()


if __name__ == "__main__":
    sys.exit(main())

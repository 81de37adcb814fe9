#!/usr/bin/env python3
"""End-to-end playback: gvrsvcd replays a recording in playback mode.

A recording is written here from the record format (sync FC D2, N words,
time low half first, message with 16-bit fields high byte first and 32-bit
fields low half first, sequence, tail 12 34). The daemon boots the chip
stand-in (chipsim), then, because "Kavex:PgmlPlaybackFile" names the
recording, runs the engine on its service worker (no engine thread) until
the recording ends. With "Kavex:LogQbp" on, the protocol log is written
directly in playback mode: every message sent on the bus is framed with the
engine clock at that moment, so the new log shows what the replay put on
the bus and when.

Checks: the replayed messages appear in the daemon's own log in recorded
order, renumbered where playback renumbers them, each stamped with its
recorded time; dropped ones are absent; two records the playback cannot
convert (an acquisition failure shorter than its layout, a stop notice
0x0803 without one) and two damaged ones (a length word of 0x7FFF, a
record cut in half before the last, which is replayed) are not replayed,
the first is traced once, and the engine's end gives their count in the
trace and the application log; the service traces the playback
start and end events (10 and 11) and the engine stops after the end
("Kavex stopping playback"), all before the worker logs that the engine
started; no engine thread ran; SIGTERM then ends the daemon with status 0.
The main job's check (replay_run.py, as scripts/run uses it) reads the
count from the trace and fails that run naming the 4 records; the 2 zero
bytes before the first record are said apart and fail nothing.

A second run replays the chip stand-in's own recording of the station
hour's first seconds with 5 bytes of garbage between two records and a
record repeated: nothing is counted as not replayed and the main job's
check passes; the garbage and the repeat are each said in one line.

Usage: playback_e2e.py --daemon PATH --chipsim PATH
"""
import argparse
import glob
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../..", "testing", "py"))
sys.path.insert(0, os.path.join(HERE, "../../..", "platform", "chip"))
from vr_script import FAILURES, check, wait_for, read_quiet, stop  # noqa: E402
import replay_run as rr  # noqa: E402


W, L = 2, 4
INFO = [(W, 4)]
ACQ_FAIL = [(W, 4), (L, 1)]
RTC_READ = [(W, 4), (L, 2), (W, 2), (L, 3), (W, 2), (L, 6), (W, 2), (L, 2)]
PPS_ACK = [(W, 4), (L, 1)]


def layout_words(layout):
    return sum(n * (2 if c == L else 1) for c, n in layout)


def message(msg_id, flags, layout, tag):
    n = layout_words(layout)
    return [msg_id, flags, n - 3] + [(tag + 0x101 * k) & 0xFFFF for k in range(3, n)]


def wire_body(words, layout):
    out, k = b"", 0
    for code, count in layout:
        for _ in range(count):
            if code == L:  # host words: high first; wire: low half first
                out += struct.pack(">HH", words[k + 1], words[k])
                k += 2
            else:
                out += struct.pack(">H", words[k])
                k += 1
    return out


def record(words, layout, ms, seq):
    return (b"\xFC\xD2" + struct.pack(">H", len(words)) + struct.pack(">HH", ms & 0xFFFF, ms >> 16) +
            wire_body(words, layout) + struct.pack(">HH", seq, 0x1234))


def decode_log(data):
    """(time, id, flags, payload words as on the wire) of each record."""
    out, at = [], 0
    while at + 12 <= len(data):
        if data[at] != 0xFC or data[at + 1] != 0xD2:
            at += 1
            continue
        n = struct.unpack(">H", data[at + 2:at + 4])[0]
        lo, hi = struct.unpack(">HH", data[at + 4:at + 8])
        body = data[at + 8:at + 8 + 2 * n]
        if len(body) < 2 * n or n < 3:
            break
        w = struct.unpack(">%dH" % n, body)
        out.append((hi << 16 | lo, w[0], w[1], body))
        at += 12 + 2 * n
    return out


def image(path):
    """A small synthetic firmware image for a CV2710."""
    block = bytes([0xBA, 0xAB, 0xAD, 0xDE, 0xEF, 0xBE, 0xAB, 0x0C]) + struct.pack("<I", 0xC2710E55)
    data = b"demo" + block + b"code"
    body = b"qLIM" + b"D" + struct.pack(">II", 0x1000, len(data)) + data + b"E" + struct.pack(">II", 0, 0)
    a = b = 0
    for x in body:
        a = (a + x) & 0xFFFF
        b = (b + a) & 0xFFFF
    ck = ((((b >> 8) + (b & 0xFF)) & 0xFF) << 8 | ((a & 0xFF) + (a >> 8))) & 0xFFFF
    with open(path, "wb") as f:
        f.write(b"ud" + body + struct.pack(">H", ck))


def start_run(args, root, rec):
    """Boots the chip stand-in and the daemon replaying rec in root (made
    here); (stand-in, daemon or None, application log, trace, log folder)."""
    for d in ("var/run", "var/log", "logs"):
        os.makedirs(os.path.join(root, d))
    chip = os.path.join(root, "gps0")
    ini = os.path.join(root, "Kavex.ini")
    klog = os.path.join(root, "Kavex.log")
    trace = os.path.join(root, "trace.txt")
    logs = os.path.join(root, "logs")
    image(os.path.join(root, "Kavex.img"))
    sim_out = open(os.path.join(root, "chipsim.out"), "w+")
    sim = subprocess.Popen([os.path.abspath(args.chipsim), "-k", "2710", "-l", chip],
                           stdout=sim_out, stderr=subprocess.STDOUT)
    if not check(wait_for(lambda: os.path.islink(chip), 10), "chip stand-in ready"):
        return sim, None, klog, trace, logs
    with open(ini, "w") as f:
        f.write("[Kavex]\n"
                "AutoStartService=1\nAutoStart=1\n"
                "ChipID=2710\nReceiverComPortName=%s\nReceiverComPortBootSpeed=460800\n"
                "GmlImagePath=%s\nKavexFlashPath=%s\n"
                "NmeaComPort1Name=%s\n"
                "DebugLogPath=%s\nDebugLogTraceFile=%s\nDebugLogTraceLevel=0xF0000001\n"
                "LogFolder=%s\nLogQbp=1\nPgmlPlaybackFile=%s\n"
                % (chip, os.path.join(root, "Kavex.img"), os.path.join(root, "Kavex.fsh"),
                   os.path.join(root, "no-nmea-device"), klog, trace, logs, rec))
    out = open(os.path.join(root, "daemon.out"), "w+")
    env = dict(os.environ, VORN_ROOT=root)
    daemon = subprocess.Popen([os.path.abspath(args.daemon), "-n", "-c", ini], cwd=root, env=env,
                              stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    return sim, daemon, klog, trace, logs


def main_check(tr):
    """The main job's verdict on a playback's trace: its line, or None."""
    return rr.verdict([("", rr.bus_drops(tr))], 119, 120, True, 120, 0, [], [("", rr.ring_drops(tr))],
                      [("", rr.unconverted(tr))])


def records_of(data):
    """The whole records of a recording, in order."""
    out, at = [], 0
    while at + 12 <= len(data):
        n = struct.unpack(">H", data[at + 2:at + 4])[0]
        out.append(data[at:at + 12 + 2 * n])
        at += 12 + 2 * n
    return out


def second_run(args, root):
    """The stand-in's recording with garbage between two records and a
    record repeated: nothing lost, the main job passes."""
    seed = os.path.join(HERE, "data", "playback_fuzz_seeds", "standin_12ch_head.qbp")
    recs = records_of(read_quiet(seed, "rb"))
    check(len(recs) == 35, "the stand-in's recording holds 35 records (%d)" % len(recs))
    recs[5] += b"\x00\x11\xFC\x22\x33"
    recs[9] += recs[9]
    os.makedirs(root)
    rec = os.path.join(root, "recording.qbp")
    with open(rec, "wb") as f:
        f.write(b"".join(recs))
    sim, daemon, klog, trace, _ = None, None, "", "", ""
    try:
        sim, daemon, klog, trace, _ = start_run(args, root, rec)
        check(daemon is not None and wait_for(lambda: "INFO: Kavex GPS started" in read_quiet(klog), 90),
              "the worker finishes the second playback run")
        tr = read_quiet(trace)
        check(rr.unconverted(tr) == (0, True), "nothing lost: %r" % (rr.unconverted(tr),))
        check(rr.passed_over(tr) == (5, 1), "5 bytes skipped, 1 record repeated: %r" % (rr.passed_over(tr),))
        check(main_check(tr) is None, "the main job passes: %r" % main_check(tr))
        said = [x for x in read_quiet(klog).splitlines() if "playback:" in x]
        check(len(said) == 2 and said[0].endswith("WARNING: playback: 5 bytes between records skipped (no record)")
              and said[1].endswith("WARNING: playback: 1 repeated records replayed once"),
              "the application log says each once: %r" % said)
    finally:
        if daemon:
            stop(daemon)
        if sim:
            stop(sim)
    return trace, klog


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--daemon", required=True)
    ap.add_argument("--chipsim", required=True)
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="pb", dir="/tmp")  # the chip line name holds 31 characters
    rec = os.path.join(root, "recording.qbp")

    # The recording: (time, words, layout, replayed as (id, flags) or None).
    # Each replayed message carries its own tag in word 3, so the daemon's
    # log can be matched whatever the chip stand-in adds to the bus.
    plan = [
        (5000, message(0x0809, 0x0200, INFO, 0x7A01), INFO, (0x0809, 0x0211)),
        (5100, message(0x0205, 0x0200, ACQ_FAIL, 0x7A02), ACQ_FAIL, (0x0205, 0x0200)),
        (5100, message(0x0105, 0x0000, INFO, 0x7A03), INFO, None),
        (7300, message(0x070B, 0x0200, RTC_READ, 0x7A04), RTC_READ, (0x070B, 0x0200)),
        (6200, message(0x0205, 0x0200, ACQ_FAIL, 0x7A05), ACQ_FAIL, (0x0205, 0x0200)),
        (6250, message(0x070D, 0x0200, PPS_ACK, 0x7A09), PPS_ACK, (0x070D, 0x0200)),
        (6300, message(0x0205, 0x0200, INFO, 0x7A07), INFO, None),
        (6400, message(0x0803, 0x0200, INFO, 0x7A08), INFO, None),
        (0x00012345, message(0x0802, 0x0200, INFO, 0x7A06), INFO, (0x0802, 0x0211)),
    ]
    data = b"\x00\x00"
    for seq, (ms, words, layout, _) in enumerate(plan):
        if seq == len(plan) - 1:
            # Two damaged records before the last: a length word of 0x7FFF,
            # and one cut in half that the last would follow.
            bad = bytearray(record(message(0x0205, 0x0200, ACQ_FAIL, 0x7A0A), ACQ_FAIL, 6500, 20))
            bad[2:4] = b"\x7F\xFF"
            rtc = record(message(0x070B, 0x0200, RTC_READ, 0x7A0B), RTC_READ, 6600, 21)
            data += bytes(bad) + rtc[:len(rtc) // 2]
        data += record(words, layout, ms, 0x80 if seq == 0 else seq)
    with open(rec, "wb") as f:
        f.write(data)

    sim, daemon, klog, trace, logs = start_run(args, os.path.join(root, "first"), rec)
    try:
        started = "INFO: Kavex GPS started"
        check(wait_for(lambda: started in read_quiet(klog), 90),
              "the worker finishes the playback run (%r)" % started)
        tr = read_quiet(trace)
        ev10 = tr.find("KSF_SvcKavexEvent: event 10")
        ev11 = tr.find("KSF_SvcKavexEvent: event 11")
        ending = tr.find("Kavex stopping playback")
        check(ev10 >= 0, "the service sees the playback start (event 10)")
        check(ev11 > ev10, "the service sees the playback end (event 11) after the start")
        check(ending > ev11, "the engine stops after the end of the recording (the end hook clears "
              "the playback-running flag of the engine host record, g_KSF_SysG.bPlaybackRunning; "
              "the worker's playback loop must end on it)")
        check("Kavex stopping\n" not in tr.replace("Kavex stopping playback", ""),
              "no engine thread ran (normal-mode stop line absent)")
        first = "QBPMSG 0x0205 of 4 words at 6300 ms: shorter than its byte-order layout"
        check(tr.count("not replayed (such records are counted)") == 1 and
              tr.count("WARNING: PGML_playback: %s; not replayed (such records are counted)\n" % first) == 1,
              "the first record not converted is traced once")
        check("ksfsys_kavexThreadRoutine: 4 playback records not replayed (damaged, or their message could not "
              "be converted)\n" in tr, "the engine's end counts the two records not converted and the two damaged")
        said = [x for x in read_quiet(klog).splitlines() if "not replayed" in x]
        check(len(said) == 1 and said[0].endswith(
            "WARNING: playback: 4 records not replayed (damaged, or their message could not be converted); "
            "the first: " + first),
            "the application log says it once: %r" % said)
        # The main job reads that count and fails on it; the 2 zero bytes
        # before the first record are said apart.
        check(main_check(tr) == "the playback did not replay 4 records (damaged, or their message could not be "
              "converted)", "the main job fails on the 4: %r" % main_check(tr))
        check(rr.passed_over(tr) == (2, 0), "2 bytes skipped, none repeated: %r" % (rr.passed_over(tr),))

        # The daemon's own protocol log of this run.
        files = sorted(glob.glob(os.path.join(logs, "*.qbp")))
        check(len(files) >= 1, "protocol log written: %r" % files)
        recs = decode_log(read_quiet(files[-1], "rb")) if files else []
        tags = {words[3]: (ms, words, want) for ms, words, _, want in plan}
        seen = []
        for ms, msg_id, flags, body in recs:
            if len(body) >= 8:
                tag = struct.unpack(">H", body[6:8])[0]
                if tag in tags and msg_id != 0x0105:
                    seen.append((tag, ms, msg_id, flags))
        want = [(words[3], ms, w[0], w[1]) for ms, words, _, w in plan if w]
        check(seen == want, "replayed messages on the bus in order at their recorded times:\n"
              "  got  %r\n  want %r" % (seen, want))
        # The replayed payload is the recorded one (32-bit fields included).
        for ms, msg_id, flags, body in recs:
            if msg_id == 0x070B and len(body) >= 8 and struct.unpack(">H", body[6:8])[0] == 0x7A04:
                words = plan[3][1]
                check(body[6:] == wire_body(words, RTC_READ)[6:], "RTC message payload replayed unchanged")

        daemon.send_signal(signal.SIGTERM)
        try:
            rc = daemon.wait(60)
        except subprocess.TimeoutExpired:
            rc = None
        check(rc == 0, "SIGTERM ends the daemon with status 0 (got %r)" % rc)
    finally:
        if daemon:
            stop(daemon)
        stop(sim)
    if FAILURES:
        print("--- trace (tail)\n" + read_quiet(trace)[-4000:])
        print("--- application log (tail)\n" + read_quiet(klog)[-2000:])
    failed = len(FAILURES)
    trace, klog = second_run(args, os.path.join(root, "second"))
    if len(FAILURES) > failed:
        print("--- second run: trace (tail)\n" + read_quiet(trace)[-4000:])
        print("--- second run: application log (tail)\n" + read_quiet(klog)[-2000:])
    if FAILURES:
        print("%d check(s) failed; files kept in %s" % (len(FAILURES), root))
        return 1
    shutil.rmtree(root, ignore_errors=True)
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

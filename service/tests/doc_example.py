#!/usr/bin/env python3
"""The daemon example of docs/gvrsvcd.md, run as written.

The example is the one shell block of the document that starts
"engine/gvrsvcd -n". It runs from the top of a tree whose build/native is
this build and whose ../shared is the shared data: a scratch tree of links
in the test's folder. It must print its run folder and the three first GGA
sentences with a position, end with status 0, and leave no link behind at
its NMEA path; the path guard (run_test.sh) fails the test when it touches a
device of the host such as "/dev/ttyS0". Run once more on a PATH without
socat, it must say so ("socat: command not found"), print no sentence, end
with a non-zero status and leave no process behind.

Usage: doc_example.py --source DIR --build DIR --shared DIR
"""
import argparse
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../..", "testing", "py"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../..", "testing", "docs"))
from doc_examples import scratch_tree  # noqa: E402
from vr_script import FAILURES, check, read_quiet, run_shell, session_members, verdict  # noqa: E402


def nmea_ok(line):
    m = re.match(r"^\$([^*]*)\*([0-9A-F]{2})\r?$", line)
    if not m:
        return False
    cs = 0
    for ch in m.group(1):
        cs ^= ord(ch)
    return cs == int(m.group(2), 16)


def the_block(doc):
    with open(doc) as f:
        text = f.read()
    blocks = re.findall(r"^```sh\n(.*?)^```$", text, re.M | re.S)
    found = [b for b in blocks if "engine/gvrsvcd -n" in b]
    check(len(found) == 1, "one daemon example in %s (%d)" % (doc, len(found)))
    return found[0] if found else ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--shared", required=True)
    args = ap.parse_args()
    block = the_block(os.path.join(args.source, "docs", "gvrsvcd.md"))
    # The tree as the example expects it, in the test's own folder.
    base = os.path.abspath("example")
    tree = scratch_tree(base, *(os.path.abspath(p) for p in (args.source, args.build, args.shared)))
    env = dict(os.environ)
    env.pop("TMPDIR", None)   # the chip line's path must stay short: /tmp
    proc, text, run = run_block(block, tree, env)
    check_example(proc, text, run)
    # Without socat: the same block on a PATH of the other programs it uses.
    bare = os.path.join(base, "bin")
    os.makedirs(bare)
    for tool in ("mktemp", "mkdir", "cat", "grep", "sleep"):
        os.symlink(shutil.which(tool), os.path.join(bare, tool))
    proc, text, run = run_block(block, tree, dict(env, PATH=bare))
    try:
        check(proc.returncode not in (0, None) and "socat: command not found" in text
              and "$GPGGA" not in text and "Traceback" not in text,
              "without socat: the shell's error, no sentence, a non-zero status (%r): %r" % (
                  proc.returncode, text[-500:]))
        left = session_members(proc.pid)
        check(not left, "without socat: no process left behind: %s" % [read_quiet("/proc/%d/cmdline" % p) for p in left])
    finally:
        if run and run.startswith("/tmp/tmp."):
            shutil.rmtree(run, ignore_errors=True)
    return verdict()


def run_block(block, tree, env):
    """Runs the block in tree: the process, its output and its run folder."""
    proc, text = run_shell(block, tree, env, 240)
    m = re.search(r"^run folder: (/tmp/tmp\.[A-Za-z0-9]+)$", text, re.M)
    return proc, text, m.group(1) if m else None


def check_example(proc, text, run):
    try:
        check(proc.returncode == 0, "the example ends with status 0 (%r)" % proc.returncode)
        check(run is not None, "the example prints its run folder")
        gga = [l for l in text.splitlines() if l.startswith("$GPGGA,")]
        check(len(gga) == 3 and all(nmea_ok(l) for l in gga),
              "socat received three GGA sentences with a position: %r" % gga)
        for l in gga:
            f = l.split(",")
            check(len(f) > 9 and f[2] and f[4] and f[6] != "0", "a GGA with a fix: %r" % l)
        if run:
            check(not os.path.lexists(os.path.join(run, "nmea0")), "no NMEA link left after the daemon ended")
            trace = os.path.join(run, "trace.txt")
            check(os.path.exists(trace) and "/dev/tty" not in open(trace, errors="replace").read(),
                  "the daemon named no serial device of the host")
        if FAILURES:
            print("--- example output\n" + text[-3000:])
            if run and os.path.exists(os.path.join(run, "Kavex.log")):
                print("--- application log\n" + open(os.path.join(run, "Kavex.log"), errors="replace").read()[-3000:])
    finally:
        if run and run.startswith("/tmp/tmp."):
            shutil.rmtree(run, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

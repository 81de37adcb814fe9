#!/usr/bin/env python3
"""The command examples of the documents, run as written.

From README.md and docs/*.md: every fenced "sh" block, every indented code
block, and every inline fuzz campaign (`build/native/... -max_total_time=N
...`), except the daemon example of docs/gvrsvcd.md (its own test,
gvrsvcd_doc_example). Each runs from the top of a scratch tree in the
test's folder whose entries link to the source tree, whose build/native is
this build and whose ../shared is the shared data, with TMPDIR in the
test's folder. A fuzz campaign runs for 2 s instead of its N s, a
placeholder corpus folder (<new folder>, CORPUS) is a new folder. Each must
end with status 0 and print no "command not found", "No such file" or
"Not a directory"; some must print what they are known to give (base64 of
"hi" is "aGk="). A fuzz target that this build has not made (no clang++-14)
is skipped, saying so.

Usage: doc_examples.py --source DIR --build DIR --shared DIR
"""
import argparse
import glob
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "py"))
from vr_script import check, run_shell, verdict  # noqa: E402

# What an example must print beside status 0: (text in the example, regex).
KNOWN = [
    ('b64_encode("hi")', r"^aGk=$"),
    ("snmp_agent_harness", r"\S"),
    ("esp_eval", r"^\+20h predicted \d"),
]
BAD = ("command not found", "No such file", "Not a directory", "Traceback")


def examples(path):
    """(where, command text) of the runnable examples of one document."""
    with open(path) as f:
        text = f.read()
    name = os.path.basename(path)
    out = []
    for m in re.finditer(r"^```sh\n(.*?)^```$", text, re.M | re.S):
        out.append(("%s:%d" % (name, text[:m.start()].count("\n") + 1), m.group(1)))
    # Indented code blocks: lines of four blanks after an empty line.
    for m in re.finditer(r"(?:\A|\n\n)((?: {4}.*\S.*\n?)+)", text):
        block = "\n".join(line[4:] for line in m.group(1).splitlines())
        out.append(("%s:%d" % (name, text[:m.start(1)].count("\n") + 1), block))
    for m in re.finditer(r"`(build/native/[^`]*-max_total_time=[^`]*)`", text):
        out.append(("%s:%d" % (name, text[:m.start()].count("\n") + 1), " ".join(m.group(1).split())))
    return [(w, c) for w, c in out if "engine/gvrsvcd -n" not in c]


def scratch_tree(base, source, build, shared):
    """The tree the examples expect: base/tree with links to the source's
    entries, build/native and ../shared."""
    tree = os.path.join(base, "tree")
    os.makedirs(os.path.join(tree, "build"))
    for entry in os.listdir(source):
        if entry not in ("build", ".git"):
            os.symlink(os.path.join(source, entry), os.path.join(tree, entry))
    os.symlink(build, os.path.join(tree, "build", "native"))
    os.symlink(shared, os.path.join(base, "shared"))
    return tree


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--shared", required=True)
    args = ap.parse_args()
    source, build, shared = (os.path.abspath(p) for p in (args.source, args.build, args.shared))
    docs = [os.path.join(source, "README.md")] + sorted(glob.glob(os.path.join(source, "docs", "*.md")))
    found = [e for d in docs for e in examples(d)]
    base = os.path.abspath("examples")
    tree = scratch_tree(base, source, build, shared)
    tmp = os.path.join(base, "tmp")
    os.makedirs(tmp)
    env = dict(os.environ, TMPDIR=tmp)
    ran = 0
    for k, (where, command) in enumerate(found):
        command = re.sub(r"-max_total_time=\d+", "-max_total_time=2", command)
        if "<new folder>" in command or re.search(r"\bCORPUS\b", command):
            corpus = os.path.join(tmp, "corpus%d" % k)
            os.makedirs(corpus)
            command = command.replace("<new folder>", corpus)
            command = re.sub(r"\bCORPUS\b", corpus, command)
        program = re.match(r"(?:\w+=\S+ )*(build/native/\S+)", command)
        if "-max_total_time=" in command and program and not os.path.exists(os.path.join(tree, program.group(1))):
            print("skipped (not built here): %s: %s" % (where, command))
            continue
        print("%s: %s" % (where, command), flush=True)
        p, text = run_shell(command, tree, env, 120)
        ran += 1
        good = p.returncode == 0 and not any(b in text for b in BAD)
        for key, want in KNOWN:
            if key in command:
                good = good and re.search(want, text, re.M) is not None
        check(good, "%s: status %r, output:\n%s" % (where, p.returncode, text[-1500:]))
    check(ran >= 4, "at least four examples ran (%d of %d found)" % (ran, len(found)))
    return verdict()


if __name__ == "__main__":
    sys.exit(main())

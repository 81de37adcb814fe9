#!/usr/bin/env python3
"""Checks that the daemon's product sources (engine/, service/, outside their
tests/ folders) include nothing from platform/, the stand-ins' folder.

An #include is refused when its text names platform/, when it resolves from
the including file's folder into platform/, or when a quoted name exists only
as a header under platform/ (which an include path would have to reach).

usage: product_includes.py SOURCE_DIR
       product_includes.py --self-test
"""
import os
import re
import sys
import tempfile

PRODUCT = ('engine', 'service')
SOURCES = ('.c', '.cc', '.cpp', '.h', '.hpp')
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def walk(root, top, skip_tests):
    for base, dirs, files in os.walk(os.path.join(root, top)):
        if skip_tests:
            dirs[:] = [d for d in dirs if d != 'tests']
        for f in files:
            if f.endswith(SOURCES):
                yield os.path.join(base, f)


def inside(path, folder):
    path = os.path.realpath(path)
    folder = os.path.realpath(folder)
    return path == folder or path.startswith(folder + os.sep)


def violations(root):
    platform = os.path.join(root, 'platform')
    product_files = [f for top in PRODUCT for f in walk(root, top, True)]
    product_names = {os.path.basename(f) for f in product_files}
    platform_names = {os.path.basename(f) for f in walk(root, 'platform', False)} - product_names
    found = []
    for path in sorted(product_files):
        with open(path, encoding='utf-8', errors='replace') as fh:
            for no, line in enumerate(fh, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                quote, name = m.group(1), m.group(2)
                bad = 'platform/' in name.replace('\\', '/')
                near = os.path.join(os.path.dirname(path), name)
                if os.path.exists(near) and inside(near, platform):
                    bad = True
                if quote == '"' and not os.path.exists(near) and os.path.basename(name) in platform_names:
                    bad = True
                if bad:
                    found.append('%s:%d: %s' % (os.path.relpath(path, root), no, line.strip()))
    return found


def self_test():
    layouts = {
        'relative path': ('engine/a/x.h', '#include "../../platform/chip/p.h"\n', 1),
        'platform in the name': ('service/y.cpp', '#include <platform/chip/p.h>\n', 1),
        'header only in platform': ('engine/b/z.cpp', '#include "p.h"\n', 1),
        'own header': ('engine/b/z.cpp', '#include "z.h"\n#include <string.h>\n', 0),
        'tests may': ('engine/b/tests/t.cpp', '#include "p.h"\n', 0),
    }
    ok = True
    for what, (rel, text, want) in layouts.items():
        with tempfile.TemporaryDirectory() as root:
            for f, body in ((rel, text), ('platform/chip/p.h', ''), ('engine/b/z.h', ''),
                            ('platform/kernel/include/linux/string.h', '')):
                os.makedirs(os.path.dirname(os.path.join(root, f)), exist_ok=True)
                with open(os.path.join(root, f), 'a') as fh:
                    fh.write(body)
            got = len(violations(root))
            if got != want:
                print('self-test %s: %d findings, expected %d' % (what, got, want))
                ok = False
    return ok


def main():
    if len(sys.argv) == 2 and sys.argv[1] == '--self-test':
        return 0 if self_test() else 1
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    if not self_test():
        return 1
    found = violations(sys.argv[1])
    for f in found:
        print('product source includes a platform stand-in: ' + f)
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())

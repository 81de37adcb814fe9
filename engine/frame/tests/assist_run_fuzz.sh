#!/bin/bash
# Short bounded libFuzzer run over the assistance frame reader. The seed
# corpus is the golden frames (one file per input frame of the golden file,
# made afresh in a temporary folder) plus the fixed seeds; new inputs go to a
# temporary corpus.
set -euo pipefail
fuzzer=$1 seeds=$2 golden=$3
work=$(mktemp -d /tmp/vrtest.afuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/golden"
python3 - "$golden" "$work/golden" <<'PY'
import sys
n = 0
for line in open(sys.argv[1]):
    if line.startswith('in '):
        open('%s/in%d' % (sys.argv[2], n), 'wb').write(bytes.fromhex(line[3:].strip()))
        n += 1
PY
cd "$work"
"$fuzzer" -max_total_time=20 -seed=1 -max_len=4096 -timeout=10 -print_final_stats=1 \
    "$work/corpus" "$work/golden" "$seeds" 2>&1 | tail -n 15

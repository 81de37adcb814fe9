#!/bin/bash
# Short bounded libFuzzer run over the scan-result parser; new inputs go to a
# temporary corpus, the seeds stay untouched.
set -euo pipefail
fuzzer=$1 seeds=$2
work=$(mktemp -d /tmp/vrtest.fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
cd "$work"
"$fuzzer" -max_total_time=20 -seed=1 -max_len=4096 -timeout=10 -print_final_stats=1 \
    "$work/corpus" "$seeds" 2>&1 | tail -n 15

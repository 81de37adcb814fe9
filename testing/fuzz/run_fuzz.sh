#!/bin/sh
# Short bounded libFuzzer run: the seeds stay as they are, new inputs go to a
# corpus folder of this run (removed afterwards).
# Usage: run_fuzz.sh <fuzzer> <seed folder>
fuzzer=$1 seeds=$2
work=$(mktemp -d "$PWD/fuzz.XXXXXX") || exit 1
mkdir "$work/corpus" || exit 1
"$fuzzer" -runs=20000 -max_total_time=20 -seed=1 -max_len=2048 -timeout=10 -rss_limit_mb=1024 \
    -artifact_prefix="$PWD/" "$work/corpus" "$seeds" >"$work/log" 2>&1
rc=$?
tail -n 15 "$work/log"
rm -rf "$work"
exit $rc

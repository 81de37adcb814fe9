#!/bin/bash
# Short bounded libFuzzer run over the playback record reader. The seeds are
# the playback sample and the protocol log's golden recording, copied into a
# temporary corpus that also takes the new inputs.
set -euo pipefail
fuzzer=$1
shift
work=$(mktemp -d /tmp/vrtest.pfuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
cp "$@" "$work/corpus/"
cd "$work"
"$fuzzer" -runs=200000 -max_total_time=20 -seed=1 -max_len=8192 -timeout=10 -rss_limit_mb=1024 \
    -print_final_stats=1 "$work/corpus" 2>&1 | tail -n 15

#!/bin/bash
# Short bounded libFuzzer run over the playback record reader. The seeds
# (files, or folders of files: the target's seed corpus, the playback sample
# and the protocol log's golden recording) are copied into a temporary
# corpus that also takes the new inputs.
set -euo pipefail
fuzzer=$1
shift
work=$(mktemp -d /tmp/vrtest.pfuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
for seed in "$@"; do
    if [ -d "$seed" ]; then cp "$seed"/* "$work/corpus/"; else cp "$seed" "$work/corpus/"; fi
done
cd "$work"
"$fuzzer" -runs=200000 -max_total_time=20 -seed=1 -max_len=8192 -timeout=10 -rss_limit_mb=1024 \
    -print_final_stats=1 "$work/corpus" 2>&1 | tail -n 15

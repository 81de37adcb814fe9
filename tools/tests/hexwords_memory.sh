#!/bin/bash
# hexwords on a sparse dump far larger than the memory it may use: status 0
# and one line per word, written to a pipe.
#   hexwords_memory.sh <limit> <hexwords> [emulator...]
# <limit> says how the memory is bounded in this lane: "ulimit" (address
# space of 100000 kB), "asan" (no single allocation above 16 MB; the
# sanitizer's shadow memory rules out an address-space limit), "guest"
# (the emulator's guest address space of 32 MB) or "none".
# Holding the whole dump (or any allocation of its size) fails in each.
set -u -o pipefail
limit=$1 hexwords=$2
shift 2
size_mb=${HEXWORDS_DUMP_MB:-64}
dump=$PWD/sparse.bin
rm -f "$dump"
truncate -s "${size_mb}M" "$dump" || exit 1
run=("$@")
case $limit in
    ulimit) ulimit -v 100000 ;;
    asan) export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}max_allocation_size_mb=16:allocator_may_return_null=1" ;;
    guest) run+=(-R 0x2000000) ;;
    none) ;;
    *) echo "unknown limit $limit"; exit 2 ;;
esac
words=$((size_mb * 1024 * 1024 / 4))
last=$(printf '0x%08X:0x00000000' $(( (0x1000 + 4 * (words - 1)) % 4294967296 )))
# first line, last line and the count, from the pipe
got=$("${run[@]}" "$hexwords" "$dump" /dev/stdout 0x1000 |
      awk 'NR == 1 { first = $0 } { last = $0 } END { print NR; print first; print last }')
status=$?   # hexwords' (awk ends 0)
want=$(printf '%s\n%s\n%s' "$words" "0x00001000:0x00000000" "$last")
rm -f "$dump"
if [ "$status" -ne 0 ] || [ "$got" != "$want" ]; then
    echo "FAIL: ${size_mb} MB dump under limit $limit: status $status, got:"
    echo "$got"
    echo "want:"
    echo "$want"
    exit 1
fi
echo "${size_mb} MB dump under limit $limit: $words lines"

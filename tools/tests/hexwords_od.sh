#!/bin/bash
# hexwords against od: random dumps, start addresses near 2^32, trailing
# partial words dropped, dumps around the 64 KiB pieces it reads.
set -eu
hexwords=$1
work=$(mktemp -d /tmp/vrtest.hexwords.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail=0

# Expected text: od's little-endian words of the whole words of the dump
# (od would pad a partial last word), numbered from start modulo 2^32.
expect() {  # dump start
    local whole=$(( $(stat -c %s "$1") / 4 * 4 ))
    head -c "$whole" "$1" | od -An -v -tx4 --endian=little | tr -s ' ' '\n' | sed '/^$/d' |
        awk -v start="$2" '{ printf "0x%08X:0x%s\n", (start + 4 * (NR - 1)) % 4294967296, toupper($1) }'
}

i=0
for case in 0:0 1:4096 3:4294967292 4:4294967292 5:0 8:4294967292 63:2147483646 \
            1000:4294967040 4097:4294963200 4096:4096 \
            65535:0 65536:4294967292 65537:16 65539:4096 131073:4294901760 200003:0; do
    size=${case%%:*} start=${case#*:}
    {
        i=$((i + 1))
        head -c "$size" /dev/urandom > "$work/dump"
        "$hexwords" "$work/dump" "$work/out.txt" "$start" > "$work/stdout"
        expect "$work/dump" "$start" > "$work/want.txt"
        if ! cmp -s "$work/out.txt" "$work/want.txt"; then
            echo "FAIL: size $size start $start"; diff "$work/want.txt" "$work/out.txt" | head
            fail=1
        fi
        lines=$(wc -l < "$work/out.txt")
        if [ "$lines" -ne $((size / 4)) ]; then
            echo "FAIL: size $size gives $lines lines"; fail=1
        fi
        if [ -s "$work/stdout" ]; then echo "FAIL: output on stdout"; fail=1; fi
    }
done
# The same start written in hexadecimal, decimal and octal.
head -c 32 /dev/urandom > "$work/dump"
"$hexwords" "$work/dump" "$work/a" 0xFFFFFFF0
"$hexwords" "$work/dump" "$work/b" 4294967280
"$hexwords" "$work/dump" "$work/c" 037777777760
cmp "$work/a" "$work/b" && cmp "$work/a" "$work/c" || { echo "FAIL: bases differ"; fail=1; }
grep -q '^0x00000000:' "$work/a" || { echo "FAIL: no wrap to 0"; fail=1; }
echo "$i dumps compared"
exit $fail

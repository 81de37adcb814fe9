#!/bin/bash
# The playback fuzz target's check on single recordings: each row runs the
# target on one input, with the check's plant (PLAYBACK_FUZZ_PLANT) or
# without, and says whether it must pass or stop with the given report.
# Usage: playback_fuzz_oracle.sh <fuzzer> <seed folder>
set -uo pipefail
fuzzer=$1 seeds=$2
# A PPS acknowledgement record alone (the campaign's input holds it with
# records inside it that end where it ends, which the reader takes for a
# damaged record reaching over them).
pps="$seeds/playback-pps-ack-alone.bin"
fails=0
row() {   # <what> <input> <plant> <expected report, empty: passes>
    local what=$1 input=$2 plant=$3 want=$4 out rc
    out=$(PLAYBACK_FUZZ_PLANT=$plant "$fuzzer" "$input" 2>&1)
    rc=$?
    if [ -z "$want" ]; then
        [ $rc -eq 0 ] && echo "ok: $what" && return
        echo "FAIL: $what: status $rc"
    else
        [ $rc -ne 0 ] && grep -qF "$want" <<<"$out" && echo "ok: $what" && return
        echo "FAIL: $what: status $rc, no \"$want\""
    fi
    tail -n 5 <<<"$out"
    fails=$((fails + 1))
}
for f in "$seeds"/*; do
    row "seed $(basename "$f") replays clean" "$f" "" ""
done
row "the PPS acknowledgement given another kind traps" "$pps" kind \
    "playback_fuzz: a kind the replay table never posts: posted QBPMSG 0x0101 (flags 0x0011, 40 words), recorded QBPMSG 0x070d"
row "the PPS acknowledgement with a word changed traps" "$pps" word \
    "playback_fuzz: not what the replay table makes of the record: posted QBPMSG 0x070d (flags 0x0011, 40 words), recorded QBPMSG 0x070d"
[ $fails -eq 0 ]

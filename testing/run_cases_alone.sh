#!/usr/bin/env bash
# Runs each case of every GoogleTest program of a build folder by itself.
usage() {
  cat <<'EOF'
usage: testing/run_cases_alone.sh [-j N] [-o DIR] [-R REGEX] BUILD_DIR

Runs every case of every GoogleTest program of BUILD_DIR (build/native,
build/asan, ...) by itself: the program as CTest runs it (its command line,
environment, working folder and time limit from `ctest --show-only=json-v1`,
through testing/pathguard/run_test.sh with the lane's guard library), with
GTEST_FILTER on the one case, in a fresh device root of its own. A case
passes when the program ends with status 0 having run that case, and its
output has no line CTest fails the program on.

Only the programs of BUILD_DIR/vr_gtests.txt are split: script tests
(python3, sh, lua5.1), fuzz runs and other programs are single runs of
their own and are skipped here.

  -j N      cases run at once (default: nproc)
  -o DIR    where the roots and outputs go (default: BUILD_DIR/cases-alone,
            emptied first); the output of a failing case is kept there
  -R REGEX  only the programs whose CTest name matches REGEX

Lists the cases that fail with the file holding each one's output, ends with
"N of M cases pass alone" and exits 1 when one fails (2 on a usage error).
EOF
}

set -uo pipefail
jobs=$(nproc) out="" only=""
while getopts 'j:o:R:h' opt; do
  case $opt in
    j) jobs=$OPTARG ;;
    o) out=$OPTARG ;;
    R) only=$OPTARG ;;
    h) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 1 ] || { usage >&2; exit 2; }
case $jobs in ''|*[!0-9]*|0) echo "run_cases_alone: -j takes a number above 0" >&2; exit 2 ;; esac
build=$(cd "$1" 2>/dev/null && pwd) || { echo "run_cases_alone: no folder $1" >&2; exit 2; }
[ -f "$build/vr_gtests.txt" ] || { echo "run_cases_alone: $build has no vr_gtests.txt (configure it first)" >&2; exit 2; }
command -v jq >/dev/null || { echo "run_cases_alone: needs jq" >&2; exit 2; }
out=${out:-$build/cases-alone}
mkdir -p "$out" && out=$(cd "$out" && pwd) || exit 2
rm -rf "${out:?}/prog" "$out/log" "$out/root" "$out/list"
mkdir -p "$out/prog" "$out/log" "$out/root" "$out/list"

# One folder per program: its command (the root as ROOT), environment, time
# limit and the expressions of output CTest fails it on, NUL-separated.
(cd "$build" && ctest --show-only=json-v1) > "$out/ctest.json" || exit 2
n=0
while IFS= read -r name; do
  [ -n "$name" ] || continue
  [ -z "$only" ] || [[ $name =~ $only ]] || continue
  test_json=$(jq -c --arg n "$name" '.tests[] | select(.name == $n)' "$out/ctest.json")
  [ -n "$test_json" ] || continue
  d="$out/prog/$name"
  mkdir -p "$d"
  if ! jq -e '.command[1] | endswith("/testing/pathguard/run_test.sh")' <<<"$test_json" >/dev/null; then
    echo "run_cases_alone: $name does not run through run_test.sh: skipped" >&2
    rm -rf "$d"; continue
  fi
  jq -j '.command | (.[2] = "ROOT") | map(. + "\u0000") | add' <<<"$test_json" > "$d/cmd"
  jq -j '[.properties[]? | select(.name == "ENVIRONMENT") | .value[]] | map(. + "\u0000") | add // ""' \
    <<<"$test_json" > "$d/env"
  jq -j '[.properties[]? | select(.name == "FAIL_REGULAR_EXPRESSION") | .value[]] | map(. + "\n") | add // ""' \
    <<<"$test_json" > "$d/fail_re"
  jq -r '[.properties[]? | select(.name == "TIMEOUT") | .value][0] // 1500 | floor' <<<"$test_json" > "$d/timeout"
  jq -r '[.properties[]? | select(.name == "WORKING_DIRECTORY") | .value][0] // "."' <<<"$test_json" > "$d/wd"
  n=$((n + 1))
done < "$build/vr_gtests.txt"
[ "$n" -gt 0 ] || { echo "run_cases_alone: no GoogleTest program in $build" >&2; exit 2; }

# run_prog PROGRAM ROOT OUTPUT VAR=VALUE [ARG...]: the program as CTest runs
# it, in the root given, with that one more variable and those arguments;
# its output (both streams) to OUTPUT; its status.
run_prog() {
  local d="$VR_ALONE_OUT/prog/$1" root=$2 output=$3 var=$4 cmd=() env=() i
  shift 4
  mapfile -d '' -t cmd < "$d/cmd"
  mapfile -d '' -t env < "$d/env"
  for i in "${!cmd[@]}"; do [ "${cmd[$i]}" != ROOT ] || cmd[$i]=$root; done
  (cd "$(cat "$d/wd")" &&
    exec env -u GTEST_FILTER "${env[@]}" "$var" timeout -k 10 "$(cat "$d/timeout")" "${cmd[@]}" "$@") \
    </dev/null >"$output" 2>&1
}

# list_cases PROGRAM: its cases, one "PROGRAM Suite.Case" a line (disabled
# ones left out).
list_cases() {
  local o="$VR_ALONE_OUT/list/$1.txt"
  if ! run_prog "$1" "$VR_ALONE_OUT/root/list-$1" "$o" GTEST_FILTER='*' --gtest_list_tests; then
    echo "run_cases_alone: $1 could not list its cases (output: $o)" >&2
    return 1
  fi
  awk -v p="$1" '
    /^[^ ]/ { suite = ($1 ~ /\.$/) ? $1 : ""; next }
    /^  [^ ]/ && suite != "" && suite !~ /^DISABLED_|\/DISABLED_/ && $1 !~ /^DISABLED_/ { print p, suite $1 }
  ' "$o"
}

# run_case INDEX PROGRAM CASE: one case alone; prints "PASS|FAIL PROGRAM CASE
# OUTPUT".
run_case() {
  local root="$VR_ALONE_OUT/root/$1" log="$VR_ALONE_OUT/log/$2.${3//\//_}.log" ok=1 re
  run_prog "$2" "$root" "$log" GTEST_FILTER="$3" || ok=0
  # The case ran, alone, each time the program repeated its tests.
  if ! grep -q '^\[==========\] 1 test from 1 test suite ran\.' "$log" ||
     grep -E '^\[==========\] [0-9]+ tests? from [0-9]+ test suites? ran\.' "$log" |
       grep -vq '^\[==========\] 1 test from 1 test suite ran\.'; then
    ok=0
  fi
  while IFS= read -r re; do
    [ -z "$re" ] || ! grep -Eq -- "$re" "$log" || ok=0
  done < "$VR_ALONE_OUT/prog/$2/fail_re"
  if [ "$ok" = 1 ]; then
    rm -f "$log"
    echo "PASS $2 $3"
  else
    echo "FAIL $2 $3 $log"
  fi
}
export VR_ALONE_OUT=$out
export -f run_prog list_cases run_case

ls "$out/prog" | xargs -d '\n' -P "$jobs" -I{} bash -c 'list_cases "$1"' _ {} > "$out/cases.txt"
list_rc=$?
total=$(wc -l < "$out/cases.txt")
echo "run_cases_alone: $total cases of $n programs of $build, $jobs at once"
awk '{ print NR, $1, $2 }' "$out/cases.txt" |
  xargs -d '\n' -P "$jobs" -I{} bash -c 'set -- $1; run_case "$@"' _ {} > "$out/results.txt"
pass=$(grep -c '^PASS ' "$out/results.txt")
grep '^FAIL ' "$out/results.txt" | sort -k2,3 | while read -r _ prog case log; do
  echo "FAIL $prog $case (output: $log)"
done
echo "$pass of $total cases pass alone"
[ "$pass" -eq "$total" ] && [ "$list_rc" -eq 0 ] && [ "$total" -gt 0 ]

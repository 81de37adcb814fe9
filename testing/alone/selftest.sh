#!/bin/sh
# testing/run_cases_alone.sh on a build folder of one small program: it
# finds the case that passes only after another and the case the guard
# refuses, runs the cases named with "/" by their names, keeps the output of
# the failing cases only, and runs no script test.
#   selftest.sh <run_cases_alone.sh> <run_test.sh> <guard library> <alone_fixture>
set -u
sweep=$1 runner=$2 guard=$3 fixture=$4
top=$VORN_ROOT
fails=0
bad() { echo "FAIL: $*"; fails=$((fails + 1)); }

# The build folder: the program as vr_add_gtest adds it, and a script test.
b=$top/build
mkdir -p "$b"
cat > "$b/CTestTestfile.cmake" <<END
add_test(alone_fixture "/bin/sh" "$runner" "$b/testroot/alone_fixture" "$guard" "$fixture")
set_tests_properties(alone_fixture PROPERTIES FAIL_REGULAR_EXPRESSION "pathguard: the test broke the guard's rules" TIMEOUT 60 ENVIRONMENT "VR_FIXTURE_ENV=1" WORKING_DIRECTORY "$b")
add_test(a_script "/bin/sh" "$runner" "$b/testroot/a_script" "$guard" sh -c "touch $top/script_ran")
END
echo alone_fixture > "$b/vr_gtests.txt"

# Run whole, the program hides the dependence.
out=$(GTEST_SHUFFLE=0 GTEST_FILTER='Order.*' sh "$runner" "$top/whole" "$guard" "$fixture" 2>&1) ||
    bad "Order run whole fails -- $out"

out=$(bash "$sweep" -j 2 "$b" 2>&1)
rc=$?
echo "$out"
[ "$rc" = 1 ] || bad "status $rc, not 1"
echo "$out" | grep -qx '6 of 8 cases pass alone' || bad "no summary 6 of 8"
fails_listed=$(echo "$out" | grep '^FAIL ' | sed 's/ (output: .*//')
[ "$fails_listed" = "FAIL alone_fixture Guard.TouchesADevicePath
FAIL alone_fixture Order.UsesWhatSetUpLeft" ] || bad "failing cases listed: $fails_listed"
for c in Guard.TouchesADevicePath Order.UsesWhatSetUpLeft; do
    log=$(echo "$out" | sed -n "s/^FAIL alone_fixture $c (output: \(.*\))\$/\1/p")
    [ -f "$log" ] || bad "no output kept for $c: $log"
done
grep -q 'pathguard: refused open("/etc/board.info")' "$b"/cases-alone/log/alone_fixture.Guard.* ||
    bad "the guard's refusal is not in the output"
grep -q 'Expected equality' "$b"/cases-alone/log/alone_fixture.Order.* || bad "no failure in the output"
n=$(ls "$b/cases-alone/log" | wc -l)
[ "$n" = 2 ] || bad "$n outputs kept, not 2"
[ ! -e "$top/script_ran" ] || bad "the script test was run"

# Every case with "/" in its name ran by itself and passed, and the
# environment of the CTest entry was given.
ls "$b/cases-alone/list/alone_fixture.txt" >/dev/null || bad "no list"
for c in Env.FromCTest Values/Param.Holds/0 Values/Param.Holds/1 Typed/0.Holds Typed/1.Holds; do
    grep -qx "alone_fixture $c" "$b/cases-alone/cases.txt" || bad "$c not listed"
    grep -qx "PASS alone_fixture $c" "$b/cases-alone/results.txt" || bad "$c did not pass alone"
done

# Refused: no build folder, or one never configured.
bash "$sweep" "$top/none" >/dev/null 2>&1
[ $? = 2 ] || bad "a missing folder is not a usage error"
mkdir -p "$top/empty"
bash "$sweep" "$top/empty" >/dev/null 2>&1
[ $? = 2 ] || bad "a folder without vr_gtests.txt is not a usage error"
bash "$sweep" -h | grep -q 'script tests' || bad "the help does not say script tests are skipped"

# The lane's own list holds every GoogleTest program CTest runs in it,
# those added at the end of the configuration too.
if [ -n "${VR_BINARY_DIR:-}" ] && [ -f "$VR_BINARY_DIR/vr_gtests.txt" ]; then
    (cd "$VR_BINARY_DIR" && ctest --show-only=json-v1) |
        jq -r '.tests[] | select(.command[1] // "" | endswith("/run_test.sh")) | "\(.name) \(.command[4])"' |
        while read -r name prog; do
            [ -f "$prog" ] && grep -qa gtest_list_tests "$prog" || continue
            grep -qx "$name" "$VR_BINARY_DIR/vr_gtests.txt" || echo "$name"
        done > "$top/unlisted"
    [ ! -s "$top/unlisted" ] || bad "GoogleTest programs not in vr_gtests.txt: $(tr '\n' ' ' < "$top/unlisted")"
else
    bad "no vr_gtests.txt in VR_BINARY_DIR=${VR_BINARY_DIR:-}"
fi

[ "$fails" = 0 ] && echo "run_cases_alone: self-test passed" || echo "run_cases_alone: self-test: $fails failures"
[ "$fails" = 0 ]

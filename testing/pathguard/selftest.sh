#!/bin/sh
# The guard catches a test that touches fixed device paths or sets the
# system clock, from a C
# program, a shell and python, in child processes too; it lets a test work
# below its own root, read the C library's own files and read /proc/net in
# a network namespace of its own.
#   selftest.sh <run_test.sh> <guard library> <pathguard_probe>
set -u
runner=$1 guard=$2 probe=$3
top=$VORN_ROOT
fails=0
n=0
bad() { echo "FAIL: $*"; fails=$((fails + 1)); }

# caught <what the report must name> <command>...: the test fails and the
# report names the call.
caught() {
    want=$1; shift
    n=$((n + 1))
    out=$(sh "$runner" "$top/case$n" "$guard" "$@" 2>&1) && bad "not caught: $*"
    case "$out" in
        *"pathguard: refused "*"$want"*) echo "caught: $want" ;;
        *) bad "no report of $want for: $* -- $out" ;;
    esac
}
# clean <command>...: the test passes.
clean() {
    n=$((n + 1))
    out=$(sh "$runner" "$top/case$n" "$guard" "$@" 2>&1) || bad "refused: $* -- $out"
}

caught 'fopen("/var/log/Kavex.log")' sh -c "\"$probe\" fopen /var/log/Kavex.log; exit 0"
caught 'rename("/var/log/Kavex.lo_")' sh -c "\"$probe\" rename \"\$VORN_ROOT/no\" /var/log/Kavex.lo_; exit 0"
caught 'openat("/etc//Kavex.ini")' sh -c "\"$probe\" openat /etc//Kavex.ini; exit 0"
caught 'stat("/etc/board.info")' sh -c "\"$probe\" stat /etc/board.info; exit 0"
caught 'mkdir("/tmp/lumatra/settings")' sh -c "\"$probe\" mkdir /tmp/lumatra/settings; exit 0"
caught 'opendir("/proc/net/")' sh -c "\"$probe\" opendir /proc/net/; exit 0"
caught '("/var/run/gvrsvcd.pid")' sh -c ': < /var/run/gvrsvcd.pid; exit 0'
caught '("/dev/vph_wifi0")' python3 -c '
import os, subprocess, sys
try:
    os.stat("/dev/vph_wifi0")
except OSError:
    pass
sys.exit(0)'
caught 'access("/sys/class/gpio/export")' python3 -c "
import subprocess
subprocess.run(['$probe', 'access', '/sys/class/gpio/export'])"
caught 'clock_settime("system clock")' sh -c "\"$probe\" settime -; exit 0"
caught 'clock_settime("system clock")' python3 -c "
import time
try:
    time.clock_settime(time.CLOCK_REALTIME, time.clock_gettime(time.CLOCK_REALTIME))
except OSError:
    pass"

clean sh -c "\"$probe\" fopen \"\$VORN_ROOT/var/log/Kavex.log\" && \"$probe\" rename \"\$VORN_ROOT/var/log/Kavex.log\" \"\$VORN_ROOT/var/log/Kavex.lo_\""
clean python3 -c 'import pwd, time; pwd.getpwnam("root"); time.localtime()'
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
    clean unshare -n "$probe" opendir /proc/net
fi
[ -e "$top/case1.pathguard" ] || bad "no report file kept for a failed test"
[ -e "$top/case$n" ] && bad "root of a passed test left behind"
# Without the guard library (the emulated lane) root still cannot set the
# clock.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
    n=$((n + 1))
    env -u LD_PRELOAD -u VR_PATHGUARD_LOG sh "$runner" "$top/case$n" "" "$probe" settime - && bad "clock set without the guard library"
fi

[ "$fails" = 0 ] || exit 1
echo "pathguard self-test passed ($n cases)"

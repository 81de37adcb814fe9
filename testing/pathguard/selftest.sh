#!/bin/sh
# The guard catches a test that touches fixed device paths or sets the
# system clock, from a C
# program, a shell and python, in child processes too; it lets a test work
# below its own root, read the C library's own files and read /proc/net in
# a network namespace of its own. It catches a program of the tree using a
# flag, call, clock or option Linux 2.6.32 lacks, answers it as that kernel
# would, and runs the tree's programs and their children under a filter
# that answers newer system calls ENOSYS.
#   selftest.sh <run_test.sh> <guard library> <pathguard_probe>
set -u
runner=$1 guard=$2 probe=$3
top=$VORN_ROOT
fails=0
n=0
bad() { echo "FAIL: $*"; fails=$((fails + 1)); }

# caught <what the report must name, a pattern> <command>...: the test
# fails and the report names the call.
caught() {
    want=$1; shift
    n=$((n + 1))
    out=$(sh "$runner" "$top/case$n" "$guard" "$@" 2>&1) && bad "not caught: $*"
    case "$out" in
        *"pathguard: "$want*) echo "caught: $want" ;;
        *) bad "no report of $want for: $* -- $out" ;;
    esac
}
# clean <command>...: the test passes.
clean() {
    n=$((n + 1))
    out=$(sh "$runner" "$top/case$n" "$guard" "$@" 2>&1) || bad "refused: $* -- $out"
}
# says <text>: the last test's output has it.
says() {
    case "$out" in
        *"$1"*) ;;
        *) bad "case $n does not say $1 -- $out" ;;
    esac
}

caught 'refused fopen("/var/log/Kavex.log")' sh -c "\"$probe\" fopen /var/log/Kavex.log; exit 0"
caught 'refused rename("/var/log/Kavex.lo_")' sh -c "\"$probe\" rename \"\$VORN_ROOT/no\" /var/log/Kavex.lo_; exit 0"
caught 'refused openat("/etc//Kavex.ini")' sh -c "\"$probe\" openat /etc//Kavex.ini; exit 0"
caught 'refused stat("/etc/board.info")' sh -c "\"$probe\" stat /etc/board.info; exit 0"
caught 'refused mkdir("/tmp/lumatra/settings")' sh -c "\"$probe\" mkdir /tmp/lumatra/settings; exit 0"
caught 'refused opendir("/proc/net/")' sh -c "\"$probe\" opendir /proc/net/; exit 0"
caught 'refused *("/var/run/gvrsvcd.pid")' sh -c ': < /var/run/gvrsvcd.pid; exit 0'
caught 'refused *("/dev/vph_wifi0")' python3 -c '
import os, subprocess, sys
try:
    os.stat("/dev/vph_wifi0")
except OSError:
    pass
sys.exit(0)'
caught 'refused access("/sys/class/gpio/export")' python3 -c "
import subprocess
subprocess.run(['$probe', 'access', '/sys/class/gpio/export'])"
caught 'refused clock_settime("system clock")' sh -c "\"$probe\" settime -; exit 0"
caught 'refused clock_settime("system clock")' python3 -c "
import time
try:
    time.clock_settime(time.CLOCK_REALTIME, time.clock_gettime(time.CLOCK_REALTIME))
except OSError:
    pass"

# What Linux 2.6.32 lacks, from a program of the tree, said by name and
# answered as that kernel would: O_PATH ignored (the descriptor reads), a
# call ENOSYS.
lacks='not in Linux 2.6.32: '
caught "${lacks}O_PATH in open(\"" sh -c "echo x > \"\$VORN_ROOT/f\" && \"$probe\" opath \"\$VORN_ROOT/f\" && echo READS; exit 0"
says READS
caught "${lacks}O_TMPFILE in open(\"" sh -c "\"$probe\" tmpfile \"\$VORN_ROOT\" || echo REFUSED; exit 0"
says REFUSED
caught "${lacks}renameat2()" sh -c "touch \"\$VORN_ROOT/a\"; \"$probe\" renameat2 \"\$VORN_ROOT/a\" \"\$VORN_ROOT/b\" || test -e \"\$VORN_ROOT/a\" && echo KEPT; exit 0"
says KEPT
caught "${lacks}getrandom()" sh -c "\"$probe\" getrandom -; exit 0"
caught "${lacks}clock 7 (CLOCK_BOOTTIME) in clock_gettime()" sh -c "\"$probe\" clock 7; exit 0"
caught "${lacks}clock 11 (CLOCK_TAI) in clock_gettime()" sh -c "\"$probe\" clock 11; exit 0"
caught "${lacks}F_GETPIPE_SZ in fcntl()" sh -c "\"$probe\" pipesize -; exit 0"
caught "${lacks}option 15 of level 1 (SO_REUSEPORT) in setsockopt()" sh -c "\"$probe\" reuseport -; exit 0"
caught "${lacks}system call 319 in syscall()" sh -c "\"$probe\" syscall 319; exit 0"
# The clocks that kernel has pass.
for id in 0 1 2 3 4 5 6; do clean "$probe" clock $id; done
# A program of the tree and what it starts run under the filter: a newer
# system call made without the C library, or by python started from it, is
# answered ENOSYS; python started by the test itself is not the tree's.
if [ "$(uname -m)" = x86_64 ]; then
    clean sh -c "\"$probe\" raw 319 && echo ENOSYS-ANSWERED"
    says ENOSYS-ANSWERED
    clean "$probe" exec python3 -c '
import errno, os
try:
    os.memfd_create("x")
except OSError as e:
    print("child", errno.errorcode[e.errno])'
    says "child ENOSYS"
    clean "$probe" exec sh -c "\"$probe\" raw 319 && echo GRANDCHILD-ENOSYS"
    says GRANDCHILD-ENOSYS
fi
clean python3 -c 'import os; os.getrandom(4); os.close(os.memfd_create("x"))'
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

#!/bin/sh
# Runs one test in a fresh device root of its own:
#   run_test.sh <root> <guard library or ""> <command>...
# VORN_ROOT is <root> (emptied and laid out first) and the command runs in
# it. With a guard library, every process of the test has it preloaded: a
# call naming a fixed device path outside the root is refused and listed in
# <root>.pathguard, and the test fails; so does a flag, call, clock or
# option of the tree's code that Linux 2.6.32 lacks. The root is removed when the test
# passes. Run as root, the test has no right to set the host's clock (the
# emulated lane has no guard library to refuse it).
root=$1 guard=$2
shift 2
log=$root.pathguard
rm -rf "$root" "$log"
mkdir -p "$root/etc" "$root/var/run" "$root/var/log" "$root/tmp" || exit 1
export VORN_ROOT="$root"
if [ -n "$guard" ]; then
    export VR_PATHGUARD_LOG="$log"
    VR_PATHGUARD_NETNS=$(readlink /proc/self/ns/net)
    export VR_PATHGUARD_NETNS
    export LD_PRELOAD="${LD_PRELOAD:+$LD_PRELOAD }$guard"
    # The tree's programs run under a filter answering newer calls ENOSYS:
    # the C library then registers no thread with rseq, as on the device's
    # kernel, not only the threads started after the filter.
    export GLIBC_TUNABLES="${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.pthread.rseq=0"
    # Under the sanitizers the library comes before their runtime.
    export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
fi
cd "$root" || exit 1
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null 2>&1; then
    setpriv --inh-caps -sys_time --bounding-set -sys_time "$@"
else
    "$@"
fi
rc=$?
if [ -s "$log" ]; then
    echo "pathguard: the test broke the guard's rules (fixed device paths outside VORN_ROOT=$root, or what Linux 2.6.32 lacks):"
    sed 's/ (pid [0-9]*)$//' "$log" | sort | uniq -c
    [ "$rc" -ne 0 ] || rc=1
fi
[ "$rc" -ne 0 ] || rm -rf "$root" "$log"
exit "$rc"

#!/bin/sh
# Compiles the module objects that the Kbuild file names the way the kernel
# build does: freestanding, no C library header reachable, only the kernel
# and Wi-Fi driver stand-in headers on the include path. Then every symbol
# an object needs must be named by those headers.
#   freestanding.sh <cc> <nm> <module folder> <out folder> <include folder>...
set -u
export LC_ALL=C
cc="$1" nm="$2" dir="$3" out="$4"
shift 4
mkdir -p "$out" || exit 1
# A module made of several objects names them in <module>-objs or -y.
objs=$(printf 'vr-print-objs:\n\t@echo $(foreach o,$(obj-m),$(or $($(o:.o=-objs)),$($(o:.o=-y)),$(o)))\n' |
       make -s --no-print-directory -f "$dir/Kbuild" -f - vr-print-objs) || exit 1
[ -n "$objs" ] || { echo "Kbuild names no module object"; exit 1; }
incs=""
for i in "$@"; do incs="$incs -I $i"; done
# Code model of the kernel's modules (no position-independent calls).
arch=""
case $("$cc" -dumpmachine) in
    mips*) arch="-fno-pic -mno-abicalls -G 0 -mlong-calls" ;;
    *) arch="-fno-pic" ;;
esac
# Every identifier of the headers: what a kernel with that driver provides.
find "$@" -name '*.h' -exec cat {} + |
    grep -o '[A-Za-z_][A-Za-z0-9_]*' | sort -u > "$out/names" || exit 1
rc=0
for o in $objs; do
    src="$dir/${o%.o}.c"
    [ -f "$src" ] || { echo "$o: no source $src"; rc=1; continue; }
    # shellcheck disable=SC2086
    if ! "$cc" -std=gnu11 -ffreestanding -nostdinc -fno-stack-protector \
            -D__KERNEL__ -DMODULE -Wall -Wextra \
            -Werror=implicit-function-declaration -Werror=implicit-int \
            $arch $incs -c "$src" -o "$out/$o"; then
        echo "$o: does not compile freestanding"; rc=1; continue
    fi
    "$nm" -u "$out/$o" | awk '{print $NF}' | sort -u > "$out/$o.undef" || { rc=1; continue; }
    extra=$(comm -23 "$out/$o.undef" "$out/names")
    if [ -n "$extra" ]; then
        echo "$o: needs symbols no kernel header names:" $extra; rc=1
    fi
    echo "$o: $(wc -l < "$out/$o.undef") kernel symbols used"
done
exit $rc

#!/bin/bash
# The programs of webtools started through their symbolic links: dispatch by
# name, and the JSON of lumatra.cgi and scanparser checked with jq and
# against golden documents. (ipscan.cgi, brmacs.cgi and live web pings run
# in webtools_netns.sh, inside network namespaces.)
#   tools_cli.sh <folder of webtools and its links> <test data folder>
set -u
bin=$1 data=$2
command -v jq >/dev/null || { echo "needs jq"; exit 1; }
work=$(mktemp -d /tmp/vrtest.webtools.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }

# Device roots: each fixture folder copied, its sysctl value laid out at the
# spectral service's sysctl path.
for root in lumatra_full lumatra_disabled lumatra_hostile; do
    cp -R "$data/$root" "$work/$root"
    mkdir -p "$work/$root/proc/sys/dev/vorn_spectral"
    cp "$data/$root/sysctl_enable" "$work/$root/proc/sys/dev/vorn_spectral/enable"
done

for name in ipscan.cgi webping scanparser lumatra.cgi brmacs.cgi; do
    [ "$(readlink "$bin/$name")" = webtools ] || bad "$name is not a link to webtools"
done

# Unknown names: nothing printed, status 0.
for name in ipscan.cgi.bak lumatra webtools2 Scanparser; do
    ln -s "$bin/webtools" "$work/$name"
    out=$(VORN_ROOT="$work/lumatra_full" "$work/$name" -h </dev/null); rc=$?
    [ "$rc" = 0 ] && [ -z "$out" ] || bad "unknown name $name: status $rc, output '$out'"
done
out=$("$bin/webtools" </dev/null); rc=$?
[ "$rc" = 0 ] && [ -z "$out" ] || bad "webtools itself: status $rc"
# A link in another folder still dispatches by its own name.
ln -s "$bin/webtools" "$work/lumatra.cgi"
VORN_ROOT="$work/lumatra_disabled" "$work/lumatra.cgi" > "$work/page" || bad "lumatra.cgi status"
cmp -s "$work/page" "$data/lumatra_disabled.json" || bad "lumatra.cgi through another link"

# Spectrum status page.
for root in lumatra_full lumatra_disabled; do
    VORN_ROOT="$work/$root" "$bin/lumatra.cgi" > "$work/page"; rc=$?
    [ "$rc" = 0 ] || bad "$root: status $rc"
    jq -e . "$work/page" >/dev/null || bad "$root: not valid JSON"
    cmp -s "$work/page" "$data/$root.json" || bad "$root: differs from golden"
done
VORN_ROOT="$work/none" "$bin/lumatra.cgi" > "$work/page"
[ "$(jq -c . "$work/page")" = '{"lumatra":{"enabled":0}}' ] || bad "missing sysctl"
[ "$(jq -r '.lumatra.status.connections["12"].end_mhz' < <(VORN_ROOT="$work/lumatra_full" "$bin/lumatra.cgi"))" = 2484 ] \
    || bad "slot 12"
VORN_ROOT="$work/lumatra_hostile" "$bin/lumatra.cgi" > "$work/page"
jq -e . "$work/page" >/dev/null || bad "hostile labels: not valid JSON"
[ "$(jq -r .lumatra.configuration.radio_interface "$work/page")" = '","x":"' ] \
    || bad "hostile radio label"
[ "$(jq -r .lumatra.configuration.vap_interface "$work/page")" = '\\\\\\\' ] \
    || bad "hostile vap label"
want=$(printf 'a"b\\c\t\001' | od -An -tx1 | tr -d ' \n')c3bf
got=$(jq -j .lumatra.configuration.debug_level_label "$work/page" | od -An -tx1 | tr -d ' \n')
[ "$got" = "$want" ] || bad "hostile debug label: $got"
[ "$(jq '.lumatra.configuration | length' "$work/page")" = 20 ] || bad "configuration members"

# A root that does not fit (512 characters and more, here the fixture's own
# path padded with "/."): one line on standard error, status 255, nothing
# read from the device's own paths; 511 characters still serve the page.
pad_root() {  # root length
    local r=$1
    [ $(( ($2 - ${#r}) % 2 )) = 0 ] || r="$r/"
    while [ ${#r} -lt "$2" ]; do r="$r/."; done
    printf '%s' "$r"
}
for len in 511 512 600; do
    root=$(pad_root "$work/lumatra_full" $len)
    [ ${#root} = $len ] || bad "padded root length ${#root}"
    for name in lumatra.cgi scanparser; do
        VORN_ROOT="$root" "$bin/$name" < "$data/scan_hostile.txt" > "$work/page" 2> "$work/err"; rc=$?
        if [ $len = 511 ]; then
            [ "$rc" = 0 ] && [ ! -s "$work/err" ] || bad "$name, root of $len: status $rc"
            [ $name != lumatra.cgi ] || cmp -s "$work/page" "$data/lumatra_full.json" \
                || bad "root of $len: differs from golden"
        else
            [ "$rc" = 255 ] && [ ! -s "$work/page" ] && [ "$(wc -l < "$work/err")" = 1 ] \
                && grep -qx 'VORN_ROOT is longer than 511 characters: refused' "$work/err" \
                || bad "$name, root of $len: status $rc, '$(head -c 200 "$work/page" "$work/err")'"
        fi
    done
done

# Scan-result parser.
for f in "$data"/scan_*.txt; do
    base=${f%.txt}
    "$bin/scanparser" < "$f" > "$work/doc"; rc=$?
    [ "$rc" = 0 ] || bad "$(basename "$f"): status $rc"
    jq -e . "$work/doc" >/dev/null || bad "$(basename "$f"): not valid JSON"
    cmp -s "$work/doc" "$base.json" || bad "$(basename "$f"): differs from golden"
done
"$bin/scanparser" < "$data/scan_hostile.txt" > "$work/doc"
[ "$(jq -r '.scan_data[0].essid' "$work/doc")" = 'a"b\c' ] || bad "quoted ESSID"
[ "$(jq -r '.scan_data[0].hostname' "$work/doc")" = 'host"name' ] || bad "quoted hostname"
[ "$(jq -r '[.scan_data[].cell] | join(",")' "$work/doc")" = "7,8,9,10" ] || bad "cells"
[ "$(jq -r '.scan_data[1].essid' "$work/doc" | od -An -tx1 | tr -d ' \n')" \
    = "3c6374726c3a200120093e20636166c3a920c3bf0a" ] || bad "control and 8-bit ESSID bytes"
# Random bytes as a listing still give a valid document.
for i in 1 2 3 4 5; do
    { printf '          Cell 01 - Address: x\n                    Mode:Master\n                    ESSID:"'
      head -c 30 /dev/urandom | tr -d '\n'; printf '"\n                    Extra:hostname="'
      head -c 40 /dev/urandom | tr -d '\n'; printf '"\n'; head -c 2000 /dev/urandom; } > "$work/rand"
    "$bin/scanparser" < "$work/rand" | jq -e . >/dev/null || bad "random listing $i"
done

# Web ping usage (no packet is sent).
out=$("$bin/webping" -h); rc=$?
[ "$rc" = 0 ] && [ "${out%%$'\n'*}" = "Web ping utility v0.1" ] || bad "webping -h"
"$bin/webping" > "$work/usage"; rc=$?
[ "$rc" = 255 ] && [ "$(head -n 1 "$work/usage")" = "No IP address specified." ] \
    && grep -q "^Usage: $bin/webping \[options\] <ip_address>$" "$work/usage" || bad "webping usage"
"$bin/webping" -s 27 127.0.0.1 > "$work/usage"; rc=$?
[ "$rc" = 255 ] && grep -qx 'Invalid packet size. Allowed values \[28-65507\].' "$work/usage" \
    || bad "webping -s 27"

[ $fail = 0 ] && echo ok
exit $fail

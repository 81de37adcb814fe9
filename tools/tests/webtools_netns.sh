#!/bin/bash
# webping, ipscan.cgi and brmacs.cgi inside network namespaces made here
# (root only): the kernel's own echo on 127.0.0.1, a broadcast answered by
# two peer namespaces behind a bridge, the address sweep and bridge table
# pages with their CGI headers. No traffic leaves these namespaces.
#   webtools_netns.sh <folder of webtools and its links>
set -u
bin=$1
if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null || ! command -v bridge >/dev/null \
    || ! command -v jq >/dev/null; then
    echo "needs root, iproute2 and jq"; exit 1
fi
# The programs read the namespaces' own "/proc/net", not a device root.
unset VORN_ROOT
tag="wt$$"
dev="${tag}d"; p1="${tag}a"; p2="${tag}b"; mute="${tag}m"; down="${tag}x"; bare="${tag}e"
work=$(mktemp -d /tmp/vrtest.webnetns.XXXXXX)
cleanup() {
    for n in "$dev" "$p1" "$p2" "$mute" "$down" "$bare"; do ip netns del "$n" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
fail=0
bad() { echo "FAIL: $*"; fail=1; }
die() { echo "FAIL: $*"; exit 1; }
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

for n in "$dev" "$p1" "$p2" "$mute" "$down" "$bare"; do ip netns add "$n" || die "netns $n"; done
ip -n "$mute" link set lo up
ip netns exec "$mute" sysctl -q -w net.ipv4.icmp_echo_ignore_all=1
ip -n "$bare" link set lo up
# "$down" keeps its loopback down: nothing can be sent.

D="ip -n $dev"
$D link set lo up
$D link add br0 type bridge || die "bridge"
for i in 1 2; do
    peer=$(eval echo \$p$i)
    $D link add port$i type veth peer name eth0 netns "$peer" || die "veth"
    $D link set port$i master br0
    $D link set port$i up
    ip -n "$peer" addr add 10.77.0.1$i/24 broadcast 10.77.0.255 dev eth0
    ip -n "$peer" link set eth0 up
    ip -n "$peer" link set lo up
    ip netns exec "$peer" sysctl -q -w net.ipv4.icmp_echo_ignore_broadcasts=0
done
$D addr add 10.77.0.1/24 broadcast 10.77.0.255 dev br0
$D link set br0 up
$D neigh add 10.77.0.99 lladdr 02:00:00:00:00:99 dev br0 nud permanent
# The device's own address in its ARP table must still not be listed.
$D neigh add 10.77.0.1 lladdr 02:00:00:00:00:01 dev br0 nud permanent 2>/dev/null
sleep 1   # let the ports leave their listening state

line_re='^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+\|[0-9]+\.[0-9]{2}\|[0-9]+$'

# --- web ping -----------------------------------------------------------
for size in "" 28 56 1000 65507; do
    opt=${size:+-s $size}
    in_ns "$dev" "$bin/webping" $opt 127.0.0.1 > "$work/out"; rc=$?
    [ "$rc" = 0 ] || bad "webping ${opt:-default} 127.0.0.1: status $rc"
    [ "$(wc -l < "$work/out")" = 1 ] && grep -Eq "$line_re" "$work/out" \
        && [ "$(cut -d'|' -f1 "$work/out")" = 127.0.0.1 ] \
        && [ "$(cut -d'|' -f3 "$work/out")" = 64 ] \
        || bad "webping ${opt:-default} line: $(cat "$work/out")"
done
# Output through a pipe (as under a web server) is not lost at the time-out.
n=$(in_ns "$dev" "$bin/webping" 127.0.0.1 | cat | wc -l)
[ "$n" = 1 ] || bad "webping through a pipe gave $n lines"

in_ns "$mute" "$bin/webping" 127.0.0.1 > "$work/out"; rc=$?
[ "$rc" = 252 ] && [ ! -s "$work/out" ] || bad "no reply: status $rc, '$(cat "$work/out")'"
# A caller that blocks or ignores the timer signal does not make it hang.
in_ns "$mute" timeout 30 python3 -c 'import os, signal, sys
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGALRM])
signal.signal(signal.SIGALRM, signal.SIG_IGN)
os.execv(sys.argv[1], sys.argv[1:])' "$bin/webping" 127.0.0.1 > "$work/out"; rc=$?
[ "$rc" = 252 ] || bad "timer signal blocked by the caller: status $rc"
in_ns "$dev" "$bin/webping" 10.77.0.50 > "$work/out"; rc=$?
[ "$rc" = 252 ] && [ ! -s "$work/out" ] || bad "absent host: status $rc"
in_ns "$down" "$bin/webping" 127.0.0.1 > "$work/out"; rc=$?
[ "$rc" = 253 ] && [ ! -s "$work/out" ] || bad "send failure: status $rc"
in_ns "$dev" "$bin/webping" -s 27 127.0.0.1 > "$work/out"; rc=$?
[ "$rc" = 255 ] || bad "-s 27: status $rc"

# Broadcast: one line per answering peer.
in_ns "$dev" "$bin/webping" 10.77.0.255 > "$work/out"; rc=$?
[ "$rc" = 0 ] || bad "broadcast: status $rc"
grep -Evq "$line_re" "$work/out" && bad "broadcast line format: $(cat "$work/out")"
[ "$(cut -d'|' -f1 "$work/out" | sort | tr '\n' ' ')" = "10.77.0.11 10.77.0.12 " ] \
    || bad "broadcast replies: $(cat "$work/out")"
in_ns "$dev" "$bin/webping" 10.77.0.12 > "$work/out"
[ "$(cut -d'|' -f1 "$work/out")" = 10.77.0.12 ] || bad "unicast to a peer"

# --- address sweep page ---------------------------------------------------
in_ns "$dev" "$bin/ipscan.cgi" > "$work/out"; rc=$?
printf 'Content-Type: text/html\r\n\r\n10.77.0.11\n10.77.0.12\n10.77.0.99\n' > "$work/want"
[ "$rc" = 0 ] && cmp -s "$work/out" "$work/want" || { bad "ipscan.cgi: status $rc"; od -c "$work/out" | head; }
in_ns "$bare" "$bin/ipscan.cgi" > "$work/out"; rc=$?
printf 'Content-Type: text/html\r\n\r\n' > "$work/want"
[ "$rc" = 0 ] && cmp -s "$work/out" "$work/want" || bad "ipscan.cgi without hosts"
# The ARP table below device roots up to the longest taken, a longer root
# refused, and what is not a regular file at the table's path.
. "$(dirname "$0")/../../testing/util/arp_cases.sh"
arp_cases "$work" "$bare" 'Content-Type: text/html\r\n\r\n' "$bin/ipscan.cgi" \
    || bad "ipscan.cgi: the ARP table below a root"

# --- bridge table page ----------------------------------------------------
in_ns "$dev" "$bin/brmacs.cgi" > "$work/out"; rc=$?
[ "$rc" = 0 ] || bad "brmacs.cgi: status $rc"
head -c 34 "$work/out" > "$work/head"
printf 'Content-Type: application/json\r\n\r\n' | cmp -s - "$work/head" || bad "brmacs.cgi header"
tail -c +35 "$work/out" > "$work/body"
[ "$(tail -c 6 "$work/body")" = 'null]}' ] || bad "brmacs.cgi body end"
got=$(jq -r '.brmacs[] | select(. != null) | "\(.bridge) \(.port) \(.hwaddr)"' "$work/body" | sort) \
    || bad "brmacs.cgi body is not valid JSON"
want=$(bridge -n "$dev" -j fdb show | jq -r '.[] | select(.master != null
        and ((.state // "") | test("permanent") | not) and .vlan == null)
        | "\(.master) \(.ifname) \(.mac)"' | sort)
[ -n "$want" ] || bad "the bridge learnt nothing"
[ "$got" = "$want" ] || bad "brmacs.cgi differs from bridge fdb: got '$got' want '$want'"
# A planted entry is listed under every root taken; a longer root is refused.
bridge -n "$dev" fdb add 02:00:00:00:00:42 dev port1 master static || bad "planted fdb entry"
for len in $(seq 490 512); do
    root=$(long_root "$work/roots" $len)
    VORN_ROOT="$root" in_ns "$dev" "$bin/brmacs.cgi" > "$work/out" 2> "$work/err"; rc=$?
    if [ $len -le 511 ]; then
        [ "$rc" = 0 ] && [ ! -s "$work/err" ] && tail -c +35 "$work/out" \
            | jq -e '[.brmacs[] | select(. != null and .hwaddr == "02:00:00:00:00:42"
                      and .bridge == "br0" and .port == "port1")] | length == 1' >/dev/null \
            || bad "brmacs.cgi, root of $len: status $rc, $(head -c 300 "$work/out" "$work/err")"
    else
        [ "$rc" = 255 ] && [ ! -s "$work/out" ] \
            && [ "$(cat "$work/err")" = "VORN_ROOT is longer than 511 characters: refused" ] \
            || bad "brmacs.cgi, root of $len: status $rc"
    fi
done
in_ns "$bare" "$bin/brmacs.cgi" > "$work/out"
printf 'Content-Type: application/json\r\n\r\n{"brmacs":[null]}' | cmp -s - "$work/out" \
    || bad "brmacs.cgi without bridges: $(od -c "$work/out" | head -3)"

[ $fail = 0 ] && echo ok
exit $fail

#!/bin/sh
# Listings inside network namespaces made here (root only): a bridge with
# veth ports whose learnt addresses must equal what `bridge fdb` reports,
# and an address sweep answered by peer namespaces plus a permanent ARP
# entry, also from an interface whose address has no broadcast address.
# No traffic leaves these namespaces.
#   netns_listing.sh <netlist_probe> <command printing a listing>...
# (the listing command is run as "<command>... brmacs|ipscan"; a refused
# root ends it with one line on standard error and status 255)
set -u
if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null || ! command -v bridge >/dev/null; then
    echo "needs root and iproute2"; exit 1
fi
# The programs read the namespaces' own "/proc/net", not a device root.
unset VORN_ROOT
tag="vl$$"
dev="${tag}d"; p1="${tag}a"; p2="${tag}b"; p3="${tag}c"; bare="${tag}e"
nobrd="${tag}n"; nbpeer="${tag}p"
all="$dev $p1 $p2 $p3 $bare $nobrd $nbpeer"
work=$(mktemp -d /tmp/vrtest.listing.XXXXXX)
cleanup() {
    for n in $all; do ip netns del "$n" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
fail() { echo "FAIL: $*"; exit 1; }

for n in $all; do ip netns add "$n" || fail "netns $n"; done
D="ip -n $dev"
$D link set lo up
$D link add br0 type bridge || fail "bridge"
$D link set br0 type bridge ageing_time 30000
$D link add brb type bridge
for i in 1 2 3; do
    peer=$(eval echo \$p$i)
    $D link add port$i type veth peer name eth0 netns "$peer" || fail "veth"
    if [ $i = 3 ]; then $D link set port$i master brb; else $D link set port$i master br0; fi
    $D link set port$i up
    ip -n "$peer" addr add 10.77.0.1$i/24 broadcast 10.77.0.255 dev eth0
    ip -n "$peer" link set eth0 up
    ip -n "$peer" link set lo up
    ip netns exec "$peer" sysctl -q -w net.ipv4.icmp_echo_ignore_broadcasts=0
done
$D addr add 10.77.0.1/24 broadcast 10.77.0.255 dev br0
$D link set br0 up
$D link set brb up
$D neigh add 10.77.0.99 lladdr 02:00:00:00:00:99 dev br0 nud permanent

# an address added without a broadcast address (SIOCGIFBRDADDR: 0.0.0.0),
# and a peer behind it that answers broadcast echoes
ip -n "$nobrd" link set lo up
ip -n "$nobrd" link add v1 type veth peer name eth0 netns "$nbpeer" || fail "veth"
ip -n "$nobrd" addr add 10.9.1.1/24 dev v1
ip -n "$nobrd" link set v1 up
ip -n "$nbpeer" addr add 10.9.1.2/24 dev eth0
ip -n "$nbpeer" link set eth0 up
ip -n "$nbpeer" link set lo up
ip netns exec "$nbpeer" sysctl -q -w net.ipv4.icmp_echo_ignore_broadcasts=0

# traffic so that the bridge learns the peers' addresses: each peer sends
# a broadcast echo request of its own (the probe's sweep)
probe="$1"; shift
for i in 1 2 3; do
    ip netns exec "$(eval echo \$p$i)" "$probe" ipscan >/dev/null || fail "sweep from peer $i"
done
ip -n "$bare" link set lo up

# bridge listing against the kernel's own report
out=$(ip netns exec "$dev" "$@" brmacs) || fail "brmacs run"
echo "brmacs: $out"
case "$out" in *null\]\}) ;; *) fail "listing end: $out";; esac
got=$(printf '%s' "$out" | python3 -c '
import json, sys
d = json.load(sys.stdin)["brmacs"]
assert d[-1] is None
for e in d[:-1]:
    age = float(e["ageing"])
    assert 0 <= age < 30, e
    print(e["bridge"], e["port"], e["hwaddr"])
' | sort) || fail "json"
want=$(bridge -n "$dev" -j fdb show | python3 -c '
import json, sys
for e in json.load(sys.stdin):
    if e.get("master") and "permanent" not in e.get("state", "") and not e.get("vlan"):
        print(e["master"], e["ifname"], e["mac"])
' | sort)
echo "got:  $got"
echo "want: $want"
[ -n "$want" ] || fail "bridge learnt nothing"
[ "$got" = "$want" ] || fail "brmacs differs from bridge fdb"
# bridges in kernel order: every br0 entry before the brb entry
order=$(printf '%s' "$out" | python3 -c '
import json, sys
print(" ".join(e["bridge"] for e in json.load(sys.stdin)["brmacs"][:-1]))')
[ "$order" = "br0 br0 brb" ] || fail "bridge order: $order"

# no bridge at all
out=$(ip netns exec "$p1" "$@" brmacs) || fail "brmacs run without bridges"
[ "$out" = '{"brmacs":[null]}' ] || fail "listing without bridges: $out"

# address sweep, namespace and the addresses listed (space-separated):
# - the peers answer, the permanent ARP entry is listed, the device's own
#   address is not;
# - no broadcast-capable interface: the sweep finds nothing and ends;
# - no broadcast address on the interface: its subnet is swept all the same.
# The device's own addresses (127.0.0.1 among them) are never listed.
while read -r ns want; do
    out=$(ip netns exec "$ns" "$@" ipscan < /dev/null) || fail "ipscan run in $ns"
    got=$(printf '%s' "$out" | tr '\n' ' ' | sed 's/ $//')
    echo "ipscan $ns: $got"
    [ "$got" = "$want" ] || fail "ipscan in $ns: got '$got', want '$want'"
done <<EOT
$dev 10.77.0.11 10.77.0.12 10.77.0.99
$bare
$nobrd 10.9.1.2
EOT

# the ARP table below device roots up to the longest taken, a longer root
# refused, and what is not a regular file at the table's path
. "$(dirname "$0")/../../testing/util/arp_cases.sh"
arp_cases "$work" "$bare" "" "$@" ipscan || fail "the ARP table below a root"
echo "ok"

#!/bin/sh
# The bridge listing against the kernel's own report, inside a network
# namespace made here: one bridge with 26 ports, 22 more bridges (23 in
# all), learnt (dynamic) entries added with `bridge fdb add`. Every entry is listed,
# and its ageing (seconds) lies between two `bridge -s fdb show` readings
# taken before and after the listing. Skipped (77) where namespaces cannot
# be made. No traffic is sent.
#   netns_bridges.sh <command printing a listing>...
# (the listing command is run as "<command>... brmacs")
set -u
skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
[ "$(id -u)" = 0 ] || skip "needs root"
for p in ip bridge python3; do command -v $p >/dev/null || skip "needs $p"; done
# The programs read the namespace's own state, not a device root.
unset VORN_ROOT
ns="vb$$"
work=$(mktemp -d /tmp/vrtest.bridges.XXXXXX) || exit 1
cleanup() { ip netns del "$ns" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT INT TERM
ip netns add "$ns" 2>/dev/null || skip "network namespaces not permitted"

# Quiet links: no IPv6 (nothing sent, so nothing learnt or refreshed by traffic).
ip netns exec "$ns" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 \
    net.ipv6.conf.default.disable_ipv6=1 || fail "sysctl"

ports=26 bridges=23
{
    echo "link add br0 type bridge"
    echo "link set br0 up"
    i=1
    while [ $i -le $ports ]; do
        echo "link add p$i type veth peer name q$i"
        echo "link set p$i master br0"
        echo "link set p$i up"
        echo "link set q$i up"
        i=$((i + 1))
    done
    b=1
    while [ $b -lt $bridges ]; do
        echo "link add brx$b type bridge"
        echo "link add x$b type veth peer name y$b"
        echo "link set x$b master brx$b"
        echo "link set x$b up"
        echo "link set y$b up"
        echo "link set brx$b up"
        b=$((b + 1))
    done
} > "$work/links"
ip -n "$ns" -batch "$work/links" || fail "links"
{
    i=1
    while [ $i -le $ports ]; do
        for k in 1 2 3; do printf 'fdb add 02:00:00:%02x:%02x:01 dev p%d master dynamic\n' $k $i $i; done
        i=$((i + 1))
    done
    b=1
    while [ $b -lt $bridges ]; do
        printf 'fdb add 02:00:01:00:%02x:01 dev x%d master dynamic\n' $b $b
        b=$((b + 1))
    done
} > "$work/fdb"
bridge -n "$ns" -batch "$work/fdb" || fail "fdb entries"

# The kernel's learnt (not permanent) entries: bridge port mac updated.
report() {
    bridge -n "$ns" -s -j fdb show | python3 -c '
import json, sys
for e in json.load(sys.stdin):
    if e.get("master") and "permanent" not in e.get("state", "") and not e.get("vlan"):
        print(e["master"], e["ifname"], e["mac"], e["updated"])
' | sort
}
# Wait until every entry is two seconds old (the kernel's own reading), so
# that the seconds show.
n=0
until [ -n "$(report)" ] && report | awk '$4 < 2 { young = 1 } END { exit young }'; do
    n=$((n + 1))
    [ $n -lt 300 ] || fail "entries never aged"
    sleep 0.1
done

report > "$work/before"
out=$(ip netns exec "$ns" "$@" brmacs) || fail "brmacs run"
report > "$work/after"
printf '%s' "$out" > "$work/listing"
python3 - "$work" $ports $bridges <<'EOF' || fail "listing differs from bridge fdb"
import json, sys
work, ports, bridges = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def read(name):
    out = {}
    for line in open(f"{work}/{name}"):
        br, port, mac, updated = line.split()
        out[(br, port, mac)] = int(updated)
    return out
before, after = read("before"), read("after")
doc = json.load(open(f"{work}/listing"))["brmacs"]
ok = doc[-1] is None
got = {}
for e in doc[:-1]:
    got[(e["bridge"], e["port"], e["hwaddr"])] = float(e["ageing"])
want = set(before)
print(f"listed {len(got)} of {len(want)} entries, {len(set(k[0] for k in got))} bridges")
if set(got) != want or len(doc) - 1 != len(want):
    ok = False
    print("missing:", sorted(want - set(got))[:10], "extra:", sorted(set(got) - want)[:10])
if len(want) != ports * 3 + bridges - 1 or len(set(k[0] for k in want)) != bridges:
    ok = False
    print("the kernel reports", len(want), "entries")
for k, age in sorted(got.items()):
    if k in before and not before[k] <= age < after[k] + 1:
        ok = False
        print(f"{k}: ageing {age}, kernel {before[k]} then {after[k]} s")
sys.exit(0 if ok else 1)
EOF
echo "ok"

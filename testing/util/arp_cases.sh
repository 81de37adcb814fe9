# The address sweep's ARP table below a device root, for the listing tests
# of vlib and webtools (POSIX sh; source it, root only: device nodes).
#   arp_cases <scratch folder> <namespace> <header> <command>...
# runs the command (a page or listing of the sweep) in the namespace, in
# which the sweep must find no host, with VORN_ROOT set:
# - roots of 490 to 511 characters: the header, then the table's one
#   complete entry, status 0, nothing on standard error;
# - 512 characters: nothing on standard output, the one line of a refused
#   root on standard error, status 255;
# - a named pipe (with and without a peer), a folder and two devices at the
#   table's path: within 5 s, status 0, the header alone; the pipe's text is
#   left in it.
# Prints a line per failure; the status is 1 when anything failed.

# A folder of exactly $2 characters below $1 (made; components of at most
# 200 characters).
long_root() {
    r=$1
    while [ ${#r} -lt "$2" ]; do
        rem=$(($2 - ${#r} - 1))
        part=$rem
        [ $part -gt 200 ] && part=200
        [ $((rem - part)) = 1 ] && part=199
        r="$r/$(head -c $part /dev/zero | tr '\0' r)"
    done
    mkdir -p "$r" && printf '%s' "$r"
}

arp_cases() {
    ac_work=$1 ac_ns=$2 ac_head=$3
    shift 3
    ac_fail=0
    ac_table='IP address       HW type     Flags       HW address            Mask     Device
10.77.0.42       0x1         0x2         02:00:00:00:00:42     *        eth0
10.77.0.43       0x1         0x0         00:00:00:00:00:00     *        eth0
'
    len=490
    while [ $len -le 512 ]; do
        root=$(long_root "$ac_work/roots" $len)
        mkdir -p "$root/proc/net" && printf '%s' "$ac_table" > "$root/proc/net/arp"
        VORN_ROOT="$root" ip netns exec "$ac_ns" "$@" > "$ac_work/out" 2> "$ac_work/err" < /dev/null
        rc=$?
        if [ $len -le 511 ]; then
            printf '%b10.77.0.42\n' "$ac_head" > "$ac_work/want"
            [ $rc = 0 ] && cmp -s "$ac_work/out" "$ac_work/want" && [ ! -s "$ac_work/err" ] || {
                echo "FAIL: root of $len characters: status $rc, '$(cat "$ac_work/out" "$ac_work/err")'"
                ac_fail=1; }
        else
            [ $rc = 255 ] && [ ! -s "$ac_work/out" ] \
                && [ "$(cat "$ac_work/err")" = "VORN_ROOT is longer than 511 characters: refused" ] || {
                echo "FAIL: root of $len characters: status $rc, '$(cat "$ac_work/out" "$ac_work/err")'"
                ac_fail=1; }
        fi
        rm -rf "$root/proc"
        len=$((len + 1))
    done

    root="$ac_work/special"
    printf '%b' "$ac_head" > "$ac_work/want"
    for kind in pipe fed folder null zero; do
        rm -rf "$root" && mkdir -p "$root/proc/net"
        arp="$root/proc/net/arp"
        case $kind in
            pipe) mkfifo "$arp" ;;
            fed) mkfifo "$arp" && exec 7<> "$arp" && printf '%s' "$ac_table" >&7 ;;
            folder) mkdir "$arp" ;;
            null) mknod "$arp" c 1 3 ;;
            zero) mknod "$arp" c 1 5 ;;
        esac
        VORN_ROOT="$root" ip netns exec "$ac_ns" timeout 5 "$@" > "$ac_work/out" 2> "$ac_work/err" < /dev/null
        rc=$?
        [ $rc = 0 ] && cmp -s "$ac_work/out" "$ac_work/want" && [ ! -s "$ac_work/err" ] || {
            echo "FAIL: $kind at the ARP table's path: status $rc (124: hung), '$(cat "$ac_work/out" "$ac_work/err")'"
            ac_fail=1; }
        if [ $kind = fed ]; then
            [ "$(timeout 5 head -c ${#ac_table} <&7)" = "$(printf '%s' "$ac_table")" ] || {
                echo "FAIL: the pipe's text was read"; ac_fail=1; }
            exec 7>&-
        fi
    done
    rm -rf "$root" "$ac_work/roots"
    return $ac_fail
}

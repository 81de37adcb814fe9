#!/bin/sh
# auth() against a test password database: a private mount namespace in
# which a fixture file is bind-mounted over /etc/passwd, so that getpwnam
# reads it while the machine's own file stays untouched. Root only.
#   auth_test.sh <folder of auth_test.lua>
set -u
dir="$1"
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
    echo "needs root and unshare"; exit 1
fi
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT INT TERM
hash=$(openssl passwd -6 -salt 5altSa1t 'won derland') || exit 1
md5=$(openssl passwd -1 -salt abcdefgh 'short') || exit 1
cat > "$tmp/passwd" <<EOT
root:x:0:0:root:/root:/bin/sh
alice:$hash:1234:1234::/home/alice:/bin/sh
mallory:$md5:1300:1300::/:/bin/sh
bob:!$hash:1235:1235::/:/bin/sh
carol:*:1236:1236::/:/bin/sh
dave::1237:1237::/:/bin/sh
eve:x:1238:1238::/:/bin/sh
EOT
# a name holding control characters (escape sequence, tab)
printf 'e\033[2Jv\til:%s:1239:1239::/:/bin/sh\n' "$hash" >> "$tmp/passwd"
export AUTH_HASH="$hash"
# not exec: the trap above removes the folder when the namespace is done
unshare -m sh -c '
    mount --bind "$1/passwd" /etc/passwd || exit 1
    lua5.1 "$2/auth_test.lua" 2> "$1/stderr"; rc=$?
    cat "$1/stderr" >&2
    lua5.1 "$2/auth_log_check.lua" "$1/stderr" || rc=1
    exit $rc
' sh "$tmp" "$dir"
exit $?

#!/usr/bin/env bash
# Adds equality indexes to the database of a throwaway slapd started by
# scripts/slapd-start.sh DIR (with its data already loaded), for the benchmark
# profiles that search by attributes the test server does not index.
#
#   bench/slapd-index.sh DIR ATTR...
#
# Stops the server (scripts/slapd-stop.sh), adds "olcDbIndex: ATTR eq" to the
# database configuration with slapmodify, builds the indexes over the loaded
# entries with slapindex, and starts slapd again on the same 127.0.0.1 URL;
# DIR/env then names the new pid. On any failure the server stays stopped.
set -euo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 DIR ATTR..." >&2
    exit 2
fi
here="$(cd "$(dirname "$0")" && pwd)"
dir="$(cd "$1" && pwd)"
shift
timeout="${SLAPD_START_TIMEOUT:-20}"
[ -r "$dir/env" ] || { echo "slapd-index: no running server in $dir" >&2; exit 1; }
url="$(sed -n 's/^LDAP_URL=//p' "$dir/env")"
case "$url" in
    ldap://127.0.0.1:*) ;;
    *) echo "slapd-index: unexpected URL '$url' in $dir/env" >&2; exit 1 ;;
esac
saved="$(grep -v '^SLAPD_PID=' "$dir/env")"

bash "$here/../scripts/slapd-stop.sh" "$dir"

{
    echo "dn: olcDatabase={1}mdb,cn=config"
    echo "changetype: modify"
    echo "add: olcDbIndex"
    for a in "$@"; do
        echo "olcDbIndex: $a eq"
    done
    echo "-"
    echo
} >"$dir/index.ldif"
slapmodify -n0 -F "$dir/slapd.d" -l "$dir/index.ldif" >"$dir/slapmodify.log" 2>&1 ||
    { echo "slapd-index: slapmodify failed:" >&2; cat "$dir/slapmodify.log" >&2; exit 1; }
slapindex -q -F "$dir/slapd.d" -n1 "$@" >"$dir/slapindex.log" 2>&1 ||
    { echo "slapd-index: slapindex failed:" >&2; cat "$dir/slapindex.log" >&2; exit 1; }

alive() {
    [ -r "/proc/$1/stat" ] && [ "$(sed -e 's/^.*) //' "/proc/$1/stat" | cut -d' ' -f1)" != Z ]
}

rm -f "$dir/slapd.pid"
setsid slapd -F "$dir/slapd.d" -h "$url" -d none </dev/null >"$dir/slapd.log" 2>&1 &
launched=$!
deadline=$((SECONDS + timeout))
while :; do
    if ! alive "$launched"; then
        echo "slapd-index: slapd exited during start-up; log:" >&2
        cat "$dir/slapd.log" >&2
        exit 1
    fi
    if [ -s "$dir/slapd.pid" ] &&
        ldapsearch -x -H "$url" -b '' -s base -LLL namingContexts >/dev/null 2>&1; then
        break
    fi
    if [ $SECONDS -ge $deadline ]; then
        kill -TERM "$launched" 2>/dev/null || true
        echo "slapd-index: slapd did not answer on $url within ${timeout}s" >&2
        exit 1
    fi
    sleep 0.1
done
pid="$(tr -dc '0-9' <"$dir/slapd.pid")"
umask 077
printf '%s\nSLAPD_PID=%s\n' "$saved" "$pid" >"$dir/env"
echo "slapd-index: slapd pid $pid on $url with equality indexes on $*"

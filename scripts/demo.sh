#!/usr/bin/env bash
# Demo of korvane against a real, throwaway OpenLDAP server on 127.0.0.1:
#   1. load examples/directory.ldif into the server,
#   2. run korvane offline: it writes the changes to two LDIF files (shown),
#   3. run korvane online: it applies the changes to the server,
#   4. run it once more: nothing is left to change (every delta count is 0).
# The server runs in a temporary folder and is always stopped at the end.
# With KORVANE_BIN set (as the test suite does), that binary is used and
# nothing is installed or built.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

if [ -n "${KORVANE_BIN:-}" ]; then
    bin="$KORVANE_BIN"
else
    # Only what the demo needs: no test framework, no second directory
    # server, no fuzzing compiler (scripts/test.sh installs those).
    bash scripts/deps.sh --demo
    cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
    cmake --build build-demo -j2 --target korvane
    bin="$root/build-demo/korvane"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/korvane-demo.XXXXXX")"
cleanup() {
    bash "$root/scripts/slapd-stop.sh" "$work/slapd" || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { printf '\n=== %s\n' "$*"; }

step "starting a throwaway slapd"
bash scripts/slapd-start.sh "$work/slapd"
# shellcheck disable=SC1091
. "$work/slapd/env"
pwfile="$work/slapd/rootpw"

step "loading examples/directory.ldif"
ldapadd -x -H "$LDAP_URL" -D "$LDAP_ROOTDN" -y "$pwfile" -f examples/directory.ldif

people() {
    ldapsearch -x -LLL -o ldif-wrap=no -H "$LDAP_URL" -D "$LDAP_ROOTDN" -y "$pwfile" \
        -b "ou=people,$LDAP_SUFFIX" -s one "(objectClass=inetOrgPerson)" "$@"
}
exists() {
    local dns
    dns="$(people 1.1)"
    [[ "$dns" == *"dn: uid=$1,ou=people,"* ]]
}

conf="$work/korvane.conf"
modfile="$work/modify.ldif"
addfile="$work/add.ldif"

# Writes the configuration from the example, with this server's address and
# password and the given onlineupdate / offlineupdate values. The demo's
# directory is small: its one deletion is more than the example's 5%, so the
# limit is one entry here.
writeconf() {
    (
        umask 077
        sed -e "s|^ldaphost:.*|ldaphost: $LDAP_HOST|" \
            -e "s|^ldapport:.*|ldapport: $LDAP_PORT|" \
            -e "s|^rootdn:.*|rootdn: $LDAP_ROOTDN|" \
            -e "s|^rootpw:.*|rootpw: $LDAP_ROOTPW|" \
            -e "s|^modfile:.*|modfile: $modfile|" \
            -e "s|^addfile:.*|addfile: $addfile|" \
            -e "s|^onlineupdate:.*|onlineupdate: $1|" \
            -e "s|^offlineupdate:.*|offlineupdate: $2|" \
            -e "s|^maxdelete:.*|maxdelete: 1|" \
            examples/korvane.conf >"$conf"
    )
    chmod 600 "$conf"
    local want
    for want in "ldaphost: $LDAP_HOST" "ldapport: $LDAP_PORT" "rootpw: $LDAP_ROOTPW" \
        "modfile: $modfile" "addfile: $addfile" "onlineupdate: $1" "offlineupdate: $2" \
        "maxdelete: 1"; do
        grep -qxF "$want" "$conf" || { echo "demo: could not set '${want%%:*}' in $conf" >&2; exit 1; }
    done
}

runkorvane() {
    echo "\$ korvane -c $conf -p people -d 2 -f examples/target.ldif"
    "$bin" -c "$conf" -p people -d 2 -f examples/target.ldif
}

step "offline run: the changes go to two LDIF files, the directory is untouched"
writeconf no yes
runkorvane
echo "--- $modfile (modifications and deletions)"
cat "$modfile"
echo "--- $addfile (additions)"
cat "$addfile"
if ! exists pdurand || exists tmoreau; then
    echo "demo: the offline run changed the directory" >&2
    exit 1
fi

step "online run: the changes are applied to the directory"
rm -f "$modfile" "$addfile"
writeconf yes no
runkorvane
if exists pdurand || ! exists tmoreau; then
    echo "demo: the online run did not delete pdurand and add tmoreau" >&2
    exit 1
fi

step "the directory now"
people

step "second online run: nothing is left to change"
out="$(runkorvane 2>&1)"
printf '%s\n' "$out"
deltas="$(printf '%s\n' "$out" | grep 'delta:' || true)"
count="$(printf '%s' "$deltas" | grep -c 'delta:' || true)"
# Seven counts, and the renamed entries (the example sets moveentry).
if [ "$count" -ne 8 ]; then
    echo "demo: expected 8 'delta:' lines, got $count" >&2
    exit 1
fi
# The count is the first number after "delta:" on each line.
nonzero=""
while IFS= read -r line; do
    n="$(printf '%s\n' "${line#*delta:}" | grep -oE '[0-9]+' | head -n1 || true)"
    [ "$n" = 0 ] || nonzero="$nonzero$line"$'\n'
done <<<"$deltas"
if [ -n "$nonzero" ]; then
    echo "demo: changes remain after the online run:" >&2
    printf '%s' "$nonzero" >&2
    exit 1
fi
echo "all 8 delta counts are 0"

step "stopping the server"
bash scripts/slapd-stop.sh "$work/slapd"
echo "demo: done"

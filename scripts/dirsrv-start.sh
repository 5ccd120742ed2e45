#!/usr/bin/env bash
# Starts a throwaway 389 Directory Server instance for tests.
#
#   scripts/dirsrv-start.sh DIR
#
# DIR (created if missing) receives DIR/env, DIR/rootpw and the creation log.
# Everything the instance itself needs lives in a private prefix tree, a new
# folder /tmp/korvane-dirsrv.XXXXXX named in DIR/instance, with its
# configuration, database, logs, lock and run folders, made by dscreate with
# systemd off. (The server drops its privileges to the dirsrv user, so the
# tree must lie where that user can reach it, which DIR, inside a private
# clone or build folder, may not be.) The server listens on
# ldap://127.0.0.1:PORT/ only, on a free port, and holds the empty suffix
# dc=example,dc=com. The root DN's password is random; DIR/rootpw holds it
# (mode 600, no newline) for tools' -y option. DIR/env (mode 600) is a
# shell-sourceable file in the form scripts/slapd-start.sh writes:
#   LDAP_HOST LDAP_PORT LDAP_URL LDAP_ROOTDN LDAP_ROOTPW LDAP_SUFFIX SLAPD_PID
#   LDAP_SCHEMABASE (the server's subschema entry) LDAP_SERVER (389-ds)
# Below ou=renames,dc=example,dc=com (LDAP_RENAMES_BASE in DIR/env), the
# referential integrity plug-in keeps member values in step with renames and
# deletions, and the attribute uniqueness plug-in refuses a uid that another
# entry there holds; elsewhere both leave the tests' entries alone.
# Stop the server and remove the instance with scripts/dirsrv-stop.sh DIR.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
. "$here/serverlib.sh"
startdir "$@"

suffix="dc=example,dc=com"
rootdn="cn=Directory Manager"
host=127.0.0.1
name=korvane
timeout="${DIRSRV_START_TIMEOUT:-60}"
defaults=/usr/share/dirsrv/inf/defaults.inf

for t in dscreate /usr/sbin/ns-slapd ldapsearch; do
    command -v "$t" >/dev/null 2>&1 ||
        { echo "dirsrv-start: $t not found (run scripts/deps.sh)" >&2; exit 1; }
done
[ -r "$defaults" ] || { echo "dirsrv-start: $defaults missing (run scripts/deps.sh)" >&2; exit 1; }
id dirsrv >/dev/null 2>&1 || { echo "dirsrv-start: no user dirsrv (run scripts/deps.sh)" >&2; exit 1; }

# An instance left in DIR is stopped and removed first.
if [ -e "$dir/instance" ] || [ -e "$dir/env" ]; then
    bash "$here/dirsrv-stop.sh" "$dir"
fi
rm -f "$dir/env" "$dir/rootpw" "$dir/setup.inf" "$dir/dscreate.log" "$dir/ns-slapd.out"

root="$(mktemp -d /tmp/korvane-dirsrv.XXXXXX)"
printf '%s\n' "$root" >"$dir/instance"
chmod 755 "$root"
if ! runuser -u dirsrv -- test -x "$root"; then
    echo "dirsrv-start: the dirsrv user cannot reach $root" >&2
    exit 1
fi
mkdir -p "$root/share/dirsrv/inf" "$root/etc"
# dscreate copies the installed schema and configuration templates from the
# prefix's etc/dirsrv, and makes dse.ldif from the prefix's template, which
# here sets the listen address: even the start during creation listens on the
# loopback address only.
cp -r /etc/dirsrv "$root/etc/dirsrv"
cp -r /usr/share/dirsrv/data "$root/share/dirsrv/data"
sed -i -e "/^dn: cn=config\$/a nsslapd-listenhost: $host" "$root/share/dirsrv/data/template-dse.ldif"
grep -q "^nsslapd-listenhost: $host\$" "$root/share/dirsrv/data/template-dse.ldif" ||
    { echo "dirsrv-start: could not set the listen address in the dse.ldif template" >&2; exit 1; }
# The server runs as dirsrv: the parents of its folders must be searchable
# (dscreate would make them mode 770, owned by root).
for d in run run/lock run/lock/dirsrv run/dirsrv var var/lib var/lib/dirsrv var/log \
    var/log/dirsrv shm; do
    mkdir -p "$root/$d"
done
chmod -R u+rwX,go+rX "$root"

# The instance's paths, all under the private prefix: the installed defaults
# with /etc, /var, /run and /dev/shm moved below it and systemd off. Program,
# plug-in and system schema paths stay where the package put them.
sed -e "s|^with_systemd = .*|with_systemd = 0|" \
    -e "s|= /etc|= $root/etc|" \
    -e "s|= /var|= $root/var|" \
    -e "s|= /run|= $root/run|" \
    -e "s|= /dev/shm|= $root/shm|" \
    -e "s|^data_dir = .*|data_dir = $root/share|" \
    "$defaults" >"$root/share/dirsrv/inf/defaults.inf"


umask 077
rootpw="$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s' "$rootpw" >"$dir/rootpw"
chmod 600 "$dir/rootpw"

# The instance's settings (mode 600, removed after creation: they hold the
# password). No TLS port; the listen address comes from the template above.
port="$(freeport)"
cat >"$root/setup.inf" <<EOF
[general]
full_machine_name = localhost
strict_host_checking = False
start = False
selinux = False
systemd = False

[slapd]
instance_name = $name
port = $port
secure_port = 0
self_sign_cert = False
root_dn = $rootdn
root_password = $rootpw
ldapi = $root/run/slapd-$name.socket

[backend-userroot]
suffix = $suffix
create_suffix_entry = True
EOF

# The creation log shows the settings, the password among them: only root
# may read it.
install -m 600 /dev/null "$dir/dscreate.log"
umask 022
if ! PREFIX="$root" dscreate -v from-file "$root/setup.inf" >"$dir/dscreate.log" 2>&1; then
    echo "dirsrv-start: dscreate failed:" >&2
    tail -n 30 "$dir/dscreate.log" >&2
    exit 1
fi
rm -f "$root/setup.inf"

confdir="$root/etc/dirsrv/slapd-$name"
rundir="$root/run/dirsrv"
pidfile="$rundir/slapd-$name.pid"
[ -r "$confdir/dse.ldif" ] || { echo "dirsrv-start: $confdir/dse.ldif missing" >&2; exit 1; }

# dscreate talks to the server through an LDAPI socket while it sets the
# instance up; the tests need none.
sed -i -e "s|^nsslapd-ldapilisten: .*|nsslapd-ldapilisten: off|" "$confdir/dse.ldif"
# A throwaway database needs no flush to disk at every commit.
sed -i -e "s|^nsslapd-db-durable-transaction: .*|nsslapd-db-durable-transaction: off|" \
    "$confdir/dse.ldif"
# The access log is written as requests come, so that it shows the last one
# when the server stops.
sed -i -e "s|^nsslapd-accesslog-logbuffering: .*|nsslapd-accesslog-logbuffering: off|" \
    -e "/^dn: cn=config\$/a nsslapd-accesslog-logbuffering: off" "$confdir/dse.ldif"
# Referential integrity and uid uniqueness, only below their own subtree.
renames="ou=renames,$suffix"
awk -v scope="$renames" '
    /^dn: / { cur = tolower($0) }
    cur == "dn: cn=referential integrity postoperation,cn=plugins,cn=config" &&
        tolower($0) ~ /^nsslapd-pluginenabled: / {
        print "nsslapd-pluginenabled: on"
        print "nsslapd-pluginEntryScope: " scope
        print "nsslapd-pluginContainerScope: " scope
        next
    }
    cur == "dn: cn=attribute uniqueness,cn=plugins,cn=config" &&
        tolower($0) ~ /^nsslapd-pluginenabled: / { print "nsslapd-pluginenabled: on"; next }
    cur == "dn: cn=attribute uniqueness,cn=plugins,cn=config" &&
        tolower($0) ~ /^uniqueness-subtrees: / { print "uniqueness-subtrees: " scope; next }
    { print }
' "$confdir/dse.ldif" >"$confdir/dse.ldif.new"
cat "$confdir/dse.ldif.new" >"$confdir/dse.ldif"
rm -f "$confdir/dse.ldif.new"
[ "$(grep -ci "^nsslapd-pluginEntryScope: $renames\$\|^uniqueness-subtrees: $renames\$" "$confdir/dse.ldif")" = 2 ] ||
    { echo "dirsrv-start: could not set up the referential integrity and uniqueness plug-ins" >&2; exit 1; }
rm -f "$root/run/slapd-$name.socket"
if ! grep -q "^nsslapd-listenhost: $host\$" "$confdir/dse.ldif"; then
    echo "dirsrv-start: $confdir/dse.ldif lacks the listen address" >&2
    exit 1
fi

mkdir -p "$rundir" "$root/run/lock/dirsrv/slapd-$name"
chown -R dirsrv:dirsrv "$root/run" "$root/var" "$confdir"
/usr/sbin/ns-slapd -D "$confdir" -i "$pidfile" >"$dir/ns-slapd.out" 2>&1 || {
    echo "dirsrv-start: ns-slapd failed to start:" >&2
    cat "$dir/ns-slapd.out" >&2
    tail -n 30 "$root/var/log/dirsrv/slapd-$name/errors" >&2 2>/dev/null || true
    exit 1
}

# Wait until a search as the root DN answers.
deadline=$((SECONDS + timeout))
until ldapsearch -x -H "ldap://$host:$port" -D "$rootdn" -y "$dir/rootpw" -b "$suffix" -s base \
    -LLL dn >/dev/null 2>&1; do
    if [ $SECONDS -ge $deadline ]; then
        echo "dirsrv-start: the server did not answer within ${timeout}s" >&2
        tail -n 30 "$root/var/log/dirsrv/slapd-$name/errors" >&2 2>/dev/null || true
        exit 1
    fi
    sleep 0.2
done
pid="$(tr -dc '0-9' <"$pidfile")"

umask 077
cat >"$dir/env" <<EOF
LDAP_HOST=$host
LDAP_PORT=$port
LDAP_URL=ldap://$host:$port
LDAP_ROOTDN="$rootdn"
LDAP_ROOTPW=$rootpw
LDAP_SUFFIX=$suffix
LDAP_SCHEMABASE=cn=schema
LDAP_SERVER=389-ds
LDAP_RENAMES_BASE="$renames"
SLAPD_PID=$pid
EOF
chmod 600 "$dir/env"
echo "dirsrv-start: 389 Directory Server (pid $pid) on ldap://$host:$port, suffix $suffix"

#!/usr/bin/env bash
# Starts a throwaway OpenLDAP slapd for tests and demos.
#
#   scripts/slapd-start.sh DIR
#
# DIR (created if missing) receives the cn=config directory, the database, the
# log (slapd.log), the pid file and DIR/env, a shell-sourceable file (mode 600):
#   LDAP_HOST LDAP_PORT LDAP_URL LDAP_ROOTDN LDAP_ROOTPW LDAP_SUFFIX SLAPD_PID
# The server listens on ldap://127.0.0.1:PORT/, on a free port, and on the
# local socket DIR/ldapi (LDAPI_URL in DIR/env, the path URL-encoded), where a
# SASL EXTERNAL bind as the user running the script is mapped to the root DN
# (olcAuthzRegexp), a DN with write access. The
# password of the root DN is random; the configuration holds only its {SSHA}
# hash. DIR/rootpw holds it too (mode 600, no newline) for tools' -y option.
# Stop it with scripts/slapd-stop.sh DIR. If DIR already has a running server,
# that server is stopped first. SLAPD_DB_EXTRA may hold more attribute lines
# of the database's configuration entry (olcLimits, say).
#
# With SLAPD_TLS=yes the script also makes a throwaway CA and a certificate
# for 127.0.0.1 (subjectAltName IP:127.0.0.1) in DIR/tls, offers StartTLS on
# the ldap:// listener and listens on ldaps://127.0.0.1:PORT2/ as well. DIR/env
# then also holds LDAPS_PORT, LDAPS_URL, LDAP_CACERT (the CA that signed the
# server's certificate), LDAP_OTHERCA (a CA that did not), and LDAP_CLIENTCERT
# and LDAP_CLIENTKEY: a client certificate (CN=korvane client) of the first CA,
# which the server asks for (and does not require), and whose SASL EXTERNAL
# identity is mapped to the root DN as well.
#
# Optional settings for tests that need a server of their own:
#   SLAPD_GLOBAL_EXTRA  attribute lines added to cn=config (limits such as
#                       olcSockbufMaxIncomingAuth)
#   SLAPD_ACCESS        olcAccess lines of the database, replacing the default
#                       rules
#   SLAPD_DEBUG         slapd's -d level for DIR/slapd.log (default none;
#                       stats logs every connection and operation)
#   SLAPD_REFINT        attribute names (blank-separated) whose DN values the
#                       refint overlay rewrites when their entry is renamed
#                       or deleted, as a directory with group memberships
#                       keeps them (none by default)
#   SLAPD_MEMBEROF      yes: the memberof overlay keeps the memberOf values of
#                       the members of groupOfNames groups (the benchmarks of
#                       large groups)
#   SLAPD_OWNER_PID     the pid of the process that owns the server (a test):
#                       should it end without stopping the server (killed by
#                       a timeout, say), a watcher stops the server then
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
. "$here/serverlib.sh"
startdir "$@"

suffix="dc=example,dc=com"
rootdn="cn=admin,$suffix"
host=127.0.0.1
timeout="${SLAPD_START_TIMEOUT:-20}"

slapd_bin="$(command -v slapd || true)"
[ -n "$slapd_bin" ] || slapd_bin=/usr/sbin/slapd
slapadd_bin="$(command -v slapadd || true)"
[ -n "$slapadd_bin" ] || slapadd_bin=/usr/sbin/slapadd
slappasswd_bin="$(command -v slappasswd || true)"
[ -n "$slappasswd_bin" ] || slappasswd_bin=/usr/sbin/slappasswd
for t in "$slapd_bin" "$slapadd_bin" "$slappasswd_bin"; do
    [ -x "$t" ] || { echo "slapd-start: $t not found (run scripts/deps.sh)" >&2; exit 1; }
done
for t in ldapsearch ldapadd; do
    command -v "$t" >/dev/null || { echo "slapd-start: $t not found (run scripts/deps.sh)" >&2; exit 1; }
done
schemadir=/etc/ldap/schema
moduledir=/usr/lib/ldap
for s in core cosine inetorgperson nis; do
    [ -r "$schemadir/$s.ldif" ] || { echo "slapd-start: $schemadir/$s.ldif missing" >&2; exit 1; }
done

# A server left running in DIR is stopped first.
if [ -e "$dir/env" ] || [ -e "$dir/slapd.pid" ]; then
    bash "$here/slapd-stop.sh" "$dir"
fi

umask 077
rm -rf "$dir/slapd.d" "$dir/db" "$dir/tls" "$dir/env" "$dir/slapd.pid" "$dir/slapd.args" "$dir/slapd.log"
mkdir -p "$dir/slapd.d" "$dir/db"

tls="${SLAPD_TLS:-no}"
tlsconfig=""
if [ "$tls" = yes ]; then
    command -v openssl >/dev/null || { echo "slapd-start: openssl not found (run scripts/deps.sh)" >&2; exit 1; }
    t="$dir/tls"
    mkdir -p "$t"
    ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    if ! {
        openssl req -x509 "${ec[@]}" -keyout "$t/ca.key" -out "$t/ca.pem" -days 2 \
            -subj "/CN=korvane test CA" &&
            openssl req -x509 "${ec[@]}" -keyout "$t/otherca.key" -out "$t/otherca.pem" -days 2 \
                -subj "/CN=korvane other CA" &&
            openssl req "${ec[@]}" -keyout "$t/server.key" -out "$t/server.csr" -subj "/CN=127.0.0.1" &&
            printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
                >"$t/server.ext" &&
            openssl x509 -req -in "$t/server.csr" -CA "$t/ca.pem" -CAkey "$t/ca.key" \
                -CAcreateserial -out "$t/server.pem" -days 2 -extfile "$t/server.ext" &&
            openssl req "${ec[@]}" -keyout "$t/client.key" -out "$t/client.csr" \
                -subj "/CN=korvane client" &&
            printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n' >"$t/client.ext" &&
            openssl x509 -req -in "$t/client.csr" -CA "$t/ca.pem" -CAkey "$t/ca.key" \
                -CAcreateserial -out "$t/client.pem" -days 2 -extfile "$t/client.ext"
    } >"$dir/tls.log" 2>&1; then
        echo "slapd-start: making the test certificates failed:" >&2
        cat "$dir/tls.log" >&2
        exit 1
    fi
    chmod 644 "$t/ca.pem" "$t/otherca.pem"
    tlsconfig="olcTLSCACertificateFile: $t/ca.pem
olcTLSCertificateFile: $t/server.pem
olcTLSCertificateKeyFile: $t/server.key
olcTLSVerifyClient: try
olcAuthzRegexp: {1}\"^cn=korvane client\$\" \"$rootdn\""
fi

# Random root password: only its hash goes into the configuration.
rootpw="$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s' "$rootpw" >"$dir/rootpw"
chmod 600 "$dir/rootpw"
hash="$("$slappasswd_bin" -h '{SSHA}' -T "$dir/rootpw" 2>/dev/null)"
case "$hash" in
    '{SSHA}'*) ;;
    *) echo "slapd-start: slappasswd failed" >&2; exit 1 ;;
esac

# Extra lines of cn=config, without empty lines: an empty line would end the
# entry.
# A SASL EXTERNAL bind over the local socket authenticates as the peer's
# uid and gid; mapped to the root DN, it may write everything.
authz="olcAuthzRegexp: {0}\"^gidNumber=$(id -g)\\+uidNumber=$(id -u),cn=peercred,cn=external,cn=auth\$\" \"$rootdn\""
globallines="$(printf '%s\n%s\n%s\n' "$authz" "$tlsconfig" "${SLAPD_GLOBAL_EXTRA:-}" | sed '/^$/d')"

# Referential integrity, when asked for: the overlay below the database.
refintmodule=""
refintoverlay=""
if [ -n "${SLAPD_REFINT:-}" ]; then
    refintmodule="olcModuleLoad: refint"
    refintoverlay="dn: olcOverlay={0}refint,olcDatabase={1}mdb,cn=config
objectClass: olcOverlayConfig
objectClass: olcRefintConfig
olcOverlay: {0}refint
olcRefintAttribute: $SLAPD_REFINT
"
fi
memberofmodule=""
memberofoverlay=""
if [ "${SLAPD_MEMBEROF:-}" = yes ]; then
    # Below refint when both are there.
    at=0
    if [ -n "$refintoverlay" ]; then at=1; fi
    memberofmodule="olcModuleLoad: memberof"
    memberofoverlay="dn: olcOverlay={$at}memberof,olcDatabase={1}mdb,cn=config
objectClass: olcOverlayConfig
objectClass: olcMemberOf
olcOverlay: {$at}memberof
olcMemberOfRefInt: TRUE
olcMemberOfGroupOC: groupOfNames
olcMemberOfMemberAD: member
olcMemberOfMemberOfAD: memberOf
"
fi
modulelines="$(printf '%s\n%s\n' "$refintmodule" "$memberofmodule" | sed '/^$/d')"

{
    cat <<EOF
dn: cn=config
objectClass: olcGlobal
cn: config
olcPidFile: $dir/slapd.pid
olcArgsFile: $dir/slapd.args
olcLogLevel: none
olcSizeLimit: unlimited
olcTimeLimit: unlimited
$globallines

dn: cn=module{0},cn=config
objectClass: olcModuleList
cn: module{0}
olcModulePath: $moduledir
olcModuleLoad: back_mdb
$modulelines

dn: cn=schema,cn=config
objectClass: olcSchemaConfig
cn: schema

EOF
    for s in core cosine inetorgperson nis; do
        # Schema files may lack a trailing blank line: add one between entries.
        cat "$schemadir/$s.ldif"
        printf '\n'
    done
    cat <<EOF
dn: olcDatabase={-1}frontend,cn=config
objectClass: olcDatabaseConfig
objectClass: olcFrontendConfig
olcDatabase: {-1}frontend
olcSizeLimit: unlimited
olcTimeLimit: unlimited

dn: olcDatabase={0}config,cn=config
objectClass: olcDatabaseConfig
olcDatabase: {0}config
olcAccess: {0}to * by * none

dn: olcDatabase={1}mdb,cn=config
objectClass: olcDatabaseConfig
objectClass: olcMdbConfig
olcDatabase: {1}mdb
olcSuffix: $suffix
olcRootDN: $rootdn
olcRootPW: $hash
olcDbDirectory: $dir/db
olcDbMaxSize: 4294967296
olcDbNoSync: TRUE
olcDbIndex: objectClass eq
olcDbIndex: uid eq
olcDbIndex: cn eq
olcDbIndex: mail eq
olcSizeLimit: unlimited
olcTimeLimit: unlimited
${SLAPD_ACCESS:-olcAccess: {0\}to attrs=userPassword by self write by anonymous auth by * none
olcAccess: {1\}to * by * read}
${SLAPD_DB_EXTRA:-}

$refintoverlay
$memberofoverlay
EOF
} >"$dir/config.ldif"

if ! "$slapadd_bin" -n0 -F "$dir/slapd.d" -l "$dir/config.ldif" >"$dir/slapadd.log" 2>&1; then
    echo "slapd-start: slapadd of the configuration failed:" >&2
    cat "$dir/slapadd.log" >&2
    exit 1
fi

# Optional bulk load: SLAPD_LOAD names an LDIF file of the database's entries
# (used by the benchmarks), loaded with slapadd before slapd starts.
if [ -n "${SLAPD_LOAD:-}" ] &&
    ! "$slapadd_bin" -q -F "$dir/slapd.d" -n1 -l "$SLAPD_LOAD" >"$dir/slapadd-load.log" 2>&1; then
    echo "slapd-start: slapadd of $SLAPD_LOAD failed:" >&2
    cat "$dir/slapadd-load.log" >&2
    exit 1
fi

# True when something accepts connections on the port.
portinuse() {
    (exec 3<>"/dev/tcp/$host/$1") 2>/dev/null
}


# The local socket: its path, URL-encoded, is the URL's host part.
socket="$dir/ldapi"
rm -f "$socket"
ldapiurl="ldapi://$(printf '%s' "$socket" | sed -e 's/%/%25/g' -e 's|/|%2F|g' -e 's/ /%20/g' \
    -e 's/,/%2C/g')"

started=no
for _ in 1 2 3 4 5; do
    port="$(freeport)"
    if portinuse "$port"; then
        echo "slapd-start: port $port is already in use, picking another" >&2
        continue
    fi
    url="ldap://$host:$port/"
    listeners="$url $ldapiurl"
    if [ "$tls" = yes ]; then
        tlsport="$(freeport)"
        if [ "$tlsport" = "$port" ] || portinuse "$tlsport"; then
            echo "slapd-start: port $tlsport is already in use, picking another" >&2
            continue
        fi
        listeners="$url $ldapiurl ldaps://$host:$tlsport/"
    fi
    rm -f "$dir/slapd.pid"
    # -d keeps slapd in the foreground and shows start-up errors in the log;
    # at level none, nothing else.
    setsid "$slapd_bin" -F "$dir/slapd.d" -h "$listeners" -d "${SLAPD_DEBUG:-none}" \
        </dev/null >"$dir/slapd.log" 2>&1 &
    launched=$!

    deadline=$((SECONDS + timeout))
    ready=no
    while [ $SECONDS -lt $deadline ]; do
        if ! alive "$launched"; then
            break
        fi
        if [ -s "$dir/slapd.pid" ] &&
            ldapsearch -x -H "$url" -b '' -s base -LLL namingContexts >/dev/null 2>&1; then
            ready=yes
            break
        fi
        sleep 0.1
    done

    if [ "$ready" = yes ]; then
        started=yes
        break
    fi
    if alive "$launched"; then
        kill -TERM "$launched" 2>/dev/null || true
        for _ in $(seq 1 50); do alive "$launched" || break; sleep 0.1; done
        kill -KILL "$launched" 2>/dev/null || true
        echo "slapd-start: slapd did not answer on $url within ${timeout}s; log:" >&2
        cat "$dir/slapd.log" >&2
        exit 1
    fi
    wait "$launched" 2>/dev/null || true
    if grep -qi 'address already in use' "$dir/slapd.log"; then
        echo "slapd-start: port $port was taken meanwhile, retrying" >&2
        continue
    fi
    echo "slapd-start: slapd exited during start-up; log:" >&2
    cat "$dir/slapd.log" >&2
    exit 1
done
if [ "$started" != yes ]; then
    echo "slapd-start: could not start slapd on a free port; last log:" >&2
    cat "$dir/slapd.log" >&2 || true
    exit 1
fi

pid="$(tr -dc '0-9' <"$dir/slapd.pid")"
cat >"$dir/env" <<EOF
LDAP_HOST=$host
LDAP_PORT=$port
LDAP_URL=$url
LDAP_ROOTDN=$rootdn
LDAP_ROOTPW=$rootpw
LDAP_SUFFIX=$suffix
LDAPI_URL=$ldapiurl
SLAPD_PID=$pid
EOF
if [ "$tls" = yes ]; then
    cat >>"$dir/env" <<EOF
LDAPS_PORT=$tlsport
LDAPS_URL=ldaps://$host:$tlsport/
LDAP_CACERT=$dir/tls/ca.pem
LDAP_OTHERCA=$dir/tls/otherca.pem
LDAP_CLIENTCERT=$dir/tls/client.pem
LDAP_CLIENTKEY=$dir/tls/client.key
EOF
fi
chmod 600 "$dir/env"

# The owner's watcher: waits for the owner to end, then stops the server if
# it is still running (slapd-stop.sh touches only this DIR's slapd, and does
# nothing once the owner stopped it and DIR is gone). Detached, with no
# descriptor of the caller's, so that nobody waits for it.
if [ -n "${SLAPD_OWNER_PID:-}" ]; then
    owner="$(printf '%s' "$SLAPD_OWNER_PID" | tr -dc '0-9')"
    if [ -n "$owner" ]; then
        setsid bash -c 'tail --pid="$1" -f /dev/null; exec bash "$2" "$3"' watcher \
            "$owner" "$here/slapd-stop.sh" "$dir" </dev/null >/dev/null 2>&1 &
    fi
fi

# The base entry, added over the protocol (this also proves the root bind works).
# After a bulk load that held it, a search bound as the root DN proves the bind.
havebase=no
if [ -n "${SLAPD_LOAD:-}" ] && ldapsearch -x -H "$url" -D "$rootdn" -y "$dir/rootpw" \
    -b "$suffix" -s base -LLL dn >/dev/null 2>&1; then
    havebase=yes
fi
if [ "$havebase" = no ] && ! ldapadd -x -H "$url" -D "$rootdn" -y "$dir/rootpw" >"$dir/base.log" 2>&1 <<EOF
dn: $suffix
objectClass: dcObject
objectClass: organization
dc: example
o: example
EOF
then
    echo "slapd-start: adding the base entry failed:" >&2
    cat "$dir/base.log" >&2
    bash "$here/slapd-stop.sh" "$dir" || true
    exit 1
fi

echo "slapd-start: slapd pid $pid listening on $url (env in $dir/env)"

#!/usr/bin/env bash
# Starts a throwaway Samba Active Directory domain controller for tests.
#
#   scripts/samba-start.sh DIR
#
# The domain (realm EXAMPLE.COM, base DC=example,DC=com, host dc1) is
# provisioned into DIR/domain the first time, which takes about a minute;
# a copy of the freshly provisioned domain is kept in DIR/provisioned.tar,
# and every later start puts that copy back, so that each start begins with
# the same small domain in seconds. A copy older than SAMBA_TEMPLATE_HOURS
# (12) is provisioned afresh (its certificates are short-lived).
#
# The LDAP service and the KDC run, on 127.0.0.1 only. Their ports are the
# fixed 389, 636 and 88, so only one such server can run on the machine at a
# time.
# The server presents a certificate of a throwaway CA of the script's own
# (DIR/tls/ca.pem) for 127.0.0.1, localhost and dc1.example.com, so that
# clients verify it; simple binds are accepted only over TLS.
#
# Kerberos: the domain holds a service account svc-korvane (a member of
# Domain Admins) whose keys are in DIR/svc.keytab (mode 600), and the DC
# answers to the service principal ldap/127.0.0.1, so that clients bind with
# GSSAPI to ldap://127.0.0.1/ as written, without a host name that would
# have to be added to /etc/hosts. DIR/krb5.conf is a Kerberos configuration
# for clients (KRB5_CONFIG) that finds the KDC on 127.0.0.1.
#
# DIR/env (mode 600) is a shell-sourceable file in the form
# scripts/slapd-start.sh writes:
#   LDAP_HOST LDAP_PORT LDAP_URL LDAP_ROOTDN LDAP_ROOTPW LDAP_SUFFIX SLAPD_PID
#   LDAP_SCHEMABASE (the subschema entry) LDAP_SERVER (samba)
#   LDAP_CACERT (the CA to trust) LDAPS_URL LDAP_REALM LDAP_BINDNAME
#   LDAP_PLAIN_URL (ldap://) LDAP_KRB5_CONFIG LDAP_KEYTAB LDAP_PRINCIPAL
# LDAP_URL is the ldaps:// URL; DIR/rootpw holds the Administrator's random
# password (mode 600, no newline) for the tools' -y option.
# Stop it with scripts/samba-stop.sh DIR.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
. "$here/serverlib.sh"
startdir "$@"

host=127.0.0.1
realm=EXAMPLE.COM
suffix="DC=example,DC=com"
timeout="${SAMBA_START_TIMEOUT:-60}"
maxage="${SAMBA_TEMPLATE_HOURS:-12}"

for t in samba samba-tool ldapsearch openssl tar; do
    command -v "$t" >/dev/null 2>&1 ||
        { echo "samba-start: $t not found (run scripts/deps.sh)" >&2; exit 1; }
done

# A server left running in DIR is stopped first.
if [ -e "$dir/env" ] || [ -e "$dir/samba.pid" ]; then
    bash "$here/samba-stop.sh" "$dir"
fi

# True when something accepts connections on the port.
portinuse() {
    (exec 3<>"/dev/tcp/$host/$1") 2>/dev/null
}
for p in 389 636 88; do
    if portinuse "$p"; then
        echo "samba-start: port $p on $host is taken: another directory server runs" >&2
        exit 1
    fi
done

umask 077
domain="$dir/domain"
template="$dir/provisioned.tar"
rm -f "$dir/env" "$dir/samba.pid" "$dir/samba.log" "$dir/krb5.conf" "$dir/svc.keytab"

# The test CA and the server's certificate, made with the domain's copy.
makecerts() {
    local t="$dir/tls"
    rm -rf "$t"
    mkdir -p "$t"
    local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    if ! {
        openssl req -x509 "${ec[@]}" -keyout "$t/ca.key" -out "$t/ca.pem" -days 2 \
            -subj "/CN=korvane samba test CA" &&
            openssl req "${ec[@]}" -keyout "$t/server.key" -out "$t/server.csr" \
                -subj "/CN=dc1.example.com" &&
            printf '%s\n' 'subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:dc1.example.com' \
                'basicConstraints=CA:FALSE' 'extendedKeyUsage=serverAuth' >"$t/server.ext" &&
            openssl x509 -req -in "$t/server.csr" -CA "$t/ca.pem" -CAkey "$t/ca.key" \
                -CAcreateserial -out "$t/server.pem" -days 2 -extfile "$t/server.ext"
    } >"$dir/tls.log" 2>&1; then
        echo "samba-start: making the test certificates failed:" >&2
        cat "$dir/tls.log" >&2
        exit 1
    fi
    # Samba refuses a key file that others may read.
    chmod 600 "$t/server.key" "$t/ca.key"
    chmod 644 "$t/ca.pem" "$t/server.pem"
}

# The Kerberos service account and the DC's service principal, set up on
# the domain's database while no server runs; the keytab goes with the
# domain's copy.
makekerberos() {
    local conf=(-s "$domain/etc/smb.conf")
    local sam=(-H "$domain/private/sam.ldb" "${conf[@]}")
    local svcpw
    svcpw="Kv$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')-2"
    if ! {
        samba-tool user create svc-korvane "$svcpw" "${sam[@]}" &&
            samba-tool group addmembers "Domain Admins" svc-korvane "${sam[@]}" &&
            samba-tool spn add ldap/127.0.0.1 'DC1$' "${sam[@]}" &&
            samba-tool domain exportkeytab "$domain/svc.keytab" \
                --principal="svc-korvane@$realm" "${conf[@]}"
    } >"$dir/kerberos.log" 2>&1; then
        echo "samba-start: setting up the Kerberos service account failed:" >&2
        cat "$dir/kerberos.log" >&2
        exit 1
    fi
    chmod 600 "$domain/svc.keytab"
}

fresh=no
if [ -s "$template" ] && [ -n "$(find "$template" -mmin -$((maxage * 60)) 2>/dev/null)" ]; then
    rm -rf "$domain"
    tar -C "$dir" -xf "$template"
    # A copy kept from before the domain had its service account gets it
    # now, once.
    if [ ! -s "$domain/svc.keytab" ]; then
        makekerberos
        tar -C "$dir" -cf "$template" domain
    fi
else
    fresh=yes
    rm -rf "$domain" "$template"
    # A random Administrator password that meets the domain's complexity rule.
    rootpw="Kv$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')-1"
    started=$SECONDS
    if ! samba-tool domain provision --targetdir="$domain" --realm="$realm" --domain=EXAMPLE \
        --server-role=dc --dns-backend=NONE --host-name=dc1 --adminpass="$rootpw" \
        --option="interfaces=$host" --option="bind interfaces only=yes" \
        >"$dir/provision.log" 2>&1; then
        echo "samba-start: provisioning the domain failed:" >&2
        tail -n 40 "$dir/provision.log" >&2
        exit 1
    fi
    printf '%s' "$rootpw" >"$domain/rootpw"
    makecerts
    mv "$dir/tls" "$domain/tls"
    makekerberos
    tar -C "$dir" -cf "$template" domain
    echo "samba-start: provisioned the domain in $((SECONDS - started)) s"
fi
rootpw="$(cat "$domain/rootpw")"
printf '%s' "$rootpw" >"$dir/rootpw"
chmod 600 "$dir/rootpw"
tls="$domain/tls"

cp "$domain/svc.keytab" "$dir/svc.keytab"
chmod 600 "$dir/svc.keytab"
printf '%s\n' "[libdefaults]" "default_realm = $realm" "dns_lookup_kdc = false" \
    "dns_lookup_realm = false" "dns_canonicalize_hostname = false" "rdns = false" \
    "[realms]" "$realm = {" "kdc = $host" "}" >"$dir/krb5.conf"

# The LDAP service and the KDC, in the foreground of its own session; the
# TLS settings name the test CA's certificate. A SASL bind inside TLS may
# go without GSSAPI's own signing and sealing, as with Windows servers. It
# runs in the domain's folder, by which scripts/samba-stop.sh knows it.
cd "$domain"
setsid samba -i -M single -s "$domain/etc/smb.conf" --option="server services=ldap,kdc" \
    --option="ldap server require strong auth=allow_sasl_over_tls" \
    --option="tls enabled=yes" --option="tls certfile=$tls/server.pem" \
    --option="tls keyfile=$tls/server.key" --option="tls cafile=$tls/ca.pem" \
    --option="interfaces=$host" --option="bind interfaces only=yes" \
    </dev/null >"$dir/samba.log" 2>&1 &
pid=$!
printf '%s\n' "$pid" >"$dir/samba.pid"

url="ldaps://$host:636/"
deadline=$((SECONDS + timeout))
ready=no
while [ $SECONDS -lt $deadline ]; do
    alive "$pid" || break
    if portinuse 88 && LDAPTLS_CACERT="$tls/ca.pem" ldapsearch -x -H "$url" -D "Administrator@example.com" \
        -y "$dir/rootpw" -b "$suffix" -s base -LLL dn >/dev/null 2>&1; then
        ready=yes
        break
    fi
    sleep 0.5
done
if [ "$ready" != yes ]; then
    echo "samba-start: samba did not answer on $url within ${timeout}s; log:" >&2
    tail -n 40 "$dir/samba.log" >&2
    bash "$here/samba-stop.sh" "$dir" || true
    exit 1
fi

cat >"$dir/env" <<EOF
LDAP_HOST=$host
LDAP_PORT=636
LDAP_URL=$url
LDAPS_URL=$url
LDAP_ROOTDN=CN=Administrator,CN=Users,$suffix
LDAP_BINDNAME=Administrator@example.com
LDAP_ROOTPW=$rootpw
LDAP_SUFFIX=$suffix
LDAP_SCHEMABASE=CN=Aggregate,CN=Schema,CN=Configuration,$suffix
LDAP_SERVER=samba
LDAP_REALM=$realm
LDAP_CACERT=$tls/ca.pem
LDAP_PLAIN_URL=ldap://$host:389/
LDAP_KRB5_CONFIG=$dir/krb5.conf
LDAP_KEYTAB=$dir/svc.keytab
LDAP_PRINCIPAL=svc-korvane@$realm
SLAPD_PID=$pid
EOF
chmod 600 "$dir/env"
what="from the kept copy"
[ "$fresh" = yes ] && what="freshly provisioned"
echo "samba-start: samba pid $pid listening on $url, domain $what (env in $dir/env)"

#!/usr/bin/env bash
# Installs the packages needed to build and test korvane on Debian, if missing.
# Quick when everything is already there (only dpkg queries are made).
#
#   scripts/deps.sh          everything: build, demo and all tests
#   scripts/deps.sh --demo   what the demo needs: the build tools, slapd and
#                            the client tools (no second directory server,
#                            no fuzzing compiler, no test framework)
set -euo pipefail

demo=no
case "${1:-}" in
    --demo) demo=yes ;;
    "") ;;
    *) echo "usage: deps.sh [--demo]" >&2; exit 2 ;;
esac

export DEBIAN_FRONTEND=noninteractive

if [ "$(id -u)" -eq 0 ]; then
    asroot() { "$@"; }
elif command -v sudo >/dev/null 2>&1; then
    asroot() { sudo -E "$@"; }
else
    asroot() { echo "deps.sh: not root and sudo is not available: cannot run: $*" >&2; return 1; }
fi

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# Each item is a list of alternatives separated by '|'; the first one is installed
# when none of them is present.
wanted=(
    build-essential
    cmake
    pkg-config
    "libldap-dev|libldap2-dev"
    # The SASL EXTERNAL bind's interaction callback (sasl/sasl.h).
    libsasl2-dev
    # The Kerberos ticket of a SASL GSSAPI bind (krb5.h, gssapi/gssapi_krb5.h).
    libkrb5-dev
    # The JSON run summary (-j): a well-kept header-only encoder.
    nlohmann-json3-dev
    # Password hashes checked locally: libcrypto (SHA, PBKDF2) and crypt(3).
    libssl-dev
    libcrypt-dev
    slapd
    ldap-utils
    # Caches compiled objects across build folders (the plain and the
    # sanitizer build, worktrees): a rebuild compiles only what changed.
    ccache
)
testonly=(
    googletest
    libgtest-dev
    # The SASL mechanisms beside EXTERNAL, for the client tools of the tests.
    libsasl2-modules
    # The SASL GSSAPI mechanism (Kerberos binds against the Samba test domain).
    libsasl2-modules-gssapi-mit
    groff-base
    # The formatter that scripts/test.sh checks every source file with; the
    # version is pinned, as another version formats some lines differently.
    clang-format-14
    man-db
    openssl
    # The second test directory server (scripts/dirsrv-start.sh).
    389-ds-base
    # The third: a Samba Active Directory domain controller
    # (scripts/samba-start.sh); provisioning a domain needs the two others.
    samba
    samba-ad-dc
    samba-ad-provision
    # The fuzz targets (scripts/fuzz.sh): clang 16 (clang 14, Debian 12's
    # default, lacks the builtin behind std::source_location), its libFuzzer
    # and sanitizer runtimes, and llvm-symbolizer for readable crash reports.
    clang-16
    libclang-rt-16-dev
    llvm-16
)
if [ "$demo" = no ]; then wanted+=("${testonly[@]}"); fi

missing=()
for item in "${wanted[@]}"; do
    found=no
    IFS='|' read -r -a alts <<<"$item"
    for p in "${alts[@]}"; do
        if installed "$p"; then found=yes; break; fi
    done
    if [ "$found" = no ]; then missing+=("${alts[0]}"); fi
done

if [ "${#missing[@]}" -eq 0 ]; then
    echo "deps.sh: all packages present"
    exit 0
fi
echo "deps.sh: installing: ${missing[*]}"

# The slapd package must neither configure nor start a system-wide server: the
# tests start their own throwaway servers on 127.0.0.1. Preseed debconf to skip
# the configuration and keep services from starting while we install.
if [ -x /usr/bin/debconf-set-selections ]; then
    echo "slapd slapd/no_configuration boolean true" | asroot debconf-set-selections || true
fi
policy=/usr/sbin/policy-rc.d
madepolicy=no
cleanup() {
    if [ "$madepolicy" = yes ]; then asroot rm -f "$policy" || true; fi
}
trap cleanup EXIT
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | asroot tee "$policy" >/dev/null
    asroot chmod 755 "$policy"
    madepolicy=yes
fi

aptinstall() {
    asroot env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@"
}

# Refresh the package lists first only when there are none at all.
if ! compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null; then
    asroot apt-get update -q
fi

if ! aptinstall "${missing[@]}"; then
    echo "deps.sh: install failed; refreshing package lists and retrying" >&2
    asroot apt-get update -q
    aptinstall "${missing[@]}"
fi
echo "deps.sh: done"

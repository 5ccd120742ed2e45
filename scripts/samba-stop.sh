#!/usr/bin/env bash
# Stops the throwaway Samba AD domain controller started by
# scripts/samba-start.sh DIR. The kept copy of the provisioned domain
# (DIR/provisioned.tar) stays for the next start; the domain the server ran
# on, its log and DIR/env go.
#
#   scripts/samba-stop.sh DIR
#
# Only the process whose pid is recorded in DIR (env or samba.pid) is
# signalled, and only if it is a samba running in the folder DIR/domain: no other server is ever touched. SIGTERM first,
# SIGKILL after SAMBA_STOP_TIMEOUT seconds (20).
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/serverlib.sh"

stopdir "$@"
timeout="${SAMBA_STOP_TIMEOUT:-20}"

pids=()
addpid "$dir/env"
addpid "$dir/samba.pid"

# True when pid is a samba started in DIR/domain (the start script runs it
# there; samba rewrites its command line, so that cannot tell).
ours() {
    local pid="$1" exe cwd
    exe="$(readlink "/proc/$pid/exe" 2>/dev/null)" || return 1
    cwd="$(readlink "/proc/$pid/cwd" 2>/dev/null)" || return 1
    case "$exe" in
        samba | */samba) ;;
        *) return 1 ;;
    esac
    [ "$cwd" = "$dir/domain" ]
}

status=0
stopours samba-stop samba "the samba of $dir" "$timeout" "${pids[@]+"${pids[@]}"}" || status=1

if [ $status -eq 0 ]; then
    rm -f "$dir/env" "$dir/samba.pid" "$dir/rootpw" "$dir/krb5.conf" "$dir/svc.keytab"
    rm -rf "$dir/domain"
fi
exit $status

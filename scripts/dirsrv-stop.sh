#!/usr/bin/env bash
# Stops the throwaway 389 Directory Server started by scripts/dirsrv-start.sh
# DIR and removes everything the instance made (its prefix tree named in
# DIR/instance, DIR/env, DIR/rootpw). DIR itself stays.
#
#   scripts/dirsrv-stop.sh DIR
#
# Only the process whose pid is recorded in DIR is signalled, and only if it is
# an ns-slapd whose configuration folder lies in DIR: no other server is ever
# touched. SIGTERM first, SIGKILL after DIRSRV_STOP_TIMEOUT seconds (20).
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/serverlib.sh"

stopdir "$@"
timeout="${DIRSRV_STOP_TIMEOUT:-20}"

root=""
if [ -r "$dir/instance" ]; then
    root="$(head -n 1 "$dir/instance")"
    case "$root" in
        /tmp/korvane-dirsrv.*) ;;
        *) echo "dirsrv-stop: $dir/instance names $root: not an instance tree" >&2; exit 1 ;;
    esac
fi

pids=()
addpid "$dir/env"
for f in ${root:+"$root"/run/dirsrv/slapd-*.pid}; do addpid "$f"; done


# True when pid is an ns-slapd started with -D <a folder of the instance tree>.
ours() {
    local pid="$1" a next=no
    local -a args=()
    [ -r "/proc/$pid/cmdline" ] || return 1
    mapfile -d '' -t args <"/proc/$pid/cmdline" 2>/dev/null || return 1
    [ "${#args[@]}" -gt 0 ] || return 1
    case "${args[0]}" in
        ns-slapd | */ns-slapd) ;;
        *) return 1 ;;
    esac
    for a in "${args[@]}"; do
        if [ "$next" = yes ]; then
            [ -n "$root" ] && case "$a" in "$root/"*) return 0 ;; esac
            next=no
        fi
        [ "$a" = -D ] && next=yes
    done
    return 1
}

status=0
stopours dirsrv-stop ns-slapd "the server of $dir" "$timeout" "${pids[@]+"${pids[@]}"}" || status=1

if [ $status -eq 0 ]; then
    [ -n "$root" ] && rm -rf "$root"
    rm -f "$dir/instance" "$dir/env" "$dir/rootpw"
fi
exit $status

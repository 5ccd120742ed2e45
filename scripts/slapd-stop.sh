#!/usr/bin/env bash
# Stops the throwaway slapd started by scripts/slapd-start.sh DIR.
#
#   scripts/slapd-stop.sh DIR
#
# Only the process whose pid is recorded in DIR (env or slapd.pid) is signalled,
# and only if it is a slapd whose configuration is DIR/slapd.d: no other slapd
# is ever touched. SIGTERM first, SIGKILL after SLAPD_STOP_TIMEOUT seconds (10).
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/serverlib.sh"

stopdir "$@"
timeout="${SLAPD_STOP_TIMEOUT:-10}"

pids=()
addpid "$dir/env"
addpid "$dir/slapd.pid"


# True when pid is a slapd running with -F DIR/slapd.d.
ours() {
    local pid="$1" a
    local -a args=()
    [ -r "/proc/$pid/cmdline" ] || return 1
    mapfile -d '' -t args <"/proc/$pid/cmdline" 2>/dev/null || return 1
    [ "${#args[@]}" -gt 0 ] || return 1
    case "${args[0]}" in
        slapd | */slapd) ;;
        *) return 1 ;;
    esac
    for a in "${args[@]}"; do
        [ "$a" = "$dir/slapd.d" ] && return 0
    done
    return 1
}

status=0
stopours slapd-stop slapd "the slapd of $dir" "$timeout" "${pids[@]+"${pids[@]}"}" || status=1

if [ $status -eq 0 ]; then
    rm -f "$dir/env" "$dir/slapd.pid" "$dir/slapd.args"
fi
exit $status

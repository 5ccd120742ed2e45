# Shell functions shared by the scripts that start and stop the throwaway
# directory servers of the tests (slapd-*.sh, dirsrv-*.sh). Sourced, not run.

# Prints a free TCP port on 127.0.0.1 (the kernel picks it: bind to port 0).
freeport() {
    local py
    for py in python3 /usr/bin/python3; do
        if command -v "$py" >/dev/null 2>&1; then
            "$py" -c 'import socket
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()' && return 0
        fi
    done
    # Fallback without python: a random high port nobody answers on.
    local p
    for _ in $(seq 1 50); do
        p=$((20000 + RANDOM % 40000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
            echo "$p"
            return 0
        fi
    done
    return 1
}

# True while the process exists and is not a zombie.
alive() {
    local pid="$1" state
    [ -r "/proc/$pid/stat" ] || return 1
    state="$(sed -e 's/^.*) //' "/proc/$pid/stat" | cut -d' ' -f1)"
    [ "$state" != Z ]
}

# stopserver PID TIMEOUT WHO: SIGTERM, then SIGKILL after TIMEOUT seconds.
# WHO names the server in messages ("slapd-stop: slapd"). Fails when the
# process outlives SIGKILL.
stopserver() {
    local pid="$1" timeout="$2" who="$3" deadline
    kill -TERM "$pid" 2>/dev/null || true
    deadline=$((SECONDS + timeout))
    while alive "$pid" && [ $SECONDS -lt $deadline ]; do
        sleep 0.1
    done
    alive "$pid" || return 0
    echo "$who $pid ignored SIGTERM for ${timeout}s; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do alive "$pid" || break; sleep 0.1; done
    if alive "$pid"; then
        echo "$who $pid is still alive" >&2
        return 1
    fi
}

# stopours PROG WHO WHAT TIMEOUT PID...: stops each distinct live PID for
# which the caller's function ours() says it is the caller's server; any
# other process is left alone with a message ("PROG: pid N is not WHAT;
# not touching it"). WHO names the server in stopserver's messages. Fails
# when a server outlives SIGKILL.
stopours() {
    local prog="$1" who="$2" what="$3" timeout="$4" pid seen="" status=0
    shift 4
    for pid in "$@"; do
        case " $seen " in *" $pid "*) continue ;; esac
        seen="$seen $pid"
        alive "$pid" || continue
        if ! ours "$pid"; then
            echo "$prog: pid $pid is not $what; not touching it" >&2
            continue
        fi
        stopserver "$pid" "$timeout" "$prog: $who" || status=1
    done
    return $status
}

# The DIR argument of a start script, made when missing: sets dir to its
# absolute path.
startdir() {
    if [ $# -ne 1 ]; then
        echo "usage: $0 DIR" >&2
        exit 2
    fi
    mkdir -p "$1"
    dir="$(cd "$1" && pwd)"
}

# The DIR argument of a stop script: sets dir to its absolute path; a DIR
# that does not exist has nothing to stop.
stopdir() {
    if [ $# -ne 1 ]; then
        echo "usage: $0 DIR" >&2
        exit 2
    fi
    [ -d "$1" ] || exit 0
    dir="$(cd "$1" && pwd)"
}

# Appends to the array pids the pid recorded in a file: SLAPD_PID= of an env
# file written by a start script, or the whole of a pid file.
addpid() {
    local p
    [ -r "$1" ] || return 0
    case "$1" in
        */env) p="$(sed -n 's/^SLAPD_PID=//p' "$1" | tr -dc '0-9')" ;;
        *) p="$(tr -dc '0-9' <"$1")" ;;
    esac
    [ -n "$p" ] && pids+=("$p")
    return 0
}

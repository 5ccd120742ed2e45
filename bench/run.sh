#!/usr/bin/env bash
# Builds korvane and the benchmark programs (Release, in their own build
# directory), generates the data, runs every benchmark and prints the tables.
#
#   bench/run.sh [--quick] [--reps N] [--only reader,compare,whole,instr]
#
# BENCH_WORK (default /tmp/korvane-bench) receives the build (build/), the
# generated LDIF files (data/, kept between runs), the outputs (out/), the
# throwaway slapd servers (slapd-N/) and the raw figures (results.jsonl). Needs python3,
# slapd, slapadd, slapmodify, slapindex and ldapsearch (scripts/deps.sh
# installs them) and, for the python-ldap comparison script only, the Debian
# package python3-ldap (installed here when missing; the project itself does
# not use it). Every slapd listens on 127.0.0.1 and is stopped at the end, also
# on failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="${BENCH_WORK:-/tmp/korvane-bench}"
build="$work/build"
mkdir -p "$work"

cleanup() {
    local d
    for d in "$work"/slapd-*; do
        if [ -d "$d" ]; then bash "$root/scripts/slapd-stop.sh" "$d" || true; fi
    done
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The comparison script bench/naive.py runs under the system's python3, where
# the Debian package puts python-ldap.
if ! /usr/bin/python3 -c 'import ldap, ldap.modlist, ldif' 2>/dev/null; then
    echo "== installing python3-ldap (for bench/naive.py only)"
    aptinstall() {
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends python3-ldap
    }
    # A fresh machine may have no package lists yet: update once and retry.
    { aptinstall || { apt-get update && aptinstall; }; } >"$work/apt-python3-ldap.log" 2>&1 ||
        { echo "installing python3-ldap failed; see $work/apt-python3-ldap.log" >&2; exit 1; }
fi

echo "== build (Release) in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j2 --target bench

cpu="$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
mem="$(awk '/MemTotal/ {printf "%.0f GB", $2 / 1048576}' /proc/meminfo)"
echo "== machine: $(nproc) cores, $cpu, $mem; load average $(cut -d' ' -f1-3 /proc/loadavg)"
head="$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
if [ -n "$(git -C "$root" status --porcelain -- src 2>/dev/null)" ]; then
    head="$head (src/ has uncommitted changes)"
fi
echo "== source: $head"
python3 "$root/bench/bench.py" --root "$root" --build "$build" --work "$work" "$@"

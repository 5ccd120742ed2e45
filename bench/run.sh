#!/usr/bin/env bash
# Builds korvane and the benchmark programs (Release, in their own build
# directory), generates the data, runs every benchmark and prints the tables.
#
#   bench/run.sh [--quick] [--reps N] [--only reader,compare,whole]
#
# BENCH_WORK (default /tmp/korvane-bench) receives the build (build/), the
# generated LDIF files (data/, kept between runs), the outputs (out/), the
# throwaway slapd servers (slapd-N/) and the raw figures (results.jsonl). Needs python3,
# slapd, slapadd and ldapsearch (scripts/deps.sh installs them). Every slapd
# listens on 127.0.0.1 and is stopped at the end, also on failure.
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

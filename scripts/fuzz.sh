#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/ and runs each for SECONDS
# (default 60) on a copy of its seed corpus. The repository's corpus is only
# read: what a run learns stays in build-fuzz/corpus/, and the input of a
# crash is saved in build-fuzz/crashes/<target>/. Exits non-zero when a
# target crashes (a memory error, undefined behaviour, a broken property, a
# leak, an input that takes too long or too much memory).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
case "$seconds" in
    '' | *[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;;
esac
if [ "$#" -gt 1 ]; then echo "usage: $0 [SECONDS]" >&2; exit 2; fi

bash scripts/deps.sh

build=build-fuzz
targets=(ldifread conf base64 filter password)

# The clang that deps.sh installs; std::source_location needs clang 15 or
# later with Debian's standard library.
cc=clang-16 cxx=clang++-16
if ! command -v "$cxx" >/dev/null 2>&1; then cc=clang cxx=clang++; fi
llvmbin=$(dirname "$(readlink -f "$(command -v "$cxx")")")/llvm-symbolizer

echo "== build of the fuzz targets ($cxx) in $build/"
CC=$cc CXX=$cxx cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKORVANE_FUZZ=ON -DKORVANE_WERROR=ON -DBUILD_TESTING=OFF
cmake --build "$build" -j2 --target fuzz

# Readable stack traces when the symbolizer is installed.
if [ -x "$llvmbin" ]; then
    export ASAN_SYMBOLIZER_PATH=$llvmbin
elif command -v llvm-symbolizer >/dev/null 2>&1; then
    export ASAN_SYMBOLIZER_PATH
    ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
fi
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# Crash files of earlier runs stay where they are; this run reports its own.
started=$(mktemp)
trap 'rm -f "$started"' EXIT

failed=()
for t in "${targets[@]}"; do
    corpus="$build/corpus/$t"
    crashes="$build/crashes/$t"
    mkdir -p "$corpus" "$crashes"
    # The seeds join what earlier runs here found; files of the same name
    # are the seeds themselves and are refreshed.
    cp fuzz/corpus/"$t"/* "$corpus"/
    echo "== fuzz_$t for ${seconds}s (corpus $corpus, crashes $crashes/)"
    # One job on one core; -timeout and -rss_limit_mb make a hang or a
    # runaway allocation a finding too; the targets' log lines (standard
    # output) go to /dev/null.
    if ! "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" \
        >"$build/fuzz_$t.log" 2>&1; then
        failed+=("$t")
        tail -n 60 "$build/fuzz_$t.log"
    else
        grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb):' "$build/fuzz_$t.log" ||
            true
        grep -E '^#[0-9]+.*DONE' "$build/fuzz_$t.log" | tail -n 1 || true
    fi
done

passed=$((${#targets[@]} - ${#failed[@]}))
if [ "${#failed[@]}" -ne 0 ]; then
    echo "== fuzzing found crashes in: ${failed[*]}" >&2
    for t in "${failed[@]}"; do
        find "$build/crashes/$t" -type f -newer "$started" >&2
    done
    echo "reproduce with: $build/fuzz/fuzz_<target> <crash file>" >&2
    echo "fuzz: $passed passed, ${#failed[@]} failed"
    exit 1
fi
echo "== fuzzing found nothing"
echo "fuzz: $passed passed, 0 failed"

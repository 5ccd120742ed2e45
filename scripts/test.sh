#!/usr/bin/env bash
# Runs every test of korvane on a Debian machine (as root, or with sudo):
# installs what is missing, builds in build/ and runs ctest there, then builds
# with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/ and runs
# again the tests that need no server and one whole run against each kind
# of server, and last runs each libFuzzer target of fuzz/ for a minute
# (scripts/fuzz.sh). --no-sanitize skips the second pass, --no-fuzz the
# fuzzing. Exits non-zero on failure.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=yes
fuzz=yes
for arg in "$@"; do
    case "$arg" in
        --no-sanitize) sanitize=no ;;
        --no-fuzz) fuzz=no ;;
        *) echo "usage: $0 [--no-sanitize] [--no-fuzz]" >&2; exit 2 ;;
    esac
done

# Whatever happens, no test server is left behind (the ctest fixture stops it
# normally; this covers an interrupted run).
cleanup() {
    local b d
    for b in build build-asan; do
        for d in "$b/slapd-test" "$b/slapd-tls"; do
            if [ -d "$d" ]; then bash scripts/slapd-stop.sh "$d" || true; fi
        done
        if [ -d "$b/dirsrv-test" ]; then bash scripts/dirsrv-stop.sh "$b/dirsrv-test" || true; fi
        if [ -d "$b/samba-test" ]; then bash scripts/samba-stop.sh "$b/samba-test" || true; fi
    done
}
trap cleanup EXIT

bash scripts/deps.sh

# GoogleTest reports the tests of a suite whose set-up failed as skipped, and
# ctest counts them so: such a run must fail, not pass with fewer tests.
checksetup() {
    local log="$1/Testing/Temporary/LastTest.log"
    if grep -q "SetUpTestSuite or TearDownTestSuite" "$log"; then
        echo "== a test suite's set-up failed; its tests were reported as skipped:" >&2
        grep -B20 "SetUpTestSuite or TearDownTestSuite" "$log" >&2 || true
        exit 1
    fi
}

echo "== formatting (clang-format-14, .clang-format)"
bash scripts/format.sh --check

echo "== build (RelWithDebInfo) in build/"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_WERROR=ON
cmake --build build -j2
echo "== tests in build/"
ctest --test-dir build --output-on-failure -j2
checksetup build

# The sanitizer pass runs every test that needs no server, and one whole
# run of korvane against each kind of server (slapd, slapd with TLS, 389
# Directory Server, Samba AD, and a Kerberos bind to Samba): the same code
# under the sanitizers at a fraction of running the whole suite twice.
sanitizer_server_runs='^(Convergence\.|dirsrv\.Convergence\.|tls_tests$|samba\.AdHrNight\.|samba\.AdKerberos\.WholeRunBoundFromTheKeytab$)'
if [ "$sanitize" = yes ]; then
    echo "== build with sanitizers in build-asan/"
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_SANITIZE=ON -DKORVANE_WERROR=ON
    cmake --build build-asan -j2
    # tests/lsan.supp names the leaks of the system's libraries that korvane
    # cannot free (the TLS back end's client certificate).
    export ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp \
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    echo "== tests without a server in build-asan/"
    ctest --test-dir build-asan --output-on-failure -j2 -L '^unit$'
    checksetup build-asan
    echo "== one run against each kind of server in build-asan/"
    ctest --test-dir build-asan --output-on-failure -j2 -R "$sanitizer_server_runs"
    checksetup build-asan
    unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS
fi
if [ "$fuzz" = yes ]; then
    echo "== fuzzing (scripts/fuzz.sh 60)"
    bash scripts/fuzz.sh 60
fi
echo "== all tests passed"

#!/usr/bin/env bash
# Renders the manual pages and fails on any groff warning: for a UTF-8
# terminal and for groff's default device, which warns about characters
# the terminal device passes over (a stray control character, say).
set -euo pipefail
doc="$(cd "$(dirname "$0")/../doc" && pwd)"
status=0
for page in "$doc"/korvane.1 "$doc"/korvane.conf.5; do
    warnings="$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$page" 2>&1 || true)"
    warnings+="$(LC_ALL=C groff -man -ww -z "$page" 2>&1 || true)"
    if [ -n "$warnings" ]; then
        echo "$page:"
        echo "$warnings"
        status=1
    fi
    # man itself must find and format it as well.
    MANWIDTH=80 man -l "$page" >/dev/null 2>&1 || { echo "man -l $page failed"; status=1; }
done
exit $status

#!/usr/bin/env bash
# Installs a build into a temporary DESTDIR twice, with an edited
# configuration in between, and checks what a second install must keep.
#
#   scripts/install-check.sh BUILDDIR
set -euo pipefail
build="$1"
dest="$(mktemp -d)"
trap 'rm -rf "$dest"' EXIT

DESTDIR="$dest" cmake --install "$build" >/dev/null
conf="$(find "$dest" -path '*/korvane/korvane.conf' -type f)"
[ -n "$conf" ] || { echo "no configuration installed"; exit 1; }
mode="$(stat -c %a "$conf")"
[ "$mode" = 600 ] || { echo "configuration installed with mode $mode, not 600"; exit 1; }
# Safe by default: the installed configuration limits entry deletions.
grep -qE '^maxdelete: *[0-9]+%?$' "$conf" || { echo "the installed configuration has no active maxdelete"; exit 1; }
example="$(find "$dest" -name korvane.conf.example -type f)"
[ -n "$example" ] || { echo "no example beside the documentation"; exit 1; }
for page in man1/korvane.1 man5/korvane.conf.5; do
    [ -n "$(find "$dest" -path "*/$page")" ] || { echo "manual page $page not installed"; exit 1; }
done
[ -x "$(find "$dest" -path '*/bin/korvane')" ] || { echo "binary not installed"; exit 1; }

# An administrator edits the configuration; a second install keeps it.
echo "# edited" >>"$conf"
edited="$(cat "$conf")"
DESTDIR="$dest" cmake --install "$build" >/dev/null
[ "$(cat "$conf")" = "$edited" ] || { echo "the edited configuration was overwritten"; exit 1; }
mode="$(stat -c %a "$conf")"
[ "$mode" = 600 ] || { echo "the second install changed the mode to $mode"; exit 1; }
cmp -s "$example" "$(dirname "$0")/../examples/korvane.conf" \
    || { echo "the example beside the documentation is not the pristine one"; exit 1; }
# An install under another prefix than the configured one puts the
# configuration under that prefix too, beside the binary.
other="$(mktemp -d)"
trap 'rm -rf "$dest" "$other"' EXIT
cmake --install "$build" --prefix "$other/opt" >/dev/null
[ -f "$other/opt/share/korvane/korvane.conf" ] && [ -x "$other/opt/bin/korvane" ] \
    || { echo "install --prefix: the configuration is not under the prefix"; exit 1; }
[ -z "$(find "$other" -path '*/korvane/korvane.conf' ! -path "$other/opt/share/*")" ] \
    || { echo "install --prefix: a configuration outside the prefix"; exit 1; }
echo "install: ok"

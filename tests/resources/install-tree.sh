#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR and checks that the program, its
# desktop entry and its icon are where the freedesktop conventions put them.
# Usage: install-tree.sh CMAKE BUILD-DIR PROGRAM-BUILT(0|1)
set -euo pipefail
cmake=$1 build=$2 program=$3
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
fail() { echo "install-tree.sh: $*" >&2; exit 1; }

DESTDIR=$dest "$cmake" --install "$build" --prefix /usr >/dev/null

entry=$dest/usr/share/applications/tovrin.desktop
icon=$dest/usr/share/icons/hicolor/32x32/apps/tovrin.png
[ -f "$entry" ] || fail "no desktop entry at $entry"
desktop-file-validate "$entry"
[ -f "$icon" ] || fail "no icon at $icon"
# A PNG whose header says 32 x 32.
[ "$(od -An -tx1 -N8 "$icon" | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "icon is not a PNG"
[ "$(od -An -tx1 -j16 -N8 "$icon" | tr -d ' \n')" = 0000002000000020 ] || fail "icon is not 32 x 32"
# The entry names the installed icon and program, and carries the version.
grep -qx "Icon=$(basename "$icon" .png)" "$entry" || fail "Icon= does not name the installed icon"
grep -qx 'Exec=tovrin' "$entry" || fail "Exec= does not name the program"
grep -qx 'X-AppVersion=1.0.0.0' "$entry" || fail "the entry lacks the version 1.0.0.0"
if [ "$program" = 1 ]; then
  [ -x "$dest/usr/bin/tovrin" ] || fail "no program at /usr/bin/tovrin"
fi
echo "installed tree is complete"

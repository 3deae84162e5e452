#!/usr/bin/env bash
# Creates the sample device database at /Pallumo/PALLUMO.FDB, owned by USER
# (default: the caller) and the group firebird, so that both the program's
# in-process engine and a Firebird server can open it. Never replaces an
# existing file.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
target=/Pallumo/PALLUMO.FDB
owner=${1:-$(id -un)}
sudo_=""
[ "$(id -u)" = 0 ] || sudo_=sudo

if [ -e "$target" ]; then
  echo "make-sample-database.sh: $target exists; left as it is." >&2
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
{ echo "CREATE DATABASE '$work/PALLUMO.FDB' USER 'SYSDBA' PAGE_SIZE 8192;"; cat "$here/sample/PALLUMO.sql"; } >"$work/create.sql"
# The in-process engine creates the file; no server and no password needed.
isql-fb -q -i "$work/create.sql" >/dev/null

$sudo_ mkdir -p /Pallumo
# -n never overwrites a file that appeared in the meantime.
$sudo_ cp -n "$work/PALLUMO.FDB" "$target"
if cmp -s "$work/PALLUMO.FDB" "$target"; then
  group=firebird
  getent group firebird >/dev/null || group=$(id -gn "$owner")
  $sudo_ chown "$owner:$group" "$target"
  $sudo_ chmod 0660 "$target"
  echo "Created a sample device database at $target."
else
  echo "make-sample-database.sh: $target appeared meanwhile; left as it is." >&2
fi

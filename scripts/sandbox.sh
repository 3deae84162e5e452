#!/usr/bin/env bash
# Runs a command in private mount and network namespaces (needs root), where
# the program's fixed paths (/Pallumo, /etc/pallumo), X sockets and keymaps,
# Firebird's lock files and its security database are throwaway copies, and loopback is
# the namespace's own.
# Tests can then use the real paths and start their own Firebird server and X
# display without touching the machine's. Sandboxes nest: a test that stops or
# kills its server runs in one of its own.
set -euo pipefail
# Mount points the sandbox needs. A folder that the machine lacks is made for
# the run (a mount needs one) and removed after it, unless another sandbox
# still runs then: each run holds a shared lock on this script from before
# it looks at the folders until it ends.
mount_points=(/tmp/.X11-unix /tmp/firebird /var/lib/xkb /Pallumo /etc/pallumo)
if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" = 0 ] || { echo "sandbox.sh: needs root (run with sudo)" >&2; exit 2; }
  exec 9<"$0"
  flock -s 9
  made=()
  for dir in "${mount_points[@]}"; do
    [ -d "$dir" ] || { mkdir -p "$dir" && made+=("$dir"); }
  done
  [ ${#made[@]} -eq 0 ] && exec unshare --mount --net --propagation private "$0" --inside "$@"
  status=0
  unshare --mount --net --propagation private "$0" --inside "$@" || status=$?
  if flock -n -x 9; then
    for dir in "${made[@]}"; do
      rmdir "$dir" 2>/dev/null || true
    done
    flock -u 9  # processes of the run that outlive it hold no lock
  fi
  exit $status
fi
shift

ip link set lo up
# /tmp itself stays shared (the caller's files may be there); X sockets and
# Firebird's lock files get private directories.
for dir in /tmp/.X11-unix /tmp/firebird; do
  mount -t tmpfs -o mode=1777 tmpfs "$dir"
done
# X servers compile their keymaps into /var/lib/xkb under their display's
# number; sandboxes side by side use the same numbers, so each gets its own.
mount -t tmpfs -o mode=0755 tmpfs /var/lib/xkb
# Firebird's init lock, made beforehand as the server leaves it: a root
# process that loads the client library creates it 0640 and only then hands
# it to the user firebird, and a server started in that moment cannot open it.
if id firebird >/dev/null 2>&1; then
  install -o firebird -g firebird -m 0660 /dev/null /tmp/firebird/fb_init
fi
for dir in /Pallumo /etc/pallumo; do
  mount -t tmpfs -o mode=0755 tmpfs "$dir"
done
security=/var/lib/firebird/3.0/system
if [ -d "$security" ]; then
  copy=$(mktemp -d /dev/shm/tovrin-security.XXXXXX)
  cp -a "$security/." "$copy/"
  mount -t tmpfs -o mode=0770 tmpfs "$security"
  cp -a "$copy/." "$security/"
  chown firebird:firebird "$security" 2>/dev/null || true
  rm -rf "$copy"
fi
# The test server (user firebird) creates and opens databases there.
chgrp firebird /Pallumo 2>/dev/null && chmod 0775 /Pallumo
touch /Pallumo/.tovrin-test-sandbox
exec "$@"

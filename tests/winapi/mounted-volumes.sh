#!/usr/bin/env bash
# Makes the file systems the MountedVolume tests query and runs those tests.
# Runs inside scripts/sandbox.sh: its /tmp and mounts are private.
set -euo pipefail
[ -e /Pallumo/.tovrin-test-sandbox ] || { echo "$0: run inside scripts/sandbox.sh" >&2; exit 2; }
binary=$1
shift
dir=$(mktemp -d /tmp/volumes.XXXXXX)
cleanup() {
  for mount in "$dir"/*/; do umount "$mount" 2>/dev/null || true; done
}
trap cleanup EXIT

ext4() {  # name label mount-options [mkfs-options...]
  truncate -s 4M "$dir/$1.img"
  mkfs.ext4 -q -L "$2" "${@:4}" "$dir/$1.img"
  mkdir "$dir/$1"
  mount -o "loop,$3" "$dir/$1.img" "$dir/$1"
}
ext4 label11 PALLUMO-C01 rw
ext4 label12 PALLUMO-C012 rw
ext4 readonly PALLUMO-RO ro
ext4 known PALLUMO-ID rw -U 0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0
mkdir "$dir/nolabel"
mount -t tmpfs tmpfs "$dir/nolabel"

TOVRIN_TEST_VOLUMES=$dir "$binary" --gtest_filter='MountedVolume.*' "$@"

#!/usr/bin/env bash
# Makes labelled file systems on loop-mounted images.
#   mounted-volumes.sh BINARY [ARGS...]  makes the file systems the
#                                        MountedVolume tests query, runs those
#                                        tests, and unmounts them
#   mounted-volumes.sh --ext4 DIR LABEL  makes an ext4 file system labelled
#                                        LABEL in the image DIR.img and leaves
#                                        it mounted at DIR
# Runs inside scripts/sandbox.sh: its /tmp and mounts are private.
set -euo pipefail
[ -e /Pallumo/.tovrin-test-sandbox ] || { echo "$0: run inside scripts/sandbox.sh" >&2; exit 2; }

ext4() {  # mount-point label mount-options [mkfs-options...]
  truncate -s 4M "$1.img"
  mkfs.ext4 -q -L "$2" "${@:4}" "$1.img"
  mkdir -p "$1"
  mount -o "loop,$3" "$1.img" "$1"
}

if [ "${1:-}" = --ext4 ]; then
  ext4 "${2:?mount point}" "${3:?label}" rw
  exit 0
fi

binary=$1
shift
dir=$(mktemp -d /tmp/volumes.XXXXXX)
cleanup() {
  for mount in "$dir"/*/; do umount "$mount" 2>/dev/null || true; done
}
trap cleanup EXIT

ext4 "$dir/label11" PALLUMO-C01 rw
ext4 "$dir/label12" PALLUMO-C012 rw
ext4 "$dir/cloudimg" cloudimg-rootfs rw
ext4 "$dir/readonly" PALLUMO-RO ro
ext4 "$dir/known" PALLUMO-ID rw -U 0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0
mkdir "$dir/nolabel"
mount -t tmpfs tmpfs "$dir/nolabel"

TOVRIN_TEST_VOLUMES=$dir "$binary" --gtest_filter='MountedVolume.*' "$@"

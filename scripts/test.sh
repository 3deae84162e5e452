#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test twice: in a normal
# build and in one with AddressSanitizer and UndefinedBehaviorSanitizer. The
# tests run inside scripts/sandbox.sh, so they never touch this machine's
# /Pallumo, /etc/pallumo or Firebird server. Needs root (sudo).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
sudo_=""
[ "$(id -u)" = 0 ] || sudo_=sudo
$sudo_ scripts/install-packages.sh || exit 1

jobs=$(nproc)
mkdir -p "$root/build"
status=0
for variant in release sanitize; do
  build=$root/build/$variant
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  [ "$variant" = sanitize ] && flags+=(-DTOVRIN_SANITIZE=ON)
  echo "=== $variant build"
  if ! cmake -S "$root" -B "$build" "${flags[@]}" >"$root/build/$variant.configure.log" 2>&1; then
    cat "$root/build/$variant.configure.log"; status=1; continue
  fi
  if ! cmake --build "$build" -j"$jobs" >"$root/build/$variant.build.log" 2>&1; then
    tail -50 "$root/build/$variant.build.log"; status=1; continue
  fi
  echo "=== $variant tests"
  env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
       LSAN_OPTIONS=suppressions=$root/tests/lsan.supp:print_suppressions=0
       UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
  $sudo_ env "${env[@]}" scripts/sandbox.sh \
    ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 600 || status=1
done
exit $status

#!/usr/bin/env bash
# Builds the program and the bench tools (Release), then measures them inside
# scripts/sandbox.sh with a Firebird server of its own on the sandbox's
# loopback and an Xvfb display. Prints a Markdown table (also written to
# <build>/bench/table.md). Needs root (sudo).
#
#   sudo bench/run.sh [--smoke] [--runs N]
#
# BENCH_BUILD_DIR chooses the build directory (default build/bench).
# Exit status: 0 when every measurement ran, nonzero when one could not be
# made; a figure that misses its goal is no failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
[ "$(id -u)" = 0 ] || { echo "bench/run.sh: needs root (run it with sudo)" >&2; exit 2; }
build=${BENCH_BUILD_DIR:-$root/build/bench}

# Build as the user who called sudo, so that the build tree stays theirs.
as_user=()
if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  as_user=(sudo -u "$SUDO_USER")
fi
"${as_user[@]}" mkdir -p "$build"
if ! "${as_user[@]}" cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
     -DTOVRIN_BUILD_TESTS=OFF -DCMAKE_PROJECT_INCLUDE="$root/bench/include.cmake" \
     >"$build/configure.log" 2>&1; then
  cat "$build/configure.log" >&2; exit 1
fi
if ! "${as_user[@]}" cmake --build "$build" -j"$(nproc)" \
     --target tovrin bench_apply bench_attach bench_bareqt bench_x >"$build/build.log" 2>&1; then
  tail -50 "$build/build.log" >&2; exit 1
fi

exec scripts/sandbox.sh /usr/bin/python3 "$root/bench/bench.py" --build "$build" \
  --output "$build/bench/table.md" "$@"

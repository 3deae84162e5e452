#!/usr/bin/env bash
# Installs what the program needs, builds it and runs it. When there is no
# device database at /Pallumo/PALLUMO.FDB, creates a small sample one first.
set -euo pipefail
cd "$(dirname "$0")/.."
sudo_=""
[ "$(id -u)" = 0 ] || sudo_=sudo
$sudo_ scripts/install-packages.sh
mkdir -p build && cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >build/run.configure.log 2>&1 ||
  { cat build/run.configure.log; exit 1; }
cmake --build build/release -j"$(nproc)" --target tovrin
if [ ! -e /Pallumo/PALLUMO.FDB ]; then
  echo "There is no device database at /Pallumo/PALLUMO.FDB: creating a small sample one."
  scripts/make-sample-database.sh
fi
exec build/release/app/tovrin

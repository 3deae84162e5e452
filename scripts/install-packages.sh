#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Needs root. The Firebird server package is installed without questions; its
# SYSDBA password is random here, and the tests set one of their own.
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "install-packages.sh: needs root (run with sudo)" >&2; exit 2; }

packages=(
  cmake g++ make pkg-config python3
  qt6-base-dev libgl-dev libx11-dev
  googletest libgtest-dev
  firebird3.0-server firebird3.0-utils libfbclient2 firebird-dev
  xvfb openbox xdotool xclip wmctrl x11-utils x11-apps x11-session-utils x11-xserver-utils imagemagick
  fonts-liberation fonts-dejavu-core
  desktop-file-utils binutils-mingw-w64-i686
  iproute2 util-linux procps psmisc e2fsprogs
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if ! dpkg-query -W -f='${Status}' firebird3.0-server 2>/dev/null | grep -q "install ok installed"; then
  echo "firebird3.0-server shared/firebird/sysdba_password/first_install password $(head -c 18 /dev/urandom | base64 | tr -d '/+=')" |
    debconf-set-selections
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"

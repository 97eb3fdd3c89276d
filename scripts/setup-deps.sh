#!/bin/sh
# Installs the Debian packages the build, the tests and the benchmark need,
# but only those that are missing, so a prepared machine starts at once.
set -eu

packages="cmake ninja-build g++ pkg-config python3 \
  libcurl4-openssl-dev libcpp-httplib-dev \
  googletest libgtest-dev libgmock-dev \
  qt6-base-dev libgl-dev \
  clang libclang-rt-14-dev \
  fusefat fuse mtools dosfstools openssl \
  xvfb xauth xfonts-base imagemagick \
  wget nginx-light"

case "${1:-}" in
  --runtime) packages="cmake ninja-build g++ pkg-config libcurl4-openssl-dev qt6-base-dev libgl-dev" ;;
esac

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

echo "Installing:$missing" >&2
sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo_cmd apt-get update -q
# shellcheck disable=SC2086
$sudo_cmd apt-get install -y -q --no-install-recommends $missing

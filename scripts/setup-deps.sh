#!/bin/sh
# Installs the Debian packages one use of the project needs, only those that are missing, so
# that a prepared machine starts at once:
#   tool   building and starting the window and the console driver (scripts/run-tool.sh)
#   test   building and running every test (scripts/test.sh)
#   bench  running the benchmark (bench/run.sh): the test set plus its peers wget, curl,
#          wget2 and aria2
# As root it runs apt-get itself; otherwise through sudo, which it does not expect as root.
set -eu

build="cmake ninja-build g++ pkg-config libcurl4-openssl-dev zlib1g-dev qt6-base-dev libgl-dev \
  libsystemd-dev"
# The in-process test server and the unit tests; the fuzz runs (clang's libFuzzer); stock
# servers and https certificates; FAT and exFAT cards through FUSE (exFAT on a loop device for
# the failing card), and the suite's own FUSE card that fails on close (python3-fuse); safe
# removal through a udisksd of the test's own (dbus-daemon, polkitd, systemd-udevd, busctl, a
# loop device with ext4); a proxy to go through (tinyproxy); the
# package and its checks (dpkg-shlibdeps and file for cpack); the sources' format check; the
# font the window's tests pin; the window on a display of its own read through the
# accessibility bus, with a notification service stand-in (Xvfb, openbox, xmessage, AT-SPI
# and D-Bus for Python).
tests="python3 libcpp-httplib-dev googletest libgtest-dev libgmock-dev clang-format \
  clang libclang-rt-14-dev fonts-dejavu-core \
  nginx-light openssl tinyproxy python3-h2 \
  fusefat fuse mtools dosfstools exfat-fuse exfatprogs python3-fuse \
  udisks2 dbus polkitd udev systemd e2fsprogs \
  dpkg-dev file desktop-file-utils appstream lintian \
  xvfb openbox x11-utils dbus-daemon at-spi2-core python3-pyatspi python3-dbus python3-gi"

case "${1:-}" in
  tool) packages="$build" ;;
  test) packages="$build $tests" ;;
  bench) packages="$build $tests wget curl wget2 aria2" ;;
  *)
    echo "usage: $0 {tool|test|bench}" >&2
    exit 2
    ;;
esac

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    missing="$missing $p"
done
[ -z "$missing" ] && exit 0

echo "Installing:$missing" >&2
if [ "$(id -u)" -eq 0 ]; then
  as_root=""
elif command -v sudo >/dev/null 2>&1; then
  as_root="sudo"
else
  echo "$0: these packages are missing and installing them needs root (or sudo):$missing" >&2
  exit 1
fi
# sudo would drop the variable, so it goes in through env.
$as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
# shellcheck disable=SC2086
$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing

#!/bin/sh
# Builds the .deb afresh from the build folder BUILD and runs the distribution's own checks on
# what it installs: desktop-file-validate on the desktop entry, appstreamcli validate
# --pedantic on the metainfo and lintian on the package. Any error or warning fails; what the
# checks say is printed either way. Exits 77 (skipped) when a checker is not installed.
set -eu
build=${1:?usage: check_package.sh BUILD}

for tool in cpack dpkg-deb dpkg-shlibdeps desktop-file-validate appstreamcli lintian; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (scripts/setup-deps.sh installs it)"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/rq7-package-XXXXXX")
trap 'rm -rf "$work"' EXIT

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack could not build the package"
  exit 1
fi
deb=$(ls "$work/out"/*.deb)
dpkg-deb -x "$deb" "$work/root"
failed=0

# Prints a checker's words and fails on any line that is an error or a warning.
judge() {
  name=$1
  log=$2
  pattern=$3
  echo "== $name"
  cat "$log"
  if grep -E -q "$pattern" "$log"; then
    echo "FAIL: $name reports errors or warnings"
    failed=1
  fi
}

for entry in "$work"/root/usr/share/applications/*.desktop; do
  desktop-file-validate "$entry" >"$work/desktop.log" 2>&1 || true
  judge "desktop-file-validate $(basename "$entry")" "$work/desktop.log" '(error|warning):'
done
for metainfo in "$work"/root/usr/share/metainfo/*.xml; do
  appstreamcli validate --pedantic --no-net "$metainfo" >"$work/appstream.log" 2>&1 || true
  judge "appstreamcli validate --pedantic $(basename "$metainfo")" "$work/appstream.log" \
    '^[EW]: |[Ff]ailed'
done
# lintian warns that it runs as root; that line says nothing of the package.
lintian --display-info --pedantic "$deb" 2>&1 | grep -v 'running with root privileges' \
  >"$work/lintian.log" || true
judge "lintian $(basename "$deb")" "$work/lintian.log" '^[EW]: '

if [ "$failed" -ne 0 ]; then
  exit 1
fi
echo "The package passes desktop-file-validate, appstreamcli --pedantic and lintian."

#!/bin/sh
# Builds the .deb afresh from the build folder BUILD and runs the distribution's own checks on
# what it installs: desktop-file-validate on the desktop entry, appstreamcli validate
# --pedantic on the metainfo and lintian on the package. Any error or warning fails, and so
# does a checker that exits non-zero or a package without a desktop entry or metainfo to
# check; what the checks say is printed either way. Exits 77 (skipped) when a checker is not
# installed.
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

# Prints a checker's words; fails when it exited non-zero (STATUS) or said anything that is an
# error or a warning.
judge() {
  name=$1
  status=$2
  log=$3
  pattern=$4
  echo "== $name"
  cat "$log"
  if [ "$status" -ne 0 ]; then
    echo "FAIL: $name exits with $status"
    failed=1
  elif grep -E -q "$pattern" "$log"; then
    echo "FAIL: $name reports errors or warnings"
    failed=1
  fi
}

# Each pattern names what the package must hold; one that matches nothing fails, not passes
# with nothing checked.
files() {
  found=0
  for file in "$work"/root/$1; do
    if [ -f "$file" ]; then
      echo "$file"
      found=1
    fi
  done
  if [ "$found" -eq 0 ]; then
    echo "FAIL: the package holds no /$1" >&2
    return 1
  fi
}

entries=$(files 'usr/share/applications/*.desktop') || failed=1
for entry in $entries; do
  status=0
  desktop-file-validate "$entry" >"$work/desktop.log" 2>&1 || status=$?
  judge "desktop-file-validate $(basename "$entry")" "$status" "$work/desktop.log" \
    '(error|warning):'
done
metainfos=$(files 'usr/share/metainfo/*.xml') || failed=1
for metainfo in $metainfos; do
  status=0
  appstreamcli validate --pedantic --no-net "$metainfo" >"$work/appstream.log" 2>&1 || status=$?
  judge "appstreamcli validate --pedantic $(basename "$metainfo")" "$status" \
    "$work/appstream.log" '^[EW]: |[Ff]ailed'
done
# The program icon for menus and docks: 48, 128 and 256 pixels as PNG images of that size, and
# the scalable picture, each under the desktop entry's icon name.
icon=$(sed -n 's/^Icon=//p' "$work"/root/usr/share/applications/*.desktop | head -n 1)
for size in 48 128 256; do
  png=$(files "usr/share/icons/hicolor/${size}x${size}/apps/$icon.png") || { failed=1; continue; }
  if ! file "$png" | grep -q "PNG image data, $size x $size,"; then
    echo "FAIL: $png is not a $size x $size PNG image: $(file -b "$png")"
    failed=1
  fi
done
svg=$(files "usr/share/icons/hicolor/scalable/apps/$icon.svg") || failed=1
if [ -n "$svg" ] && ! grep -q '<svg' "$svg"; then
  echo "FAIL: $svg is not an SVG picture"
  failed=1
fi

completion=$(files usr/share/bash-completion/completions/rq7-update) || failed=1
if [ -n "$completion" ] && ! grep -q '^complete -F _rq7_update rq7-update$' "$completion"; then
  echo "FAIL: $completion does not register the completion of rq7-update"
  failed=1
fi

status=0
lintian --display-info --pedantic "$deb" >"$work/lintian.out" 2>&1 || status=$?
# lintian warns that it runs as root; that line says nothing of the package.
grep -v 'running with root privileges' "$work/lintian.out" >"$work/lintian.log" || true
judge "lintian $(basename "$deb")" "$status" "$work/lintian.log" '^[EW]: '

if [ "$failed" -ne 0 ]; then
  exit 1
fi
echo "The package passes desktop-file-validate, appstreamcli --pedantic and lintian."

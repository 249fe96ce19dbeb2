#!/usr/bin/env bash
# Makes the Debian packages of a build and unpacks them into a root, as the packaging tests
# need them: build_packages.sh BUILD_DIR PACKAGE_DIR ROOT_DIR
set -euo pipefail
build=$1 packages=$2 root=$3
rm -rf "$packages" "$root"
mkdir -p "$packages" "$root"
if ! (cd "$build" && cpack -G DEB -B "$packages" >"$packages/cpack.log" 2>&1); then
  cat "$packages/cpack.log" >&2
  exit 1
fi
for deb in "$packages"/*.deb; do dpkg-deb -x "$deb" "$root"; done
ls "$packages"/*.deb

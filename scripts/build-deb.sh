#!/usr/bin/env bash
# Builds the Debian package ferrypost with debhelper (debian/), from a finished release build:
# the binary in /usr/bin, the manual page, the systemd socket and service and the settings
# files under /etc (root only: they may hold the SMTP password).
#   build-deb.sh                      installs what is missing, builds release, writes build/
#   build-deb.sh BUILD_DIR OUT_DIR    packages an existing build
# Prints the path of the package. (dpkg-buildpackage in the source tree builds from source.)
set -euo pipefail
if [ $# -eq 2 ]; then
  build_dir=$(realpath "$1")
  out_dir=$(realpath -m "$2")
fi
cd "$(dirname "$0")/.."
if [ $# -eq 0 ]; then
  bash scripts/build.sh >&2
  build_dir=$(realpath build/release)
  out_dir=$(realpath -m build)
elif [ $# -ne 2 ]; then
  echo "usage: $0 [BUILD_DIR OUT_DIR]" >&2
  exit 2
fi

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
changelog_version=$(dpkg-parsechangelog -S Version)
if [ "$version" != "$changelog_version" ]; then
  echo "the build is version $version, debian/changelog's newest entry $changelog_version" >&2
  exit 1
fi

# dpkg-buildpackage writes beside the source folder: a copy of what packaging needs, in a
# folder of its own, keeps the checkout clean.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source=$work/ferrypost-$version
mkdir "$source"
cp -r debian packaging "$source/"
# -d: the binary is built already, so the build dependencies need not be installed here.
(cd "$source" && FERRYPOST_BUILD_DIR=$build_dir dpkg-buildpackage -b -d -us -uc >&2)

arch=$(dpkg --print-architecture)
mkdir -p "$out_dir"
deb=$out_dir/ferrypost_${version}_${arch}.deb
cp "$work/ferrypost_${version}_${arch}.deb" "$deb"
# Debugging symbols, for symbolized stacks of a packaged binary.
cp "$work"/ferrypost-dbgsym_"${version}"_"${arch}".*deb "$out_dir/" 2>/dev/null || true
echo "$deb"

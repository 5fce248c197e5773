#!/usr/bin/env bash
# Builds the Debian package ferrypost: the binary in /usr/bin, its systemd unit and the
# unit's settings file /etc/default/ferrypost (root only: it may hold the SMTP password).
#   build-deb.sh                      installs what is missing, builds release, writes build/
#   build-deb.sh BUILD_DIR OUT_DIR    packages an existing build
# Prints the path of the package.
set -euo pipefail
if [ $# -eq 2 ]; then
  build_dir=$(realpath "$1")
  out_dir=$(realpath -m "$2")
fi
cd "$(dirname "$0")/.."
if [ $# -eq 0 ]; then
  bash scripts/build.sh >&2
  build_dir=build/release
  out_dir=build
elif [ $# -ne 2 ]; then
  echo "usage: $0 [BUILD_DIR OUT_DIR]" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/stage
cmake --install "$build_dir" --prefix "$stage/usr" --strip >/dev/null
install -D -m 0644 packaging/ferrypost.service "$stage/lib/systemd/system/ferrypost.service"
install -D -m 0600 packaging/ferrypost.default "$stage/etc/default/ferrypost"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
arch=$(dpkg --print-architecture)
mkdir -p "$stage/DEBIAN" "$work/debian"
# dpkg-shlibdeps reads a source package's control file and finds the package's root by DEBIAN/.
printf 'Source: ferrypost\n\nPackage: ferrypost\nArchitecture: any\n' >"$work/debian/control"
depends=$(cd "$work" && dpkg-shlibdeps -O stage/usr/bin/ferrypost | sed -n 's/^shlibs:Depends=//p')

echo /etc/default/ferrypost >"$stage/DEBIAN/conffiles"
cat >"$stage/DEBIAN/control" <<CONTROL
Package: ferrypost
Version: $version
Architecture: $arch
Maintainer: ferrypost developers <root@localhost>
Section: mail
Priority: optional
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Depends: $depends
Recommends: ca-certificates, media-types
Description: e-mail requests posted as JSON over HTTP, delivered by SMTP
 A small service that composes a MIME message from each JSON request, carries it
 through the SMTP dialogue and answers with one line of JSON. It runs as a systemd
 service configured in /etc/default/ferrypost.
CONTROL

mkdir -p "$out_dir"
deb=$out_dir/ferrypost_${version}_${arch}.deb
dpkg-deb --root-owner-group --build "$stage" "$deb" >/dev/null
echo "$deb"

#!/usr/bin/env bash
# bash packaging/nginx/build-deb.sh WORK OUT VERSION MAINTAINER
#
# The nginx module's package, libnginx-mod-http-trailurl_VERSION_ARCH.deb,
# into OUT: a source tree of the module and the format unit with
# packaging/nginx/debian/ is made in WORK and built with dpkg-buildpackage
# (binary only, unsigned), as Debian builds its nginx modules, with the
# module's page docs/nginx-module.md as its README.md. The
# changelog's date is SOURCE_DATE_EPOCH's.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -eq 4 ] || { echo "usage: build-deb.sh WORK OUT VERSION MAINTAINER" >&2; exit 2; }
work=$1 out=$2 version=$3 maintainer=$4
: "${SOURCE_DATE_EPOCH:?set SOURCE_DATE_EPOCH}"

rm -rf "$work"
tree=$work/libnginx-mod-http-trailurl-$version
mkdir -p "$tree/edge" "$out"
cp -r "$root/edge/nginx" "$tree/edge/nginx"
cp -r "$root/format" "$tree/format"
cp -r "$root/packaging/nginx/debian" "$tree/debian"
cp "$root/packaging/copyright" "$tree/debian/copyright"
# The module's page, as /usr/share/doc/libnginx-mod-http-trailurl/README.md.
cp "$root/docs/nginx-module.md" "$tree/README.md"
sed -i "s|@TRAILURL_MAINTAINER@|$maintainer|" "$tree/debian/control"
cat > "$tree/debian/changelog" <<CHANGES
libnginx-mod-http-trailurl ($version) stable; urgency=medium

  * Release $version.

 -- $maintainer  $(date -u -d "@$SOURCE_DATE_EPOCH" -R)
CHANGES
(cd "$tree" && dpkg-buildpackage -b -us -uc) > "$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
deb=$(ls "$work"/libnginx-mod-http-trailurl_"$version"_*.deb)
cp "$deb" "$out/"
echo "package: $out/$(basename "$deb")"

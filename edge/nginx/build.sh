#!/usr/bin/env bash
# bash edge/nginx/build.sh OUT [MODULE_DIR]
#
# Builds ngx_http_trailurl_module.so into OUT against the installed nginx's
# development files (Debian: nginx-dev, /usr/share/nginx/src), with the
# distribution's configure flags, so that its nginx loads the module. The
# format unit's C++ (format/*.cpp, and MODULE_DIR/tail.cpp over it) becomes a
# static archive built with -fPIC and without exceptions or RTTI, which nginx
# links into the module with libcrypto.
#
# MODULE_DIR (default: this folder) builds another copy of the module's
# sources; the negative controls of the edge suite do. CFLAGS, CPPFLAGS and
# LDFLAGS (dpkg-buildflags in the package) are passed on; NGINX_SRC names
# another folder of nginx's build files.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: bash edge/nginx/build.sh OUT [MODULE_DIR]" >&2; exit 2; }
mkdir -p "$1"
out=$(cd "$1" && pwd)
module=$(cd "${2:-$here}" && pwd)
nginx_src=${NGINX_SRC:-/usr/share/nginx/src}
[ -r "$nginx_src/configure" ] || { echo "build.sh: $nginx_src: no nginx build files (install nginx-dev)" >&2; exit 2; }
cxx=${CXX:-c++}

# The tail function, the secret's and the key file's reading, the answer to
# a download and the link's rules: the format unit as it is, and the C entry
# points.
mkdir -p "$out/tail"
objects=()
for source in "$module/tail.cpp" "$module/download.cpp" "$module/link.cpp" "$module/key.cpp" "$root/format/slot.cpp" "$root/format/signed_url.cpp" "$root/format/trailer.cpp" \
              "$root/format/address.cpp" "$root/format/secret.cpp" "$root/format/download.cpp" \
              "$root/format/link.cpp" "$root/format/der.cpp" "$root/format/key_file.cpp"; do
  # Named after its folder too: the module's C entry points may share a
  # file's name with the format unit's file that they wrap.
  object=$out/tail/$(basename "$(dirname "$source")")-$(basename "$source" .cpp).o
  "$cxx" -std=c++17 -O2 -fPIC -fno-exceptions -fno-rtti -fvisibility=hidden -Wall -Wextra -Werror \
    ${CPPFLAGS:-} ${CXXFLAGS:-} -ffile-prefix-map="$root/"= -I"$root" -I"$module" -c "$source" -o "$object"
  objects+=("$object")
done
rm -f "$out/libtrailurl_tail.a"
ar rcs "$out/libtrailurl_tail.a" "${objects[@]}"
# The archive needs the C library alone: a C++ symbol that it uses and does
# not define would leave the module unloadable.
symbols() { nm "$@" --format=just-symbols "$out/libtrailurl_tail.a" | grep -v ':$' | sort -u; }
missing=$(comm -23 <(symbols -u) <(symbols --defined-only) | grep '^_Z' || true)
[ -z "$missing" ] || { echo "build.sh: the tail function needs what no source given defines: $missing" >&2; exit 1; }

# nginx's configure writes into the folder it runs in: a copy of it.
rm -rf "$out/nginx" "$out/objs"
cp -r "$nginx_src" "$out/nginx"
cd "$out/nginx"
NGX_CONF_FLAGS=(--with-compat)
# shellcheck disable=SC1091
[ -r conf_flags ] && . ./conf_flags
TRAILURL_TAIL_ARCHIVE=$out/libtrailurl_tail.a ./configure \
  --with-cc-opt="${CFLAGS:--O2} -fPIC ${CPPFLAGS:-}" --with-ld-opt="${LDFLAGS:-} -fPIC" \
  "${NGX_CONF_FLAGS[@]}" --add-dynamic-module="$module" --builddir="$out/objs" > "$out/configure.log" 2>&1 \
  || { cat "$out/configure.log" >&2; exit 1; }
make -f "$out/objs/Makefile" modules > "$out/make.log" 2>&1 || { cat "$out/make.log" >&2; exit 1; }
cp "$out/objs/ngx_http_trailurl_module.so" "$out/ngx_http_trailurl_module.so"
echo "$out/ngx_http_trailurl_module.so"

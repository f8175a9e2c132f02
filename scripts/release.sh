#!/usr/bin/env bash
# The release: builds the Linux program and both Windows programs in Release
# mode, in build folders of their own, and packs them with CPack into dist/;
# the nginx module is built and packed as Debian packs nginx modules
# (packaging/nginx/), and the Worker is packed with its Wasm module
# (packaging/edge/):
#   trailurl-VERSION-windows.zip, trailurl_VERSION_amd64.deb,
#   libnginx-mod-http-trailurl_VERSION_amd64.deb, trailurl-VERSION-edge.zip,
#   SHA256SUMS.
#
#   bash scripts/release.sh [--build DIR] [--dist DIR] [-DVAR=VALUE...]
# --build  where the three build folders go (default: release/ in the clone)
# --dist   where the packages go (default: dist/ in the clone)
# -D...    more cache settings for all three builds, such as
#          -DTRAILURL_PURCHASE_HOST=shop.example.com
#
# With TRAILURL_SIGN_CERT and TRAILURL_SIGN_KEY set (see scripts/sign.sh), the
# Windows programs in the zip are signed. Two runs from the same commit give
# the same bytes when unsigned: the time stamps inside come from the commit
# (SOURCE_DATE_EPOCH, unless it is already set).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build=$root/release
dist=$root/dist
settings=()
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --dist) dist=$2; shift 2 ;;
    -D*) settings+=("$1"); shift ;;
    *) echo "release.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done
mkdir -p "$build" "$dist"
build=$(cd "$build" && pwd)
dist=$(cd "$dist" && pwd)

bash scripts/deps.sh
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

# What else makes one run differ from another: the clock, the time zone
# (zip entries hold local time), the locale and the umask.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null) || {
    echo "release.sh: not a git clone; set SOURCE_DATE_EPOCH to the release's time" >&2
    exit 2
  }
fi
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C
umask 022

if [ -n "${TRAILURL_SIGN_CERT:-}" ] || [ -n "${TRAILURL_SIGN_KEY:-}" ]; then
  if [ -z "${TRAILURL_SIGN_CERT:-}" ] || [ -z "${TRAILURL_SIGN_KEY:-}" ]; then
    echo "release.sh: set both TRAILURL_SIGN_CERT and TRAILURL_SIGN_KEY, or neither" >&2
    exit 2
  fi
  echo "signing the Windows programs with $TRAILURL_SIGN_CERT"
else
  echo "unsigned: TRAILURL_SIGN_CERT and TRAILURL_SIGN_KEY are not set, the Windows programs stay unsigned"
fi

for preset in win64 win32 linux; do
  extra=()
  if [ "$preset" = linux ]; then
    extra=(-DTRAILURL_PACKAGE_WIN64_DIR="$build/win64" -DTRAILURL_PACKAGE_WIN32_DIR="$build/win32")
  fi
  echo "=== $preset"
  cmake --preset "$preset" -B "$build/$preset" --no-warn-unused-cli -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    "${extra[@]}" "${settings[@]}" > "$build/$preset.configure.log" 2>&1 || { cat "$build/$preset.configure.log"; exit 1; }
  cmake --build "$build/$preset" > "$build/$preset.build.log" 2>&1 || { cat "$build/$preset.build.log"; exit 1; }
done

# CPack writes into a folder of its own; dist/ gets the packages only once
# both are made, so that a failed run leaves dist/ as it was.
packages=$build/packages
rm -rf "$packages"
cpack --config "$build/linux/CPackConfig.cmake" -B "$packages" > "$build/cpack.log" 2>&1 || { cat "$build/cpack.log"; exit 1; }
grep -E '^signed |package: ' "$build/cpack.log" || true
# The module's package, for the nginx whose nginx-dev is installed.
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/linux/CMakeCache.txt"; }
echo "=== nginx module"
bash packaging/nginx/build-deb.sh "$build/nginx-module" "$packages" "$(cache CMAKE_PROJECT_VERSION)" \
  "$(cache TRAILURL_MAINTAINER)"
# The Worker with its Wasm module and what deploys it.
echo "=== edge package"
python3 packaging/edge/pack.py --wasm "$build/linux/edge/trailurl-tail.wasm" \
  --out "$packages/trailurl-$(cache CMAKE_PROJECT_VERSION)-edge.zip"
cd "$packages"
names=(*.zip *.deb)
sha256sum "${names[@]}" > SHA256SUMS
for f in "${names[@]}" SHA256SUMS; do
  cp "$f" "$dist/.$f.part"
done
for f in "${names[@]}" SHA256SUMS; do
  mv "$dist/.$f.part" "$dist/$f"
done
echo "=== $dist"
cat "$dist/SHA256SUMS"

#!/usr/bin/env bash
# Installs what building and testing trailurl needs and a fresh Debian 12
# machine lacks; asks apt only when something is missing.
#   deps.sh          everything: the Linux program, the Windows programs, Wine,
#                    the release packages and their checks
#   deps.sh linux    the Linux program and its box only
# Further arguments name more packages.
set -euo pipefail

linux=(
  cmake make g++ python3 libgtest-dev libgmock-dev     # build and unit tests
  libcli11-dev                                         # the vendor tool's command line
  xvfb xdotool libx11-6 libgtk-3-0 imagemagick         # the box, headless, and a picture of it
  libfribidi0                                          # the bidirectional layout that the box tests read its text by
  util-linux mount unzip                               # test set-up, reading archives
  xfsprogs e2fsprogs                                   # a file system that clones, and filefrag to see it
  osslsigncode openssl                                 # signing and checking the vendor tool's signed fixtures
  msitools                                             # Windows Installer packages for the vendor tool (wixl, msiinfo)
  scdoc gzip groff-base                                # man pages, and reading them as man does
  clang libclang-rt-14-dev llvm                        # fuzz targets, sanitizer builds and their reports
  lld nodejs                                           # the tail function as WebAssembly, and running it
  nginx curl                                           # the edge Worker's origin and its client
  nginx-dev libssl-dev                                 # the nginx module and the tool's links: nginx's build files, libcrypto
  php-cli                                              # the PHP example that signs a download link
  python3-cryptography                                 # ECDSA for the Python suites' own checks of signatures
  wrk strace                                           # the edge's load benchmarks and their system calls
)
windows=(
  g++-mingw-w64-x86-64 g++-mingw-w64-i686              # Windows builds
  wine wine64 wine32:i386                              # running them
  dpkg-dev lintian                                     # release packages and their checks
  nsis wixl                                            # the example installers (msibuild: msitools)
)
packages=("${linux[@]}")
if [ "${1:-}" = linux ]; then shift; else packages+=("${windows[@]}"); fi
packages+=("$@")
# npm comes with some builds of nodejs and on its own with Debian's.
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
[ "${#missing[@]}" -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
echo "installing: ${missing[*]}"
if printf '%s\n' "${missing[@]}" | grep -q ':i386$' && ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo[@]}" dpkg --add-architecture i386
fi
"${sudo[@]}" apt-get update -q
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"

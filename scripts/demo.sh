#!/usr/bin/env bash
# The main job: builds the Linux programs, stamps a URL trailer into a host
# file with trailurl-tool, carries the URL from the host file into a URL file,
# then asks in the box whether to open it. Along the way it stamps a signed
# Windows installer and shows that its signatures still verify.
# On your display when there is one (answer it yourself); without one, under
# a private Xvfb, where it saves a picture of the box and answers Cancel.
set -euo pipefail
cd "$(dirname "$0")/.."

# The signed installer is a tiny Windows program made here and signed with a
# throwaway certificate: it needs the Windows compiler and osslsigncode.
bash scripts/deps.sh linux g++-mingw-w64-x86-64
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake --preset linux >/dev/null
cmake --build --preset linux --target trailurl trailurl-tool >/dev/null
exe=$PWD/build/linux/trailurl
tool=$PWD/build/linux/trailurl-tool
work=$PWD/build/demo
rm -rf "$work" && mkdir -p "$work"

# Runs a command and prints its exit status, whatever it is, without ending
# the script.
status() { "$@" && echo 0 || echo $?; }

url=${TRAILURL_DEMO_URL:-https://www.example.com/buy?edition=full}
echo "1. A host file (any file) stamped with the URL trailer: $work/host.dat"
head -c 4096 /dev/urandom > "$work/host.dat"
"$tool" stamp "$work/host.dat" "$url"
tail -c 48 "$work/host.dat" | od -A d -c | tail -n 4
echo "   trailurl-tool show host.dat: $("$tool" show "$work/host.dat")"

echo "2. Extraction: trailurl host.dat link.dat (exit status $(status "$exe" "$work/host.dat" "$work/link.dat"))"
echo "   The URL file, $(stat -c %s "$work/link.dat") bytes:"
od -A d -c "$work/link.dat"

echo "3. A signed installer stamped: the trailer goes inside the signature"
signed=$(python3 -c 'import sys; sys.path.insert(0, "tests/support"); import signing
print(signing.Fixtures(sys.argv[1]).signed("x64", "dual"))' "$work/signing")
cp "$signed" "$work/setup.exe"
"$tool" stamp "$work/setup.exe" "$url"
verify() {
  osslsigncode verify -CAfile "$work/signing/cs.pem" -in "$1" 2>&1 |
    grep -E "Signature verification|message digest|Number of verified" | sed 's/^/   /'
}
echo "   osslsigncode verify of the stamped file (SHA-1 signature and nested SHA-256 one):"
verify "$work/setup.exe"
echo "   trailurl setup.exe link2.dat (exit status $(status "$exe" "$work/setup.exe" "$work/link2.dat")):" \
  "$(tr -d '\0' < "$work/link2.dat")"
echo "   For contrast, the same URL appended by hand, which Windows would treat as unsigned:"
cp "$signed" "$work/appended.exe"
python3 -c 'import struct, sys; u = sys.argv[1].encode(); sys.stdout.buffer.write(u + struct.pack("<I", len(u)))' \
  "$url" >> "$work/appended.exe"
osslsigncode verify -CAfile "$work/signing/cs.pem" -in "$work/appended.exe" 2>&1 | grep -E "^No signature|Ignoring" |
  sed 's/^/   /' || true

echo "4. Redirect: trailurl link.dat"
if [ -n "${DISPLAY:-}" ]; then
  echo "   Answer the box on your display; OK opens the page with xdg-open."
  echo "   exit status $(status "$exe" "$work/link.dat")"
  exit 0
fi

echo "   No display: running it under a private Xvfb."
Xvfb -displayfd 3 -nolisten tcp -screen 0 800x600x24 3>"$work/display" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
if [ ! -s "$work/display" ]; then
  echo "   Xvfb did not report a display; not showing the box." >&2
  exit 1
fi
export DISPLAY=":$(cat "$work/display")"
"$exe" "$work/link.dat" &
run=$!
window=$(timeout 30 xdotool search --sync --onlyvisible --name 'Vollversion erwerben' | head -n 1)
sleep 0.3
import -window root "$work/box.png"
echo "   The box is up (window $window, title \"$(xdotool getwindowname "$window")\"); picture: $work/box.png"
xdotool windowfocus --sync "$window"
xdotool key alt+c
wait "$run" && answered=0 || answered=$?
echo "   Answered Cancel; exit status $answered; nothing was opened."

#!/usr/bin/env bash
# The main job: builds the Linux program, carries a URL from a host file
# into a URL file, then asks in the box whether to open it.
# On your display when there is one (answer it yourself); without one, under
# a private Xvfb, where it saves a picture of the box and answers Cancel.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh linux
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake --preset linux >/dev/null
cmake --build --preset linux --target trailurl >/dev/null
exe=$PWD/build/linux/trailurl
work=$PWD/build/demo
rm -rf "$work" && mkdir -p "$work"

url=${TRAILURL_DEMO_URL:-https://www.example.com/buy?edition=full}
echo "1. A host file (any file) with the URL trailer appended: $work/host.dat"
head -c 4096 /dev/urandom > "$work/host.dat"
python3 -c 'import struct, sys; u = sys.argv[1].encode(); sys.stdout.buffer.write(u + struct.pack("<I", len(u)))' \
  "$url" >> "$work/host.dat"
tail -c 48 "$work/host.dat" | od -A d -c | tail -n 4

echo "2. Extraction: trailurl host.dat link.dat (exit status $("$exe" "$work/host.dat" "$work/link.dat"; echo $?))"
echo "   The URL file, $(stat -c %s "$work/link.dat") bytes:"
od -A d -c "$work/link.dat"

echo "3. Redirect: trailurl link.dat"
if [ -n "${DISPLAY:-}" ]; then
  echo "   Answer the box on your display; OK opens the page with xdg-open."
  "$exe" "$work/link.dat"
  echo "   exit status $?"
  exit 0
fi

echo "   No display: running it under a private Xvfb."
Xvfb -displayfd 3 -nolisten tcp -screen 0 800x600x24 3>"$work/display" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"
"$exe" "$work/link.dat" &
run=$!
window=$(timeout 30 xdotool search --sync --onlyvisible --name 'Vollversion erwerben' | head -n 1)
sleep 0.3
import -window root "$work/box.png"
echo "   The box is up (window $window, title \"$(xdotool getwindowname "$window")\"); picture: $work/box.png"
xdotool windowfocus --sync "$window"
xdotool key alt+c
wait "$run"
echo "   Answered Cancel; exit status $?; nothing was opened."

#!/usr/bin/env bash
# Benchmarks of the Linux program, each a ratio against a reference that
# runs in the same session, in alternating pairs:
#  1. an extraction run against a do-nothing C program (start-up cost; line 0
#     shows the program's start-up alone, without the file work);
#  2. extraction from a 64 GiB sparse host against a 1 KiB host;
#  3. time until the box is on screen against zenity showing the same box.
# PAIRS (default 400; the box, BOX_PAIRS, default 30) sets the number of pairs.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh linux zenity
cmake --preset linux >/dev/null
cmake --build --preset linux --target trailurl bench_noop pairtime >/dev/null
build=$PWD/build/linux
bench=$build/bench
pairs=${PAIRS:-400}
host=$(sed -n 's/^TRAILURL_PURCHASE_HOST:STRING=//p' "$build/CMakeCache.txt")

make_host() {  # FILE SIZE: a host file of SIZE bytes (sparse) ending in a trailer
  truncate -s "$2" "$1"
  python3 -c 'import struct, sys; u = b"https://www.example.com/buy"; sys.stdout.buffer.write(u + struct.pack("<I", len(u)))' >> "$1"
}

for where in /dev/shm "${TMPDIR:-/tmp}"; do
  work=$(mktemp -d "$where/trailurl-bench.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  make_host "$work/small.dat" 1024
  make_host "$work/big.dat" $((64 << 30))
  fs=$(stat -f -c %T "$where")
  echo "== on $where ($fs)"
  echo -n "0. start-up alone (no arguments) / do-nothing C program: "
  "$bench/pairtime" "$pairs" "$build/trailurl" --vs "$bench/bench_noop"
  echo -n "1. extraction / do-nothing C program:  "
  "$bench/pairtime" "$pairs" "$build/trailurl" "$work/small.dat" "$work/link.dat" --vs "$bench/bench_noop"
  echo -n "2. 64 GiB sparse host / 1 KiB host:    "
  "$bench/pairtime" "$pairs" "$build/trailurl" "$work/big.dat" "$work/link.dat" \
    --vs "$build/trailurl" "$work/small.dat" "$work/link.dat"
  rm -rf "$work"
done

work=$(mktemp -d /dev/shm/trailurl-bench.XXXXXX)
"$build/trailurl" "$(make_host "$work/h.dat" 0; echo "$work/h.dat")" "$work/link.dat"
echo -n "3. "
python3 bench/boxtime.py "$build/trailurl" "$work/link.dat" "$host" "${BOX_PAIRS:-30}"
rm -rf "$work"

#!/usr/bin/env bash
# Runs one fuzz target for longer than the test command does:
#   bash scripts/fuzz.sh TARGET SECONDS
# TARGET names one of fuzz/TARGET_fuzz.cpp. Installs what is missing, builds
# the fuzz preset, makes the seeds, then runs the target over its corpus in
# build/fuzz/fuzz/corpus/TARGET, which keeps what reached new code between
# runs. A finding is kept in build/fuzz/fuzz/findings/TARGET; once it is
# mended, a copy in fuzz/regressions/TARGET/ makes the test command run it.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=$(cd fuzz && ls -- *_fuzz.cpp | sed 's/_fuzz\.cpp$//' | paste -sd' ')
if [ $# -ne 2 ] || [ ! -f "fuzz/${1}_fuzz.cpp" ] || ! [[ $2 =~ ^[0-9]+$ ]]; then
  echo "usage: bash scripts/fuzz.sh TARGET SECONDS (targets: $targets)" >&2
  exit 2
fi
target=$1 seconds=$2

# mingw-w64 makes the signed executables that seed the tool's targets.
bash scripts/deps.sh linux g++-mingw-w64-x86-64 g++-mingw-w64-i686
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "fuzz_$target" trailurl-tool >/dev/null
out=build/fuzz/fuzz
python3 fuzz/seeds.py "$out/seeds" --tool build/fuzz/trailurl-tool >/dev/null
exec bash fuzz/run.sh "$out/fuzz_$target" "$seconds" "$out/corpus/$target" "$out/seeds/$target" "$out/findings/$target"

#!/usr/bin/env bash
# Every test of trailurl: installs what is missing, then configures, builds
# and tests the Linux program and both Windows programs (under Wine).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"

for preset in linux win64 win32; do
  echo "=== $preset"
  cmake --workflow --preset "$preset"
done

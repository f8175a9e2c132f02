#!/usr/bin/env bash
# Every test of trailurl: installs what is missing, then configures, builds
# and tests the Linux program and both Windows programs (under Wine), the
# release command and its packages, the unit tests again under ASan and
# UBSan, and runs every fuzz target for a bounded time (TRAILURL_FUZZ_SECONDS
# in the fuzz preset, 20 s each).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
# workerd for the edge suites, as the lock file names it.
(cd edge && npm ci --no-audit --no-fund)
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"

for preset in linux win64 win32 release asan fuzz; do
  echo "=== $preset"
  cmake --workflow --preset "$preset"
done

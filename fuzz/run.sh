#!/usr/bin/env bash
# Runs one fuzz target for a bounded time over its corpus and its seeds, and
# prints how fast it ran. Exit status 0 only when libFuzzer found nothing.
#   run.sh BINARY SECONDS CORPUS SEEDS ARTIFACTS
# CORPUS gains the inputs that reach new code; a finding is kept in
# ARTIFACTS and its path printed.
set -euo pipefail
binary=$1 seconds=$2 corpus=$3 seeds=$4 artifacts=$5
mkdir -p "$corpus" "$artifacts" "$seeds"
log=$(mktemp)
trap 'rm -f "$log"' EXIT

status=0
# -timeout: a case that takes this long is a hang, a finding like a crash.
# UBSan reports end the run as ASan's do (the build has no recovery either).
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
  "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$corpus" "$seeds" >"$log" 2>&1 || status=$?

runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1 || true)
rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1 || true)
edges=$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1 | cut -d' ' -f2 || true)
if [ "$status" -ne 0 ]; then
  # The report, without the thousands of progress lines before it.
  grep -v -E '^#[0-9]+\s+(NEW|REDUCE|pulse|INITED)|^\s+NEW_FUNC' "$log" | tail -n 80
  echo "$(basename "$binary"): FINDING after ${runs:-?} runs (exit $status); input kept in $artifacts"
  exit 1
fi
echo "$(basename "$binary"): ${runs:-?} runs in ${seconds} s, ${rate:-?} exec/s, ${edges:-?} edges covered, corpus $(find "$corpus" -type f | wc -l) inputs"

#!/usr/bin/env bash
# Runs the fuzz targets of build/fuzz, each for SECONDS (default 30), a few side by side.
# A crash, a leak, a timeout or a broken property fails the run; the input that did it is
# kept in build/fuzz/findings/<target>/. New coverage found is kept in build/fuzz/work/
# and reused by the next run (the seeds in tests/fuzz/corpus/ are never changed).
#   tests/fuzz/run.sh [SECONDS] [TARGET...]      FUZZ_JOBS=n side by side (default: nproc / 2, at most 5)
set -uo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-30}
shift || true
bin=build/fuzz/tests/fuzz
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in tests/fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi
jobs=${FUZZ_JOBS:-$(( $(nproc) / 2 ))}
[ "$jobs" -lt 1 ] && jobs=1
[ "$jobs" -gt 5 ] && jobs=5

run_one() {
  local t=$1 work=build/fuzz/work/$1 found=build/fuzz/findings/$1 log=build/fuzz/logs/$1.log
  rm -rf "$found"
  mkdir -p "$work" "$found"
  # -timeout: one input taking longer is a hang; -rss_limit_mb: unbounded memory is a finding.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$bin/fuzz_$t" -max_total_time="$secs" -timeout=25 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$found/" "$work" "tests/fuzz/corpus/$t" >"$log" 2>&1
  local rc=$?
  local runs cov
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$')
  if [ $rc -eq 0 ]; then
    printf '%-14s ok    %4ss %10s runs  cov %s\n' "$t" "$secs" "${runs:-?}" "${cov:-?}"
  else
    printf '%-14s FAIL  exit %s, see %s and %s\n' "$t" "$rc" "$log" "$found"
    grep -m1 -E 'ERROR: |property violated|runtime error' "$log" | sed 's/^/    /'
  fi
  return $rc
}

for t in "${targets[@]}"; do
  [ -x "$bin/fuzz_$t" ] || { echo "no target $bin/fuzz_$t (make build-fuzz)"; exit 2; }
done
echo "fuzzing ${#targets[@]} targets, ${secs}s each, $jobs at a time"
mkdir -p build/fuzz/logs
rm -f build/fuzz/logs/*.failed
for t in "${targets[@]}"; do
  ( run_one "$t" || touch "build/fuzz/logs/$t.failed" ) &
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
done
wait
if ls build/fuzz/logs/*.failed >/dev/null 2>&1; then exit 1; fi
exit 0

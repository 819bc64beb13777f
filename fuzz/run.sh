#!/usr/bin/env bash
# Runs every fuzz target for a bounded time, all at once, each over its seeds in fuzz/corpus/
# (read only) and a working corpus in the build directory that keeps what the runs find.
# Usage: fuzz/run.sh BUILD_DIR SECONDS
# Exits non-zero when a target reports a finding; its input is kept in BUILD_DIR/artifacts/.
set -uo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "$1")
seconds=$2
# libFuzzer reads a total time of 0 as no limit.
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz/run.sh: SECONDS must be a positive whole number" >&2; exit 2; }

# A single allocation above 512 MB is refused inside the targets (their ASan options), so the
# malloc limit only catches what slips past that; 2 GB of resident memory is a finding.
common=(-max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout=10 -close_fd_mask=1
        -print_final_stats=1)
declare -A extra=(
  [protocol_fuzz]="-max_len=16384 -dict=fuzz/protocol.dict"
  [numbers_fuzz]="-max_len=256"
  [zundel_coefficients_fuzz]="-max_len=32768"
)
declare -A seeds=(
  [protocol_fuzz]=protocol
  [numbers_fuzz]=numbers
  [zundel_coefficients_fuzz]=zundel_coefficients
)

declare -A pids
for target in "${!seeds[@]}"; do
  corpus="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  mkdir -p "$corpus" "$artifacts" "$build/logs"
  # shellcheck disable=SC2086
  "$build/$target" "${common[@]}" ${extra[$target]} -artifact_prefix="$artifacts/" \
    "$corpus" "fuzz/corpus/${seeds[$target]}" >"$build/logs/$target.log" 2>&1 &
  pids[$target]=$!
done

failed=0
for target in "${!pids[@]}"; do
  if wait "${pids[$target]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$target.log" | grep -o '[0-9]*$')
    speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$build/logs/$target.log" | grep -o '[0-9]*$')
    echo "fuzz: $target: no finding in ${runs:-?} inputs (${speed:-?} exec/s)"
  else
    failed=1
    echo "fuzz: $target: FINDING (log $build/logs/$target.log, input in $build/artifacts/$target/)"
    # The report: from its first line (a sanitizer's or libFuzzer's ERROR, a runtime error) on.
    awk '/ERROR|runtime error/ { shown = 1 } shown && n++ < 60' "$build/logs/$target.log"
  fi
done
exit $failed

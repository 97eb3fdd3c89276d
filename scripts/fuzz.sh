#!/bin/sh
# Builds the libFuzzer targets (preset "fuzz") and runs each for SECONDS (default 30) on a
# scratch copy of its seed corpus. Exits non-zero when any target crashes, leaks, trips a
# sanitizer or a property check, or hangs. Inputs that fail are kept under
# build-fuzz/fuzz-artifacts/<target>/; the committed corpus is never written to.
set -eu

seconds="${1:-30}"
case "$seconds" in
  '' | *[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;;
esac

top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"

cmake --preset fuzz
cmake --build --preset fuzz

bin="$top/build-fuzz/bin"
artifacts="$top/build-fuzz/fuzz-artifacts"
work="$(mktemp -d "${TMPDIR:-/tmp}/rq7-fuzz-XXXXXX")"
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# UBSan reports are fatal already (-fno-sanitize-recover); the stack says where.
UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export UBSAN_OPTIONS

failed=0
for target in fuzz_file_list fuzz_device_folder_id fuzz_card_paths fuzz_body_decoder; do
  run="$work/$target"
  mkdir -p "$run/corpus" "$run/tmp"
  cp "$top/tests/fuzz/corpus/$target/"* "$run/corpus/"
  rm -rf "${artifacts:?}/$target"
  mkdir -p "$artifacts/$target"
  seeds=$(find "$run/corpus" -type f | wc -l)

  # The target's own temporary files (the card tree) go to the scratch folder as well, so a
  # crash that skips the clean-up leaves nothing behind.
  rc=0
  TMPDIR="$run/tmp" "$bin/$target" "$run/corpus" \
    -max_total_time="$seconds" -timeout=10 -detect_leaks=1 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/$target/" -print_final_stats=1 \
    >"$run/log" 2>&1 || rc=$?

  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/log")
  grown=$(find "$run/corpus" -type f | wc -l)
  if [ "$rc" -eq 0 ]; then
    line="$target: ok, ${runs:-?} runs in ${seconds}s, corpus $seeds -> $grown"
  else
    failed=1
    cp "$run/log" "$artifacts/$target/log.txt"
    reason=$(grep -m1 -E 'ERROR: |property violated|runtime error|Leak|timeout|out-of-memory' \
      "$run/log" || true)
    line="$target: FAILED (exit $rc) ${reason:-see log}; inputs and log in $artifacts/$target/"
    tail -n 40 "$run/log" >&2
  fi
  echo "$line"
done
exit "$failed"

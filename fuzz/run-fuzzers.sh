#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer on),
# replays every saved crash in fuzz/regressions/<target>/ once, then fuzzes each target for a
# bounded time from a scratch copy of its seed corpus in fuzz/corpus/<target>/ (the committed
# corpus never grows). Exits non-zero on any crash, leak, sanitizer report or timeout; a new
# crash input is left in the scratch directory and its path printed.
#
#   fuzz/run-fuzzers.sh                 every target, FUZZ_SECONDS (default 10) each
#   fuzz/run-fuzzers.sh reader packet   only these
#   FUZZ_SECONDS=600 fuzz/run-fuzzers.sh json_writer     a longer local run
#   fuzz/run-fuzzers.sh --build-only    build the fuzzers, run nothing (scripts/test builds ahead)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-10}
jobs=$(nproc)
build_only=0
if [ "${1:-}" = --build-only ]; then
  build_only=1
  shift
fi

# The preset "fuzz": clang, -fsanitize=fuzzer-no-link on every library, ASan and UBSan.
(cd "$root" && cmake --preset fuzz -B "$build" >/dev/null)
# The build's output goes to a log that is shown only when the build fails.
if ! cmake --build "$build" --target fuzzers -j "$jobs" >"$build/build.log" 2>&1; then
  tail -n 60 "$build/build.log"
  echo "fuzzing: the build failed (whole log: $build/build.log)"
  exit 1
fi
[ $build_only -eq 1 ] && exit 0

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$root"/fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$src" _fuzz.cpp)")
  done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tervano-fuzz.XXXXXX")
flags=(-rss_limit_mb=2048 -timeout=5 -print_final_stats=0)

# One target: its saved crashes, then the bounded run. Prints one verdict line (and the log's tail
# on failure) and leaves "$scratch/$name.failed" behind when it failed.
fuzz_one() {
  local name=$1 bin="$build/fuzz/fuzz_$1" start=$SECONDS
  # Every fuzzer is part of the build: one without a binary is a failure, not a skip.
  if [ ! -x "$bin" ]; then
    echo "fuzz_$name: FAILED: $bin was not built" >"$scratch/$name.out"
    touch "$scratch/$name.failed"
    return
  fi
  # Saved crashes first: each file runs once, and any of them failing again is a regression.
  local regressions=("$root/fuzz/regressions/$name"/*)
  if [ -e "${regressions[0]}" ]; then
    if ! "$bin" "${flags[@]}" "${regressions[@]}" >"$scratch/$name.regressions.log" 2>&1; then
      { echo "fuzz_$name: a saved crash input fails again:"; tail -n 40 "$scratch/$name.regressions.log"; } >"$scratch/$name.out"
      touch "$scratch/$name.failed"
      return
    fi
  fi
  mkdir -p "$scratch/$name/corpus" "$scratch/$name/crashes"
  cp -r "$root/fuzz/corpus/$name/." "$scratch/$name/corpus/" 2>/dev/null || true
  if "$bin" "${flags[@]}" -max_total_time="$seconds" -artifact_prefix="$scratch/$name/crashes/" \
      "$scratch/$name/corpus" >"$scratch/$name.log" 2>&1; then
    local runs
    runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$scratch/$name.log" | tail -n 1)
    echo "fuzz_$name: ${runs:-?} runs in $((SECONDS - start))s, no crash" >"$scratch/$name.out"
  else
    { echo "fuzz_$name: FAILED after $((SECONDS - start))s; inputs in $scratch/$name/crashes/"
      tail -n 40 "$scratch/$name.log"; } >"$scratch/$name.out"
    touch "$scratch/$name.failed"
  fi
}

# One target per core at a time.
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  fuzz_one "$name" &
done
wait

failed=()
for name in "${targets[@]}"; do
  cat "$scratch/$name.out"
  [ -e "$scratch/$name.failed" ] && failed+=("$name")
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing failed: ${failed[*]}"
  exit 1
fi
rm -rf "$scratch"
echo "fuzzing: ${#targets[@]} targets clean"

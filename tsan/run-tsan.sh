#!/usr/bin/env bash
# Builds the concurrency-heavy tests with ThreadSanitizer and runs them; any data race, lock-order
# inversion or thread leak report ends the run with a failure (halt_on_error). Only the areas whose
# tests exist are built, with the program binary that the end-to-end scripts start.
#
#   tsan/run-tsan.sh                 every area below
#   tsan/run-tsan.sh usb app         only these areas
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TSAN_BUILD_DIR:-$root/build-tsan}
jobs=$(nproc)

areas=("$@")
if [ ${#areas[@]} -eq 0 ]; then
  # The transports, loops, hub and clients with their own threads; treldevice for fast mode.
  # tests/e2e can be named too, but its timings are tight for an instrumented binary.
  areas=(usb sim app trelbus treldevice wshandler web mqtt siteplex)
fi

# -O1 keeps the instrumented tests quick without losing line numbers in the reports.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DTERVANO_SANITIZE=thread -DTERVANO_BUILD_TESTS=ON >/dev/null

present=()
targets=(tervano)
for area in "${areas[@]}"; do
  if [ -f "$root/tests/$area/CMakeLists.txt" ] && [ -d "$build/tests/$area" ]; then
    present+=("$area")
    targets+=("tests/$area/all")
  else
    echo "tsan: tests/$area not in this build, skipped"
  fi
done
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

# The longest access history: a race inside a library must show that library's frames on both
# sides, or its suppression cannot match.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=7 suppressions=$root/tsan/suppressions.txt ${TSAN_OPTIONS:-}"
failed=()
for area in "${present[@]}"; do
  start=$SECONDS
  if ctest --test-dir "$build/tests/$area" --output-on-failure -j "$jobs" --timeout 300; then
    echo "tsan: tests/$area clean in $((SECONDS - start))s"
  else
    failed+=("$area")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "tsan: failures in ${failed[*]}"
  exit 1
fi
echo "tsan: ${#present[@]} areas clean"

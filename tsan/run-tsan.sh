#!/usr/bin/env bash
# Builds the concurrency-heavy tests with ThreadSanitizer and runs them; any data race, lock-order
# inversion or thread leak report ends the run with a failure (halt_on_error). The named areas'
# tests are built, with the program binary that the end-to-end scripts start; an area that is not
# in the build fails the run.
#
#   tsan/run-tsan.sh                 every area below
#   tsan/run-tsan.sh usb app         only these areas
#   tsan/run-tsan.sh --build-only    build every area, run nothing (scripts/test builds ahead)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TSAN_BUILD_DIR:-$root/build-tsan}
jobs=$(nproc)

build_only=0
if [ "${1:-}" = --build-only ]; then
  build_only=1
  shift
fi
areas=("$@")
if [ ${#areas[@]} -eq 0 ]; then
  # The code with threads of its own: the queues and standard output's writer (base), transport and
  # listener (usb), the simulator's timeline, registry and polling loop (app), the hub, the MQTT and
  # gRPC clients, and the recorder's writer. trelbus, treldevice and web can be named too;
  # tests/e2e's timings are tight for an instrumented binary.
  # The two with end-to-end tests of a minute go first, so that the rest overlaps them.
  areas=(mqtt recorder base usb sim app wshandler siteplex)
fi

# The preset "tsan": -O1 keeps the instrumented tests quick without losing line numbers in the
# reports. -Wno-tsan: g++ warns at every use of std::atomic_thread_fence (Boost.Asio has some),
# which ThreadSanitizer does not model; a race it then misses would still need a second
# unsynchronised access to show.
(cd "$root" && cmake --preset tsan -B "$build" >/dev/null)

targets=(tervano)
for area in "${areas[@]}"; do targets+=("tests/$area/all"); done
# The build's output goes to a log that is shown only when the build fails.
if ! cmake --build "$build" -j "$jobs" --target "${targets[@]}" >"$build/build.log" 2>&1; then
  tail -n 60 "$build/build.log"
  echo "tsan: the build failed (whole log: $build/build.log)"
  exit 1
fi
[ $build_only -eq 1 ] && exit 0

# The longest access history: a race inside a library must show that library's frames on both
# sides, or its suppression cannot match.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=7 suppressions=$root/tsan/suppressions.txt ${TSAN_OPTIONS:-}"
# Two areas at a time, each with as many tests at once as there are cores: most tests wait for
# timers, sockets and child processes (the end-to-end ones of mqtt and recorder for a minute), so
# the areas overlap their waiting, as scripts/test runs twice as many tests as cores.
run_area() {  # area: its result in $build/ctest-$area.result, its line on standard output
  local area=$1 start=$SECONDS log="$build/ctest-$area.log"
  if ctest --test-dir "$build/tests/$area" --output-on-failure -j "$jobs" --timeout 300 >"$log" 2>&1; then
    echo "tsan: tests/$area clean in $((SECONDS - start))s ($(sed -n 's/.*tests failed out of \([0-9]*\).*/\1 tests/p' "$log"))"
    echo clean >"$build/ctest-$area.result"
  else
    echo failed >"$build/ctest-$area.result"
  fi
}
for area in "${areas[@]}"; do
  rm -f "$build/ctest-$area.result"
  while [ "$(jobs -rp | wc -l)" -ge 2 ]; do wait -n || true; done
  run_area "$area" &
done
wait
failed=()
for area in "${areas[@]}"; do
  if [ "$(cat "$build/ctest-$area.result" 2>/dev/null)" != clean ]; then
    tail -n 120 "$build/ctest-$area.log"
    failed+=("$area")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "tsan: failures in ${failed[*]}"
  exit 1
fi
echo "tsan: ${#areas[@]} areas clean"

#!/usr/bin/env bash
# Installs what is missing, builds a release, an ASan+UBSan and a ThreadSanitizer configuration, runs the
# tests on each (the threaded suites under ThreadSanitizer), then runs every fuzz target for a while.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/install-deps"
jobs="$(nproc)"
logs="$here/build/logs"
mkdir -p "$logs"

# Each configuration's tests run while the next configuration builds: they share no files, no test is
# timed, and the builds' single-step stretches (generated sources, the last links) leave processors idle.
# A phase's output is shown when it ends; its log is in build/logs.
pending=""
tests_in_background() {  # name, then the ctest command
  local name="$1"; shift
  ( exec "$@" >"$logs/$name.txt" 2>&1 ) &
  pending="$name:$!"
}
# A build that fails ends the script: the tests still running end with it.
trap '[ -z "$pending" ] || kill "${pending#*:}" 2>/dev/null || true' EXIT
wait_for_tests() {
  [ -n "$pending" ] || return 0
  local name="${pending%%:*}" pid="${pending#*:}" status=0
  pending=""
  wait "$pid" || status=$?
  cat "$logs/$name.txt"
  [ "$status" = 0 ] || { echo "test.sh: the $name tests failed"; exit "$status"; }
}

cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$here/build/release" -j "$jobs"
tests_in_background release ctest --test-dir "$here/build/release" --output-on-failure -j "$jobs" --timeout 600

# Light optimisation and line tables only: the sanitizers' reports keep their file and line, the build
# takes about half the time of a full debug-information one.
# (At -O1 with the sanitizers' instrumentation the compiler takes libstdc++'s regex and function objects for
# maybe uninitialized: a known false warning, left to the release build to judge.)
san_flags="-O1 -g1 -DNDEBUG -Wno-maybe-uninitialized"
# The sanitizer configurations run the unit tests only, so the tests over sample files are not built there.
cmake -S "$here" -B "$here/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELMORA_SANITIZE=ON -DTELMORA_BUILD_BENCH=OFF \
  -DTELMORA_BUILD_FILE_TESTS=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$san_flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$san_flags"
cmake --build "$here/build/asan" -j "$jobs"
wait_for_tests
# The sanitizer does not track dynamic thread-local storage through __tls_get_addr: the ranges it recorded
# for the libraries the OpenCL implementation loads could be bogus, and the leak checker's tracer faulted
# on them at exit, aborting processes whose tests passed (the blocks stay roots as the loader's allocations).
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  tests_in_background asan ctest --test-dir "$here/build/asan" --output-on-failure -j "$jobs" --timeout 900 -L unit

# ThreadSanitizer over the suites whose code runs on worker pools and provider queues (the host suite
# drives the plug-in bundle and the command, so they are built too).
tsan_suites=(test_core test_platform_queues test_tiles test_frame test_host)
cmake -S "$here" -B "$here/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELMORA_TSAN=ON -DTELMORA_BUILD_BENCH=OFF \
  -DTELMORA_BUILD_FILE_TESTS=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$san_flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$san_flags"
cmake --build "$here/build/tsan" -j "$jobs" --target "${tsan_suites[@]}" telmora telmora_cli telmora_support_resources \
  telmora_build_all_programs
wait_for_tests
# Left out there: a render of two 4 MP images at the default method, which takes tens of minutes under
# ThreadSanitizer (its pools and queues are the ones the other renders run on).
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  tests_in_background tsan ctest --test-dir "$here/build/tsan" --output-on-failure -j "$jobs" --timeout 900 -L unit \
  -E '^Render\.RectanglesEqualTheWholeImageAndTileBordersDoNotShow$'

# The fuzz targets run alone: how many inputs each reaches depends on the processors they get.
TELMORA_FUZZ_BUILD_ONLY=1 "$here/scripts/run-fuzzers" "$here/build"
wait_for_tests
"$here/scripts/run-fuzzers" "$here/build"

# One closing line over the three configurations (ctest's own lines are in the logs above).
total() { sed -n 's/.* tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1 \2/p' "$1" | tail -n 1; }
read -r rf rt < <(total "$logs/release.txt")
read -r af at < <(total "$logs/asan.txt")
read -r tf tt < <(total "$logs/tsan.txt")
echo "test.sh: $(( rt + at + tt - rf - af - tf )) passed, $(( rf + af + tf )) failed"

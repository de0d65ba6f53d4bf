#!/usr/bin/env bash
# Installs what is missing, builds a release and an ASan+UBSan configuration, and runs the tests on both.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/install-deps"
jobs="$(nproc)"

cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$here/build/release" -j "$jobs"
ctest --test-dir "$here/build/release" --output-on-failure -j "$jobs" --timeout 600

cmake -S "$here" -B "$here/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELMORA_SANITIZE=ON
cmake --build "$here/build/asan" -j "$jobs"
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$here/build/asan" --output-on-failure -j "$jobs" --timeout 900 -L unit

"$here/scripts/run-fuzzers" "$here/build" || exit 1

#!/usr/bin/env bash
# Installs what is missing, builds a release and an ASan+UBSan configuration, runs the tests on both,
# then runs every fuzz target for a while.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/install-deps"
jobs="$(nproc)"
logs="$here/build/logs"
mkdir -p "$logs"

cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$here/build/release" -j "$jobs"
ctest --test-dir "$here/build/release" --output-on-failure -j "$jobs" --timeout 600 | tee "$logs/release.txt"

cmake -S "$here" -B "$here/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELMORA_SANITIZE=ON -DTELMORA_BUILD_BENCH=OFF
cmake --build "$here/build/asan" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$here/build/asan" --output-on-failure -j "$jobs" --timeout 900 -L unit | tee "$logs/asan.txt"

"$here/scripts/run-fuzzers" "$here/build"

# One closing line over both configurations (ctest's own lines are in the logs above).
total() { sed -n 's/.* tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1 \2/p' "$1" | tail -n 1; }
read -r rf rt < <(total "$logs/release.txt")
read -r af at < <(total "$logs/asan.txt")
echo "test.sh: $(( rt + at - rf - af )) passed, $(( rf + af )) failed"

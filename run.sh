#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and runs the main job:
# converting FILE (by default the bundled sample) to a TIFF next to the build.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/install-deps"
build="$here/build/release"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build"
"$build/telmora" main-job "$@"

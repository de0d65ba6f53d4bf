#!/usr/bin/env bash
# The raw road timed as whole processes: `telmora convert --raw` beside LibRaw's `unprocessed_raw -T` on
# 24 MP DNGs the project's writer makes (uncompressed strips, uncompressed 256 x 256 tiles, lossless-JPEG
# 256 x 256 tiles). The two commands run in turn, RUNS times each after one warm-up; the medians of their
# wall times and the median of the pairwise ratios (ours / LibRaw's) are printed. A command that fails or
# writes no image is reported in the notes. Usage: bench/raw-road.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build/release}" && pwd)"
runs="${2:-11}"
for tool in "$build/telmora" "$build/bench/telmora_make_bench_dng"; do
  [ -x "$tool" ] || { echo "raw-road: $tool is not built" >&2; exit 1; }
done
command -v unprocessed_raw >/dev/null || { echo "raw-road: unprocessed_raw (libraw-bin) is not installed" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

milliseconds() { echo $(( ($2 - $1) / 1000000 )); }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-12s %10s %10s %8s  %s\n' file "ours ms" "LibRaw ms" ratio notes
for kind in strips tiles ljpeg-tiles; do
  "$build/bench/telmora_make_bench_dng" "$kind" "$work/$kind.dng"
  mkdir -p "$work/libraw"
  cp "$work/$kind.dng" "$work/libraw/$kind.dng"
  ours=() theirs=() ratios=() notes=""
  for i in $(seq 0 "$runs"); do
    rm -f "$work/$kind.tiff" "$work/libraw/$kind.dng.tiff"
    t0=$(date +%s%N)
    "$build/telmora" convert --overwrite --raw "$work/$kind.dng" -o "$work/$kind.tiff" >/dev/null 2>&1 || a=$? && a=${a:-0}
    t1=$(date +%s%N)
    (cd "$work/libraw" && unprocessed_raw -T "$kind.dng" >/dev/null 2>&1) || b=$? && b=${b:-0}
    t2=$(date +%s%N)
    [ "$i" -eq 0 ] && continue  # warm-up
    [ "$a" -ne 0 ] || [ ! -s "$work/$kind.tiff" ] && notes="telmora exit $a, no image"
    [ "$b" -ne 0 ] || [ ! -s "$work/libraw/$kind.dng.tiff" ] && notes="unprocessed_raw exit $b, no image"
    ours+=("$(milliseconds "$t0" "$t1")")
    theirs+=("$(milliseconds "$t1" "$t2")")
    ratios+=("$(awk -v a=$(( t1 - t0 )) -v b=$(( t2 - t1 )) 'BEGIN { printf "%.3f", a / b }')")
    unset a b
  done
  printf '%-12s %10s %10s %8s  %s\n' "$kind" "$(printf '%s\n' "${ours[@]}" | median)" \
    "$(printf '%s\n' "${theirs[@]}" | median)" "$(printf '%s\n' "${ratios[@]}" | median)" "$notes"
  rm -f "$work/$kind.dng" "$work/$kind.tiff" "$work/libraw/"*
done

#!/usr/bin/env bash
# The default render timed as whole processes with /usr/bin/time -v on the 24 MP strip DNG the project's
# writer makes (6000 x 4000, 14-bit, uncompressed): `telmora convert` at the default method beside
# `rawtherapee-cli -t -Y -c` at its default and with its pyramid noise reduction (nr.pp3 below), LibRaw's
# AHD render for reference, `telmora convert` at methods 7 and 6, and the default render on one processor.
# Every command runs RUNS times after one warm-up, pinned to the same processors; the medians of wall
# time, CPU time (user + system) and peak memory are printed, then the ratios, with the load average
# before and after. Run it on a machine with nothing else running.
# Usage: bench/render-road.sh [BUILD_DIR] [RUNS]
#   CPUS=0-10        the processors every command is pinned to (default: all of them)
#   ONE_CPU=0        the processor of the one-processor render (empty: left out)
#   FILE=PATH        a raw file of one's own instead of the writer's (to try the script on a small one)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build/release}" && pwd)"
runs="${2:-3}"
cpus="${CPUS:-0-$(( $(nproc) - 1 ))}"
one_cpu="${ONE_CPU-0}"
for tool in "$build/telmora" "$build/bench/telmora_make_bench_dng" /usr/bin/time; do
  [ -x "$tool" ] || { echo "render-road: $tool is not built or installed" >&2; exit 1; }
done
command -v rawtherapee-cli >/dev/null || { echo "render-road: rawtherapee-cli is not installed" >&2; exit 1; }
command -v taskset >/dev/null || { echo "render-road: taskset is not installed" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
file="$work/road.dng"
if [ -n "${FILE:-}" ]; then cp "$FILE" "$file"; else "$build/bench/telmora_make_bench_dng" strips "$file"; fi
cat >"$work/nr.pp3" <<'EOF'
[Version]
AppVersion=5.9
Version=349

[Directional Pyramid Denoising]
Enabled=true
Luma=30
Ldetail=50
Chroma=15
Method=Lab
LMethod=SLI
CMethod=MAN
C2Method=AUTO
Gamma=1.7
Passes=1
EOF

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Wall seconds, CPU seconds and peak MiB of one /usr/bin/time -v report.
figures() {
  awk -F': ' '
    /Elapsed \(wall clock\)/ { n = split($2, t, ":"); wall = (n == 3) ? t[1] * 3600 + t[2] * 60 + t[3] : t[1] * 60 + t[2] }
    /User time/ { user = $2 } /System time/ { sys = $2 } /Maximum resident set size/ { rss = $2 }
    END { printf "%.2f %.2f %.0f\n", wall, user + sys, rss / 1024 }' "$1"
}

declare -A wall cpu mem
# measure NAME PROCESSORS OUTPUT COMMAND...: OUTPUT must exist and be non-empty after every run.
measure() {
  local name="$1" pin="$2" output="$3"
  shift 3
  local walls=() cpus_=() mems=() note=""
  for i in $(seq 0 "$runs"); do
    rm -rf "$output"
    if ! taskset -c "$pin" /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/out.txt" 2>&1 || [ ! -s "$output" ]; then
      note="failed: $(tail -n 1 "$work/out.txt")"
      break
    fi
    [ "$i" -eq 0 ] && continue  # warm-up
    read -r w c m < <(figures "$work/time.txt")
    walls+=("$w") cpus_+=("$c") mems+=("$m")
  done
  if [ -n "$note" ]; then
    printf '%-34s %s\n' "$name" "$note"
    return
  fi
  wall[$name]="$(printf '%s\n' "${walls[@]}" | median)"
  cpu[$name]="$(printf '%s\n' "${cpus_[@]}" | median)"
  mem[$name]="$(printf '%s\n' "${mems[@]}" | median)"
  printf '%-34s %9s %9s %9s\n' "$name" "${wall[$name]}" "${cpu[$name]}" "${mem[$name]}"
}

echo "render-road: ${FILE:-the 6000 x 4000 strip DNG of the writer}, processors $cpus, $runs runs after a warm-up"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %9s %9s %9s\n' command "wall s" "CPU s" "peak MiB"
mkdir -p "$work/rt"
measure "telmora convert (method 8)" "$cpus" "$work/t8.tiff" "$build/telmora" convert "$file" -o "$work/t8.tiff"
measure "rawtherapee-cli -t -Y -c" "$cpus" "$work/rt/road.tif" rawtherapee-cli -o "$work/rt" -t -Y -c "$file"
measure "rawtherapee-cli -p nr.pp3" "$cpus" "$work/rt/road.tif" rawtherapee-cli -o "$work/rt" -p "$work/nr.pp3" -t -Y -c "$file"
if command -v dcraw_emu >/dev/null; then
  measure "dcraw_emu -4 -T -q 3" "$cpus" "$file.tiff" dcraw_emu -4 -T -q 3 "$file"
fi
measure "telmora convert --method 7" "$cpus" "$work/t7.tiff" "$build/telmora" convert "$file" --method 7 -o "$work/t7.tiff"
measure "telmora convert --method 6" "$cpus" "$work/t6.tiff" "$build/telmora" convert "$file" --method 6 -o "$work/t6.tiff"
if [ -n "$one_cpu" ]; then
  measure "telmora convert, one processor" "$one_cpu" "$work/t1.tiff" "$build/telmora" convert "$file" -o "$work/t1.tiff"
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

ratio() { [ -n "${2:-}" ] && [ -n "${3:-}" ] && awk -v a="$2" -v b="$3" -v t="$1" 'BEGIN { if (b > 0) printf "%-52s %6.2f\n", t, a / b }'; }
t8="telmora convert (method 8)" rt="rawtherapee-cli -t -Y -c" rtnr="rawtherapee-cli -p nr.pp3"
ratio "wall: ours / its default (at most 1)" "${wall[$t8]:-}" "${wall[$rt]:-}"
ratio "wall: ours / its noise-reducing render (at most 0.5)" "${wall[$t8]:-}" "${wall[$rtnr]:-}"
ratio "CPU: ours / its default (at most 2)" "${cpu[$t8]:-}" "${cpu[$rt]:-}"
ratio "peak memory: ours / its default (at most 0.5)" "${mem[$t8]:-}" "${mem[$rt]:-}"
if [ -n "$one_cpu" ]; then
  ratio "wall: one processor / all of them (at least 10)" "${wall[telmora convert, one processor]:-}" "${wall[$t8]:-}"
fi

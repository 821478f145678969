#!/usr/bin/env bash
# The window benchmark: a run started in Quorrin.exe's window under Wine against the
# command-line tool on the same seeded corpus, in the same run of this script.
#
# For each repetition it starts the window program (through the test driver, as a
# person would: add the file, set the output path, press Start), reads the total
# time from its summary box ("总用时"), then runs build/cli/quorrin on the same file
# and reads the total time from its log ("-总用时："; its wall time, process start and
# exit included, is shown beside it). It also runs the build's command-line tool for
# Windows, quorrin-cli.exe, under Wine (wine_cli_s, and its wall time, Wine's start
# of the process included), which tells the window's own cost from Wine's and is
# itself measured against the Linux tool. All outputs must be the same bytes. It
# prints every run, the medians, the window/command-line ratio (the target is at most
# 1.5), the console program's ratio to the Linux tool, and each program's size. A
# benchmark, not a test: it always exits 0 once the runs are done.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/window_bench.sh [options]

  --lines N      corpus lines (default: 5000000)
  --seed S       corpus seed (default: 1)
  --runs N       repetitions (default: 3)
  --build DIR    Windows build to time (repeatable; default: build-win32 and build-win64)
  --quorrin PATH the command-line tool (default: build/cli/quorrin)
  -h, --help     this text
EOF
}

bench_dir=$(cd "$(dirname "$0")" && pwd)
root_dir=$(dirname "$bench_dir")
corpus_dir="$bench_dir/corpus"
lines=5000000
seed=1
runs=3
builds=()
quorrin="$root_dir/build/cli/quorrin"

die() {
  echo "window_bench: $*" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case "$1" in
    --lines) [ $# -ge 2 ] || die "--lines needs a value"; lines=$2; shift 2 ;;
    --seed) [ $# -ge 2 ] || die "--seed needs a value"; seed=$2; shift 2 ;;
    --runs) [ $# -ge 2 ] || die "--runs needs a value"; runs=$2; shift 2 ;;
    --build) [ $# -ge 2 ] || die "--build needs a directory"; builds+=("$2"); shift 2 ;;
    --quorrin) [ $# -ge 2 ] || die "--quorrin needs a path"; quorrin=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; die "unknown argument: $1" ;;
  esac
done
[[ "$lines" =~ ^[1-9][0-9]*$ ]] || die "--lines: not a positive number: $lines"
[[ "$seed" =~ ^[0-9]+$ ]] || die "--seed: not a number: $seed"
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || die "--runs: not a positive number: $runs"
[ ${#builds[@]} -gt 0 ] || builds=("$root_dir/build-win32" "$root_dir/build-win64")
[ -x "$quorrin" ] || die "$quorrin not found: run tools/build.sh"
for build in "${builds[@]}"; do
  for file in ui/Quorrin.exe cli/quorrin-cli.exe tests/windows/window_driver.exe; do
    [ -f "$build/$file" ] || die "$build/$file not found: run tools/build_windows.sh"
  done
done

# The corpus: made by bench/make_corpus and named as every benchmark script names it
# (corpus_generator.sh), one file per line count, seed and generator version.
# shellcheck source=corpus_generator.sh
. "$bench_dir/corpus_generator.sh"
corpus=$(ensure_corpus "$lines" "$seed")

out=${QUORRIN_WINDOW_BENCH_OUT:-${TMPDIR:-/tmp}/quorrin-window-bench}
source "$root_dir/tests/windows/wine_session.sh"
start_wine_session "$out" >&2 || die "Wine session could not start"
scratch=$(mktemp -d "$out/run.XXXXXX")
trap 'end_wine_session; rm -rf "$scratch"' EXIT

elapsed() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }'; }

# Seconds from a summary or log text: the number after the given label.
seconds_after() {
  python3 -c 'import re, sys
m = re.search(re.escape(sys.argv[1]) + r"\s*(-?[0-9.]+)", sys.stdin.read())
print(m.group(1) if m else "")' "$1"
}

median() {
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo "window benchmark: $(basename "$corpus") ($(stat -c %s "$corpus") bytes), $runs runs"
echo "host: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg), $(wine --version)"
printf '%-12s %4s %10s %11s %16s %10s %11s\n' "build" "run" "window_s" "wine_cli_s" "wine_cli_wall_s" \
  "cli_s" "cli_wall_s"
summary=()
for build in "${builds[@]}"; do
  name=$(basename "$build")
  window_times=()
  cli_times=()
  wine_cli_times=()
  wine_cli_walls=()
  cli_walls=()
  wine_cli=$build/cli/quorrin-cli.exe
  for run in $(seq "$runs"); do
    rm -f "$scratch/window.txt" "$scratch/cli.txt" "$scratch/wine_cli.txt"
    report=$(wine "$build/tests/windows/window_driver.exe" --run \
      "$(winepath -w "$build/ui/Quorrin.exe")" "$(winepath -w "$corpus")" \
      "$(winepath -w "$scratch/window.txt")" 2>/dev/null | tr -d '\r') ||
      die "$name: the window run failed: $report"
    window_s=$(grep '^summary:' <<<"$report" | seconds_after "总用时:")
    [ -n "$window_s" ] || die "$name: no total time in the summary: $report"

    # Output to files: read through a pipe, a console program's output can hang
    # under Wine after the program has ended.
    start=$(date +%s.%N)
    # Its log in Chinese, as the Linux tool's below: Wine takes the display language
    # from the locale.
    LC_ALL=zh_CN.UTF-8 LANG=zh_CN.UTF-8 wine "$wine_cli" -o "$(winepath -w "$scratch/wine_cli.txt")" "$(winepath -w "$corpus")" \
      </dev/null >"$scratch/wine_cli.out" 2>"$scratch/wine_cli.log" ||
      die "$name: the command-line run under Wine failed"
    wine_cli_wall=$(elapsed "$start")
    wine_cli_s=$(tr -d '\r' <"$scratch/wine_cli.log" | seconds_after "-总用时：")
    cmp -s "$scratch/window.txt" "$scratch/wine_cli.txt" ||
      die "$name: the window and the command-line tool under Wine wrote different results"

    start=$(date +%s.%N)
    LC_ALL=zh_CN.UTF-8 "$quorrin" -o "$scratch/cli.txt" "$corpus" >/dev/null 2>"$scratch/cli.log" ||
      die "the command-line run failed: $(cat "$scratch/cli.log")"
    cli_wall=$(elapsed "$start")
    cli_s=$(seconds_after "-总用时：" <"$scratch/cli.log")
    [ -n "$cli_s" ] || die "no total time in the command-line log"
    cmp -s "$scratch/window.txt" "$scratch/cli.txt" ||
      die "$name: the window and the command-line tool wrote different results"

    printf '%-12s %4s %10s %11s %16s %10s %11s\n' "$name" "$run" "$window_s" "$wine_cli_s" \
      "$wine_cli_wall" "$cli_s" "$cli_wall"
    window_times+=("$window_s")
    wine_cli_times+=("$wine_cli_s")
    wine_cli_walls+=("$wine_cli_wall")
    cli_times+=("$cli_s")
    cli_walls+=("$cli_wall")
  done
  window_median=$(median "${window_times[@]}")
  cli_median=$(median "${cli_times[@]}")
  wine_cli_median=$(median "${wine_cli_times[@]}")
  ratio=$(awk -v w="$window_median" -v c="$cli_median" 'BEGIN { printf "%.2f", (c > 0 ? w / c : 0) }')
  verdict=$(awk -v r="$ratio" 'BEGIN { print (r <= 1.5 ? "within" : "OVER") }')
  own=$(awk -v w="$window_median" -v c="$wine_cli_median" \
    'BEGIN { printf "%.2f", (c > 0 ? w / c : 0) }')
  summary+=("$(printf '%-12s median window %ss, command line %ss: ratio %s (%s the 1.5 target); the same tool under Wine %ss: window/that %s' \
    "$name" "$window_median" "$cli_median" "$ratio" "$verdict" "$wine_cli_median" "$own")")
  wine_cli_wall_median=$(median "${wine_cli_walls[@]}")
  cli_wall_median=$(median "${cli_walls[@]}")
  summary+=("$(printf '%-12s quorrin-cli.exe under Wine / the Linux tool: %s by their logs (%ss / %ss), %s by wall time (%ss / %ss)' \
    "$name" "$(awk -v w="$wine_cli_median" -v c="$cli_median" 'BEGIN { printf "%.2f", (c > 0 ? w / c : 0) }')" \
    "$wine_cli_median" "$cli_median" \
    "$(awk -v w="$wine_cli_wall_median" -v c="$cli_wall_median" 'BEGIN { printf "%.2f", (c > 0 ? w / c : 0) }')" \
    "$wine_cli_wall_median" "$cli_wall_median")")
  summary+=("$(printf '%-12s sizes: Quorrin.exe %s bytes, quorrin-cli.exe %s bytes' "$name" \
    "$(stat -c %s "$build/ui/Quorrin.exe")" "$(stat -c %s "$wine_cli")")")
done
printf '%s\n' "${summary[@]}"

#!/usr/bin/env bash
# How quorrin's time scales with processors: the whole run in memory and the external
# run under a budget, each on one processor (`taskset -c` the first of this process's
# processors) and on all of them, in turns, beside `LC_ALL=C sort -u` (and `sort -u
# -S BUDGET` for the external run) on all of them. Prints medians, the ratio one ÷
# all, the serial fraction that ratio implies (Amdahl's law) and the speed-up it
# projects at 8, 16 and 64 processors (projections, not measurements), and saves
# the table under bench/results/. With --before, an older build is timed the same
# way in the same turns. See bench/README.md.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/scaling.sh [options]

  --lines N        corpus lines (default: 50000000)
  --memory SIZE    the external run's budget, and sort -S's (default: 128M)
  --runs N         repetitions per tool (default: 3)
  --quorrin PATH   the binary to time (default: build/cli/quorrin)
  --before PATH    an older binary, timed beside it (one and all processors)
  --no-sort        leave out both sort runs (the slowest by far)
  --seed S         corpus seed (default: 1)
  --temp-dir DIR   where the external runs and sort spill (default: the system's)
  -h, --help       this text
EOF
}

bench_dir=$(cd "$(dirname "$0")" && pwd)
root_dir=$(dirname "$bench_dir")
corpus_dir="$bench_dir/corpus"
results_dir="$bench_dir/results"
quorrin="$root_dir/build/cli/quorrin"
before=""
lines=50000000
memory=128M
runs=3
seed=1
with_sort=1
temp_dir=${TMPDIR:-/tmp}

die() {
  echo "scaling: $*" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case "$1" in
    --lines) lines=${2:?}; shift 2 ;;
    --memory) memory=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    --quorrin) quorrin=${2:?}; shift 2 ;;
    --before) before=${2:?}; shift 2 ;;
    --no-sort) with_sort=0; shift ;;
    --seed) seed=${2:?}; shift 2 ;;
    --temp-dir) temp_dir=${2:?}; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; die "unknown argument: $1" ;;
  esac
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || die "--runs: not a positive number: $runs"
[ -x "$quorrin" ] || die "$quorrin: not found (build it with tools/build.sh)"
[ -z "$before" ] || [ -x "$before" ] || die "$before: not found"
[ -x /usr/bin/time ] || die "/usr/bin/time (GNU time) is missing"
command -v taskset >/dev/null || die "taskset (util-linux) is missing"

# The processors this process may run on, and the first of them for the runs on one.
processors=$(nproc)
first_cpu=$(taskset -cp $$ | sed -E 's/.*: *//; s/[-,].*//')
[ "$processors" -ge 2 ] || die "only $processors processor: nothing to compare"

mkdir -p "$corpus_dir" "$results_dir"
# shellcheck source=corpus_generator.sh
. "$bench_dir/corpus_generator.sh"
input=$(ensure_corpus "$lines" "$seed")

scratch=$(mktemp -d "$corpus_dir/scaling.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# Copies of the binaries, so that rebuilding meanwhile does not mix two builds.
cp "$quorrin" "$scratch/quorrin"
[ -z "$before" ] || cp "$before" "$scratch/before"
runs_file="$scratch/runs.txt"
: >"$runs_file"

# Every quorrin run skips the flush to the disk (--no-sync): the disk's pace is the
# same on any number of processors, and would only blur the ratio.
tools=(mem_one mem_all ext_one ext_all)
[ -z "$before" ] || tools+=(before_mem_one before_mem_all before_ext_one before_ext_all)
[ "$with_sort" -eq 0 ] || tools+=(sort_mem sort_ext)
run_tool() { # TOOL RUN
  local tool=$1 run=$2 output="$scratch/out_$1.txt" timing="$scratch/time.txt"
  local binary="$scratch/quorrin" name=$tool pin=()
  case "$tool" in
    before_*) binary="$scratch/before"; name=${tool#before_} ;;
  esac
  case "$name" in
    *_one) pin=(taskset -c "$first_cpu") ;;
  esac
  case "$name" in
    mem_*)
      "${pin[@]}" /usr/bin/time -f '%e %M' -o "$timing" "$binary" -q --no-sync --path=auto \
        -o "$output" "$input" >/dev/null ;;
    ext_*)
      "${pin[@]}" /usr/bin/time -f '%e %M' -o "$timing" "$binary" -q --no-sync --path=external \
        --memory "$memory" --temp-dir "$temp_dir" -o "$output" "$input" >/dev/null ;;
    sort_mem)
      LC_ALL=C /usr/bin/time -f '%e %M' -o "$timing" sort -u -T "$temp_dir" "$input" >"$output" ;;
    sort_ext)
      LC_ALL=C /usr/bin/time -f '%e %M' -o "$timing" sort -u -S "$memory" -T "$temp_dir" \
        "$input" >"$output" ;;
  esac
  echo "$tool $run $(tail -n 1 "$timing")" >>"$runs_file"
}

cat "$input" >/dev/null  # a warm page cache for every run alike
echo "scaling: $input ($(stat -c %s "$input") bytes), $processors processors, $runs runs" >&2
for run in $(seq 1 "$runs"); do
  # Each round starts with another tool, so drift lands on all of them.
  for k in $(seq 0 $(( ${#tools[@]} - 1 ))); do
    tool=${tools[$(( (run + k) % ${#tools[@]} ))]}
    echo "scaling: round $run, $tool" >&2
    run_tool "$tool" "$run"
  done
  # Every quorrin run writes the same bytes; sort -u keeps as many lines.
  for tool in "${tools[@]}"; do
    case "$tool" in
      sort_*) ;;
      *) cmp -s "$scratch/out_mem_one.txt" "$scratch/out_$tool.txt" ||
           die "MISMATCH: $tool wrote other bytes than mem_one (round $run)" ;;
    esac
  done
  if [ "$with_sort" -eq 1 ]; then
    kept=$(wc -l <"$scratch/out_mem_one.txt")
    for tool in sort_mem sort_ext; do
      [ "$(wc -l <"$scratch/out_$tool.txt")" -eq "$kept" ] ||
        die "MISMATCH: $tool keeps another number of lines than quorrin (round $run)"
    done
  fi
  rm -f "$scratch"/out_*.txt
done

table=$(awk -v p="$processors" "$median_awk"'
  function amdahl(ratio, name,   s, n, k) {
    # ratio = 1 / (s + (1 - s) / p), so s = (p / ratio - 1) / (p - 1), held to [0, 1]
    # (a ratio below 1 is other work on the machine, not the run).
    s = (p / ratio - 1) / (p - 1)
    if (s < 0) s = 0
    if (s > 1) s = 1
    printf "%-30s one/all %.2f  serial fraction %4.1f%%  projected speed-up:", name, ratio, 100 * s
    split("8 16 64", n, " ")
    for (k = 1; k <= 3; k++) printf " %.1fx at %d", 1 / (s + (1 - s) / n[k]), n[k]
    printf "\n"
  }
  { wall[$1] = wall[$1] " " $3; if ($4 > peak[$1]) peak[$1] = $4 }
  END {
    printf "%-15s %9s %8s %8s %10s\n", "run", "median s", "min s", "max s", "peak MiB"
    n = split("mem_one mem_all ext_one ext_all before_mem_one before_mem_all before_ext_one before_ext_all sort_mem sort_ext", order, " ")
    for (k = 1; k <= n; k++) {
      t = order[k]
      if (!(t in wall)) continue
      m[t] = median(wall[t])
      least[t] = lo
      printf "%-15s %9.2f %8.2f %8.2f %10.1f\n", t, m[t], lo, hi, peak[t] / 1024
    }
    printf "\nAmdahl projections from the ratio on %d processors (projections, not measurements):\n", p
    split("mem ext", way, " ")
    split("in memory,external", label, ",")
    for (w = 1; w <= 2; w++) {
      for (b = 0; b <= 1; b++) {
        pre = b ? "before_" : ""
        if (!((pre way[w] "_one") in m)) continue
        amdahl(m[pre way[w] "_one"] / m[pre way[w] "_all"], label[w] (b ? ", before" : "") ", medians")
        amdahl(least[pre way[w] "_one"] / least[pre way[w] "_all"], label[w] (b ? ", before" : "") ", minimums")
      }
    }
    printf "(the minimums: the runs that other work on the machine disturbed least)\n"
    printf "\ntargets: one/all >= 1.9 for both, serial fraction <= 4%%\n"
    if ("sort_mem" in m) {
      printf "mem_all/sort_mem = %.2f (target <= 0.10), ext_all/sort_ext = %.2f (target <= 0.20)\n",
        m["mem_all"] / m["sort_mem"], m["ext_all"] / m["sort_ext"]
      if ("before_mem_all" in m) printf "before: mem_all/sort_mem = %.2f, ext_all/sort_ext = %.2f\n",
        m["before_mem_all"] / m["sort_mem"], m["before_ext_all"] / m["sort_ext"]
    }
  }' "$runs_file")
host="$processors CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), load $(cut -d' ' -f1-3 /proc/loadavg)"
report="input: $input ($(stat -c %s "$input") bytes, $lines lines), budget $memory, $runs runs
host: $host
binary: $quorrin ($(git -C "$root_dir" rev-parse --short HEAD 2>/dev/null || echo '?'))${before:+, before: $before}
mem: quorrin -q --no-sync --path=auto -o OUT IN; ext: quorrin -q --no-sync --path=external --memory $memory --temp-dir $temp_dir
one: taskset -c $first_cpu; all: the $processors processors; sort_mem: LC_ALL=C sort -u; sort_ext: LC_ALL=C sort -u -S $memory
outputs: every quorrin run the same bytes; sort -u as many lines

$table"
echo "$report"
stamp=$(date -u +%Y%m%dT%H%M%SZ)
{ echo "$report"; echo; echo "tool run wall_s peak_kib"; cat "$runs_file"; } \
  >"$results_dir/${stamp}_scaling_${lines}_${memory}.txt"

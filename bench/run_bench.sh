#!/usr/bin/env bash
# Times quorrin against sort -u, gawk and a Python dict.fromkeys script on
# seeded word-list corpora, checks that all four keep the same lines, and prints
# (and saves under bench/results/) a table of median wall time, peak memory and
# quorrin's time as a fraction of each other tool's. See bench/README.md.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/run_bench.sh [options]

  --size SIZE      corpus to run: 500k, 5m or 50m (repeatable; default: 5m and 50m)
  --quick          smoke test: the 500k corpus only, 3 runs
  --runs N         repetitions per tool (default: 5 for 500k and 5m, 3 for 50m)
  --quorrin PATH   the binary to time (default: build/cli/quorrin)
  --seed S         corpus seed (default: 1)
  -h, --help       this text
EOF
}

bench_dir=$(cd "$(dirname "$0")" && pwd)
root_dir=$(dirname "$bench_dir")
corpus_dir="$bench_dir/corpus"
results_dir="$bench_dir/results"

quorrin="$root_dir/build/cli/quorrin"
sizes=()
runs=""
seed=1

die() {
  echo "run_bench: $*" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case "$1" in
    --size) [ $# -ge 2 ] || die "--size needs a value"; sizes+=("$2"); shift 2 ;;
    --quick) sizes=(500k); runs=${runs:-3}; shift ;;
    --runs) [ $# -ge 2 ] || die "--runs needs a value"; runs=$2; shift 2 ;;
    --quorrin) [ $# -ge 2 ] || die "--quorrin needs a path"; quorrin=$2; shift 2 ;;
    --seed) [ $# -ge 2 ] || die "--seed needs a value"; seed=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; die "unknown argument: $1" ;;
  esac
done
[ ${#sizes[@]} -gt 0 ] || sizes=(5m 50m)
if [ -n "$runs" ]; then
  [[ "$runs" =~ ^[1-9][0-9]*$ ]] || die "--runs: not a positive number: $runs"
fi
[[ "$seed" =~ ^[0-9]+$ ]] || die "--seed: not a number: $seed"

lines_for_size() {
  case "$1" in
    500k) echo 500000 ;;
    5m) echo 5000000 ;;
    50m) echo 50000000 ;;
    *) die "unknown size: $1 (use 500k, 5m or 50m)" ;;
  esac
}
runs_for_size() {
  if [ -n "$runs" ]; then echo "$runs"; elif [ "$1" = 50m ]; then echo 3; else echo 5; fi
}
for size in "${sizes[@]}"; do lines_for_size "$size" >/dev/null; done

[ -x "$quorrin" ] || die "$quorrin: not found or not executable (build it with tools/build.sh, or pass --quorrin PATH)"
quorrin=$(cd "$(dirname "$quorrin")" && pwd)/$(basename "$quorrin")
[ -x /usr/bin/time ] || die "/usr/bin/time (GNU time) is missing"
command -v gawk >/dev/null || die "gawk is missing"
command -v python3 >/dev/null || die "python3 is missing"
# The interpreter itself, not a version-manager shim that would add its own
# start-up to every Python run.
python=$(python3 -c 'import sys; print(sys.executable)')

mkdir -p "$corpus_dir" "$results_dir"
scratch=$(mktemp -d "$corpus_dir/run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The generator: the CMake build's copy when it is up to date, otherwise one
# compiled here, so the benchmark does not depend on the rest of the tree
# building.
# shellcheck source=corpus_generator.sh
. "$bench_dir/corpus_generator.sh"

# nosync is quorrin with --no-sync: the two side by side show what flushing the
# result to the disk before the rename costs.
tools=(quorrin nosync sort gawk python)

# Runs one tool once under GNU time; appends "tool run wall_s peak_kib" to the
# runs file. A failing tool stops the benchmark with its own messages.
run_tool() {
  local tool=$1 run=$2 input=$3 output=$4
  local timing="$scratch/time.txt" log="$scratch/log_$tool.txt"
  local status=0
  case "$tool" in
    quorrin)
      /usr/bin/time -f '%e %M' -o "$timing" "$quorrin" -q -o "$output" "$input" \
        >"$log" 2>&1 || status=$? ;;
    nosync)
      /usr/bin/time -f '%e %M' -o "$timing" "$quorrin" -q --no-sync -o "$output" "$input" \
        >"$log" 2>&1 || status=$? ;;
    sort)
      LC_ALL=C /usr/bin/time -f '%e %M' -o "$timing" sort -u "$input" \
        >"$output" 2>"$log" || status=$? ;;
    gawk)
      # shellcheck disable=SC2016 # the awk program is meant literally
      LC_ALL=C /usr/bin/time -f '%e %M' -o "$timing" gawk '!a[$0]++' "$input" \
        >"$output" 2>"$log" || status=$? ;;
    python)
      /usr/bin/time -f '%e %M' -o "$timing" "$python" "$bench_dir/dedup.py" "$input" \
        >"$output" 2>"$log" || status=$? ;;
  esac
  if [ "$status" -ne 0 ]; then
    cat "$log" "$timing" >&2 2>/dev/null || true
    die "$tool failed with exit status $status on $input"
  fi
  # On failure GNU time writes a note before the figures; the figures are last.
  echo "$tool $run $(tail -n 1 "$timing")" >>"$runs_file"
}

# Checks the first run's outputs against each other: gawk and python must keep
# quorrin's lines in quorrin's order, sort -u the same set. Line ends are
# compared with CRs removed: quorrin ends lines in CR LF, the others split at LF
# and keep the CR of the corpus's CR LF; no corpus line contains a CR.
verify_outputs() {
  local input=$1 q_norm="$scratch/quorrin.norm"
  local q_lines crlf_lines
  q_lines=$(wc -l <"$scratch/ref_quorrin")
  crlf_lines=$(LC_ALL=C grep -c $'\r$' "$scratch/ref_quorrin" || true)
  [ "$q_lines" -eq "$crlf_lines" ] ||
    die "MISMATCH: quorrin wrote $q_lines lines but only $crlf_lines end in CR LF"
  cmp -s "$scratch/ref_nosync" "$scratch/ref_quorrin" ||
    die "MISMATCH: quorrin --no-sync wrote other bytes than quorrin"
  tr -d '\r' <"$scratch/ref_quorrin" >"$q_norm"
  local tool
  for tool in gawk python; do
    if ! tr -d '\r' <"$scratch/ref_$tool" | cmp -s - "$q_norm"; then
      tr -d '\r' <"$scratch/ref_$tool" | cmp - "$q_norm" >&2 || true
      die "MISMATCH: $tool and quorrin keep different lines or order on $input"
    fi
  done
  LC_ALL=C sort "$q_norm" >"$scratch/quorrin.sorted"
  if ! tr -d '\r' <"$scratch/ref_sort" | LC_ALL=C sort | cmp -s - "$scratch/quorrin.sorted"; then
    die "MISMATCH: sort -u and quorrin keep different sets of lines on $input"
  fi
  unique_lines=$q_lines
  rm -f "$q_norm" "$scratch/quorrin.sorted"
}

host_description() {
  local cpu
  cpu=$(grep -m1 'model name' /proc/cpuinfo 2>/dev/null | sed 's/.*: //' || true)
  echo "$(nproc) CPUs${cpu:+, $cpu}, $(awk '/MemTotal/ {printf "%.0f GB RAM", $2 / 1048576}' /proc/meminfo)," \
    "load average $(cut -d' ' -f1 /proc/loadavg) at start"
}

# What is being timed: the binary's build time and the repository HEAD when the
# benchmark started (the binary may have been built from a different tree).
quorrin_description() {
  local revision
  revision=$(git -C "$root_dir" rev-parse --short HEAD 2>/dev/null || echo unknown)
  echo "$quorrin (built $(date -u -r "$quorrin" '+%Y-%m-%d %H:%M UTC'); repository HEAD $revision)"
}
quorrin_described=$(quorrin_description)
# Time a private copy, so a rebuild of build/ during the runs cannot mix two builds.
cp -p "$quorrin" "$scratch/quorrin"
quorrin="$scratch/quorrin"

stamp=$(date -u +%Y%m%d_%H%M%S)

for size in "${sizes[@]}"; do
  lines=$(lines_for_size "$size")
  reps=$(runs_for_size "$size")
  input=$(ensure_corpus "$lines" "$seed")
  input_bytes=$(stat -c %s "$input")
  host=$(host_description)
  runs_file="$scratch/runs_$size.txt"
  : >"$runs_file"
  unique_lines=""

  echo "run_bench: $size corpus, $reps runs per tool, interleaved" >&2
  cat "$input" >/dev/null  # every tool starts from a warm page cache
  for ((run = 1; run <= reps; run++)); do
    # Rotate the order each round so no tool always follows the same one.
    for ((k = 0; k < ${#tools[@]}; k++)); do
      tool=${tools[$(((k + run - 1) % ${#tools[@]}))]}
      output="$scratch/out_$tool"
      run_tool "$tool" "$run" "$input" "$output"
      if [ "$run" -eq 1 ]; then
        mv "$output" "$scratch/ref_$tool"
      else
        cmp -s "$output" "$scratch/ref_$tool" ||
          die "MISMATCH: $tool wrote different bytes in run $run than in run 1"
        rm -f "$output"
      fi
      printf '  run %d/%d %-8s %s\n' "$run" "$reps" "$tool" "$(tail -n 1 "$runs_file" | cut -d' ' -f3-)" >&2
    done
    if [ "$run" -eq 1 ]; then
      verify_outputs "$input"
      echo "  outputs agree: $unique_lines unique lines" >&2
    fi
  done
  rm -f "$scratch"/ref_*

  result_file="$results_dir/${stamp}_$size.txt"
  python3 - "$runs_file" "$input" "$input_bytes" "$lines" "$unique_lines" "$reps" \
    "$host" "$quorrin_described" >"$result_file" <<'EOF'
import statistics
import sys

(runs_path, corpus, input_bytes, lines, unique, reps, host, quorrin) = sys.argv[1:]
input_bytes, lines, unique = int(input_bytes), int(lines), int(unique)
tools = ["quorrin", "nosync", "sort", "gawk", "python"]
walls = {t: [] for t in tools}
peaks = {t: [] for t in tools}
with open(runs_path) as f:
    for row in f:
        tool, _run, wall, kib = row.split()
        walls[tool].append(float(wall))
        peaks[tool].append(int(kib) * 1024)

mb = 1e6
median = {t: statistics.median(walls[t]) for t in tools}
peak = {t: max(peaks[t]) for t in tools}

def ratio(a, b):
    return a / b if b > 0 else float("nan")

print(f"Corpus   {corpus}")
print(f"         {lines:,} lines, {input_bytes / mb:.1f} MB, {unique:,} unique lines "
      f"({100 * (1 - unique / lines):.1f}% duplicates)")
print(f"Runs     {reps} per tool, interleaved; warm page cache")
print(f"Host     {host}")
print(f"quorrin  {quorrin}")
print()
print(f"{'tool':<9}{'median s':>10}{'min s':>9}{'max s':>9}{'peak MB':>10}"
      f"{'peak/input':>12}{'quorrin/tool':>14}")
for t in tools:
    print(f"{t:<9}{median[t]:>10.2f}{min(walls[t]):>9.2f}{max(walls[t]):>9.2f}"
          f"{peak[t] / mb:>10.1f}{peak[t] / input_bytes:>11.2f}x"
          f"{ratio(median['quorrin'], median[t]):>14.2f}")
print()
for t in tools[1:]:
    print(f"quorrin/{t} = {ratio(median['quorrin'], median[t]):.2f}")
print()
speed = ratio(median["quorrin"], median["sort"])
memory = peak["quorrin"] / input_bytes
print(f"Target   quorrin median <= 0.20 x sort's median: {speed:.2f} "
      f"({'met' if speed <= 0.20 else 'not met'})")
print(f"Target   quorrin peak memory <= 3 x input size:   {memory:.2f} "
      f"({'met' if memory <= 3.0 else 'not met'})")
print()
print("Per run (tool, run, wall s, peak KiB):")
with open(runs_path) as f:
    for row in f:
        print("  " + row.rstrip())
EOF
  echo
  # The table without the per-run rows; those are kept in the saved file.
  sed '/^Per run/,$d' "$result_file"
  echo "(saved to ${result_file#"$root_dir"/})"
done

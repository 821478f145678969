#!/usr/bin/env bash
# Times quorrin's external run under a memory budget against `LC_ALL=C sort -u -S
# BUDGET` and against quorrin's own run in memory, on one seeded corpus, in turns;
# checks that the external run writes the in-memory run's bytes exactly and keeps
# sort's set of lines; prints (and saves under bench/results/) median, min and max
# wall time and peak resident memory. See bench/README.md.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/external_bench.sh [options]

  --lines N        corpus lines (default: 50000000)
  --memory SIZE    budget for quorrin --memory and sort -S (default: 128M)
  --runs N         repetitions per tool (default: 3)
  --quorrin PATH   the binary to time (default: build/cli/quorrin)
  --seed S         corpus seed (default: 1)
  --temp-dir DIR   where the external run and sort spill (default: the system's)
  --no-memory      leave out quorrin's run in memory (inputs that memory does not
                   hold); the external run is then checked against sort -u only
  -h, --help       this text
EOF
}

bench_dir=$(cd "$(dirname "$0")" && pwd)
root_dir=$(dirname "$bench_dir")
corpus_dir="$bench_dir/corpus"
results_dir="$bench_dir/results"
quorrin="$root_dir/build/cli/quorrin"
lines=50000000
memory=128M
runs=3
seed=1
temp_dir=${TMPDIR:-/tmp}
with_memory=1

die() {
  echo "external_bench: $*" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case "$1" in
    --lines) lines=${2:?}; shift 2 ;;
    --memory) memory=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    --quorrin) quorrin=${2:?}; shift 2 ;;
    --seed) seed=${2:?}; shift 2 ;;
    --temp-dir) temp_dir=${2:?}; shift 2 ;;
    --no-memory) with_memory=0; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; die "unknown argument: $1" ;;
  esac
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || die "--runs: not a positive number: $runs"
[ -x "$quorrin" ] || die "$quorrin: not found (build it with tools/build.sh)"
[ -x /usr/bin/time ] || die "/usr/bin/time (GNU time) is missing"

mkdir -p "$corpus_dir" "$results_dir"
# shellcheck source=corpus_generator.sh
. "$bench_dir/corpus_generator.sh"
input=$(ensure_corpus "$lines" "$seed")

scratch=$(mktemp -d "$corpus_dir/external.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# A copy of the binary, so that rebuilding meanwhile does not mix two builds.
cp "$quorrin" "$scratch/quorrin"
runs_file="$scratch/runs.txt"
: >"$runs_file"

tools=(external sort memory)
[ "$with_memory" -eq 1 ] || tools=(external sort)
run_tool() { # TOOL RUN
  local tool=$1 run=$2 output="$scratch/out_$1.txt" timing="$scratch/time.txt"
  case "$tool" in
    external)
      /usr/bin/time -f '%e %M' -o "$timing" "$scratch/quorrin" -q --memory "$memory" \
        --temp-dir "$temp_dir" -o "$output" "$input" >/dev/null ;;
    sort)
      LC_ALL=C /usr/bin/time -f '%e %M' -o "$timing" sort -u -S "$memory" -T "$temp_dir" \
        "$input" >"$output" ;;
    memory)
      /usr/bin/time -f '%e %M' -o "$timing" "$scratch/quorrin" -q -o "$output" "$input" \
        >/dev/null ;;
  esac
  echo "$tool $run $(tail -n 1 "$timing")" >>"$runs_file"
}

cat "$input" >/dev/null  # a warm page cache for every run alike
echo "external_bench: $input ($(stat -c %s "$input") bytes), budget $memory, $runs runs" >&2
for run in $(seq 1 "$runs"); do
  # Each round starts with another tool, so drift lands on all of them.
  for k in $(seq 0 $(( ${#tools[@]} - 1 ))); do
    tool=${tools[$(( (run + k) % ${#tools[@]} ))]}
    run_tool "$tool" "$run"
  done
  if [ "$with_memory" -eq 1 ]; then
    cmp -s "$scratch/out_external.txt" "$scratch/out_memory.txt" ||
      die "MISMATCH: the external run's bytes differ from the run in memory (round $run)"
  fi
  rm -f "$scratch/out_memory.txt"
done
# sort -u keeps the same set of lines; quorrin ends them in CR LF, the corpus in CR LF.
tr -d '\r' <"$scratch/out_external.txt" | LC_ALL=C sort -S "$memory" -T "$temp_dir" \
  >"$scratch/external.sorted"
rm -f "$scratch/out_external.txt"
tr -d '\r' <"$scratch/out_sort.txt" | LC_ALL=C sort -S "$memory" -T "$temp_dir" \
  >"$scratch/sort.plain"
rm -f "$scratch/out_sort.txt"
cmp -s "$scratch/external.sorted" "$scratch/sort.plain" ||
  die "MISMATCH: the external run keeps another set of lines than sort -u"

budget_kib=$(numfmt --from=iec "$memory" | awk '{ printf "%d", $1 / 1024 }')
table=$(awk -v budget="$budget_kib" "$median_awk"'
  { wall[$1] = wall[$1] " " $3; if ($4 > peak[$1]) peak[$1] = $4 }
  END {
    printf "%-10s %9s %8s %8s %10s %12s\n", "run", "median s", "min s", "max s", "peak MiB", "peak/budget"
    n = split("external sort memory", order, " ")
    for (k = 1; k <= n; k++) {
      t = order[k]
      if (!(t in wall)) continue
      m[t] = median(wall[t])
      printf "%-10s %9.2f %8.2f %8.2f %10.1f %12.2f\n", t, m[t], lo, hi, peak[t] / 1024, peak[t] / budget
    }
    printf "external/sort = %.2f (target <= 0.5), external peak/budget = %.2f (target <= 1.25)\n",
      m["external"] / m["sort"], peak["external"] / budget
    if ("memory" in m) printf "external/memory = %.2f\n", m["external"] / m["memory"]
  }' "$runs_file")
same_bytes=""
[ "$with_memory" -eq 0 ] || same_bytes="external = memory byte for byte; "
host="$(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), load $(cut -d' ' -f1-3 /proc/loadavg)"
report="input: $input ($(stat -c %s "$input") bytes, $lines lines), budget $memory, $runs runs
host: $host
binary: $quorrin ($(git -C "$root_dir" rev-parse --short HEAD 2>/dev/null || echo '?'))
external: quorrin -q --memory $memory --temp-dir $temp_dir; sort: LC_ALL=C sort -u -S $memory -T $temp_dir; memory: quorrin -q
outputs: ${same_bytes}external = sort -u as sets

$table"
echo "$report"
stamp=$(date -u +%Y%m%dT%H%M%SZ)
{ echo "$report"; echo; echo "tool run wall_s peak_kib"; cat "$runs_file"; } \
  >"$results_dir/${stamp}_external_${lines}_${memory}.txt"

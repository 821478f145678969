#!/usr/bin/env bash
# How the external run's time grows with its input under one budget: quorrin's
# external run and `LC_ALL=C sort -u -S BUDGET` on seeded corpora of several sizes
# (one generator, one seed: one family of word lists), in turns. Prints median wall
# time and peak resident memory per size, each size's time over the first size's
# (the growth) beside its input's over the first's, and quorrin ÷ sort; checks that
# both keep as many lines. Saves the table under bench/results/. See bench/README.md.
set -euo pipefail

usage() {
  cat <<'EOF_USAGE'
usage: bench/growth.sh [options]

  --lines "N N ..."  corpus sizes in lines (default: "100000000 400000000", about
                     1.06 and 4.24 GB; add 1000000000 for 10.6 GB)
  --memory SIZE      budget for quorrin --memory and sort -S (default: 1G)
  --runs N           repetitions per tool and size (default: 1)
  --quorrin PATH     the binary to time (default: build/cli/quorrin)
  --no-sort          leave sort out (its runs take several times quorrin's)
  --keep             keep the corpora (default: each is removed once timed)
  --seed S           corpus seed (default: 1)
  --temp-dir DIR     where both spill (default: the system's)
  -h, --help         this text
EOF_USAGE
}

bench_dir=$(cd "$(dirname "$0")" && pwd)
root_dir=$(dirname "$bench_dir")
corpus_dir="$bench_dir/corpus"
results_dir="$bench_dir/results"
quorrin="$root_dir/build/cli/quorrin"
sizes="100000000 400000000"
memory=1G
runs=1
seed=1
with_sort=1
keep=0
temp_dir=${TMPDIR:-/tmp}

die() {
  echo "growth: $*" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case "$1" in
    --lines) sizes=${2:?}; shift 2 ;;
    --memory) memory=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    --quorrin) quorrin=${2:?}; shift 2 ;;
    --no-sort) with_sort=0; shift ;;
    --keep) keep=1; shift ;;
    --seed) seed=${2:?}; shift 2 ;;
    --temp-dir) temp_dir=${2:?}; shift 2 ;;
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

scratch=$(mktemp -d "$corpus_dir/growth.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cp "$quorrin" "$scratch/quorrin"
runs_file="$scratch/runs.txt"
: >"$runs_file"
tools=(external)
[ "$with_sort" -eq 0 ] || tools+=(sort)

for lines in $sizes; do
  input=$(ensure_corpus "$lines" "$seed")
  bytes=$(stat -c %s "$input")
  for run in $(seq 1 "$runs"); do
    for k in $(seq 0 $(( ${#tools[@]} - 1 ))); do
      tool=${tools[$(( (run + k) % ${#tools[@]} ))]}
      echo "growth: $lines lines, round $run, $tool (load $(cut -d' ' -f1 /proc/loadavg))" >&2
      case "$tool" in
        external)
          /usr/bin/time -f '%e %M' -o "$scratch/time.txt" "$scratch/quorrin" -q --memory "$memory" \
            --temp-dir "$temp_dir" -o "$scratch/out_external.txt" "$input" >/dev/null ;;
        sort)
          LC_ALL=C /usr/bin/time -f '%e %M' -o "$scratch/time.txt" sort -u -S "$memory" -T "$temp_dir" \
            "$input" >"$scratch/out_sort.txt" ;;
      esac
      echo "$lines $bytes $tool $run $(tail -n 1 "$scratch/time.txt") $(cut -d' ' -f1 /proc/loadavg)" >>"$runs_file"
    done
    if [ "$with_sort" -eq 1 ]; then
      [ "$(wc -l <"$scratch/out_external.txt")" -eq "$(wc -l <"$scratch/out_sort.txt")" ] ||
        die "MISMATCH: at $lines lines the external run keeps another number of lines than sort -u"
    fi
    rm -f "$scratch"/out_*.txt
  done
  [ "$keep" -eq 1 ] || rm -f "$input"
done

budget_kib=$(numfmt --from=iec "$memory" | awk '{ printf "%d", $1 / 1024 }')
table=$(awk -v budget="$budget_kib" "$median_awk"'
  { key = $1 " " $3; wall[key] = wall[key] " " $5; if ($6 > peak[key]) peak[key] = $6
    if (!($1 in size)) { order[++n] = $1; size[$1] = $2 } }
  END {
    printf "%-12s %8s %-9s %9s %8s %8s %10s %12s\n", "lines", "GB", "tool", "median s", "min s", "max s", "peak MiB", "peak/budget"
    for (i = 1; i <= n; i++) {
      l = order[i]
      split("external sort", tools, " ")
      for (t = 1; t <= 2; t++) {
        key = l " " tools[t]
        if (!(key in wall)) continue
        m[key] = median(wall[key])
        printf "%-12s %8.2f %-9s %9.2f %8.2f %8.2f %10.1f %12.2f\n", l, size[l] / 1e9, tools[t], m[key], lo, hi, peak[key] / 1024, peak[key] / budget
      }
    }
    first = order[1]
    for (i = 2; i <= n; i++) {
      l = order[i]
      printf "growth %s -> %s lines: input x%.2f, external time x%.2f", first, l, size[l] / size[first], m[l " external"] / m[first " external"]
      if ((l " sort") in m) printf ", sort time x%.2f", m[l " sort"] / m[first " sort"]
      printf "\n"
    }
    for (i = 1; i <= n; i++) {
      l = order[i]
      if ((l " sort") in m) printf "%s lines: external/sort = %.2f\n", l, m[l " external"] / m[l " sort"]
    }
    printf "targets (1 GB -> 4 GB -> 10 GB at 1G): growth <= 4.2x and <= 10.5x; external/sort <= 0.15; peak/budget <= 1\n"
  }' "$runs_file")
host="$(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
report="sizes: $sizes lines (seed $seed), budget $memory, $runs runs
host: $host
binary: $quorrin ($(git -C "$root_dir" rev-parse --short HEAD 2>/dev/null || echo '?'))
external: quorrin -q --memory $memory --temp-dir $temp_dir; sort: LC_ALL=C sort -u -S $memory -T $temp_dir
outputs: both keep as many lines

$table"
echo "$report"
stamp=$(date -u +%Y%m%dT%H%M%SZ)
{ echo "$report"; echo; echo "lines bytes tool run wall_s peak_kib load"; cat "$runs_file"; } \
  >"$results_dir/${stamp}_growth_${memory}.txt"

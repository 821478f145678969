#!/usr/bin/env bash
# Before-and-after timing of two or more builds of quorrin on one file: the builds run
# in turn, RUNS rounds, so that the machine's drift falls on all of them alike. Prints
# for each build the median of every phase time from its log ("-...用时： N 秒") and
# of its wall time. A benchmark: it asserts nothing.
#
#   bench/compare_builds.sh RUNS FILE QUORRIN...
#
# Example: bench/compare_builds.sh 15 bench/corpus/corpus_5000000_seed1_76728277.txt \
#            /tmp/quorrin-before build/cli/quorrin
set -euo pipefail

if [ "$#" -lt 3 ] || ! [[ "$1" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: bench/compare_builds.sh RUNS FILE QUORRIN..." >&2
  exit 2
fi
runs=$1 file=$2
shift 2
[ -f "$file" ] || { echo "compare_builds: no such file: $file" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for round in $(seq "$runs"); do
  for k in $(seq "$#"); do
    binary=${!k}
    start=$(date +%s.%N)
    # The phase times are read from the Chinese log, which a zh locale asks for.
    LC_ALL=zh_CN.UTF-8 "$binary" -o "$scratch/out.txt" "$file" >/dev/null 2>"$scratch/log.txt" ||
      { echo "compare_builds: $binary failed: $(cat "$scratch/log.txt")" >&2; exit 1; }
    wall=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }')
    # One row per run: "phase=seconds" pairs, the wall time last.
    { sed -n 's/.*-\([^-]*\)用时： *\([0-9.]*\) *秒.*/\1=\2/p' "$scratch/log.txt" | tr '\n' ' '
      echo "wall=$wall"; } >>"$scratch/times-$k.txt"
  done
  echo "round $round of $runs done" >&2
done

for k in $(seq "$#"); do
  python3 - "${!k}" "$scratch/times-$k.txt" <<'EOF'
import statistics, sys
rows = [dict(p.split("=", 1) for p in line.split()) for line in open(sys.argv[2])]
names = list(rows[0])
print(sys.argv[1] + ": " + "  ".join(
    f"{n} {statistics.median(float(r[n]) for r in rows if n in r):.3f}" for n in names))
EOF
done

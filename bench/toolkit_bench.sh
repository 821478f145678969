#!/usr/bin/env bash
# Times the command line's word-list options against the usual ways of doing the same,
# on seeded corpora, in turns:
#   --remove LIST against quorrin without it, quorrin piped into `grep -vFxf LIST`, and
#   `sort -u` of both files followed by `comm -23`;
#   a gzip-compressed input against `zcat | quorrin -`, `zcat > /dev/null` and quorrin
#   on the plain file;
#   --eol lf, the length bounds (--min-length 6 --max-length 12) and --ignore-case
#   against quorrin without them;
#   zstd and xz inputs against `zstd -dc` and `xz -dc` to /dev/null, and a 7z archive
#   of the corpus, against quorrin on the plain file;
#   --count against quorrin without it, and --top 1000 against
#   `LC_ALL=C sort | uniq -c | sort -rn | head -1000`;
#   --each over the corpus cut into 5 lists against the joined run of the same 5.
# Checks that the ways agree on the lines (byte for byte where the order is quorrin's,
# as sets for sort and comm); prints (and saves under bench/results/) median, min and
# max wall time, peak resident memory and the ratios. See bench/README.md.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: bench/toolkit_bench.sh [options]

  --lines N        corpus lines (default: 50000000)
  --list-lines N   remove-list lines, another seed of the same generator (default: 5000000)
  --runs N         repetitions per tool (default: 3)
  --quorrin PATH   the binary to time (default: build/cli/quorrin)
  --no-grep        leave out grep -vFxf (slow and memory-hungry on long lists)
  --no-archives    leave out the zstd, xz and 7z inputs (their first making takes
                   minutes at 50,000,000 lines)
  -h, --help       this text
USAGE
}

bench_dir=$(cd "$(dirname "$0")" && pwd)
root_dir=$(dirname "$bench_dir")
corpus_dir="$bench_dir/corpus"
results_dir="$bench_dir/results"
quorrin="$root_dir/build/cli/quorrin"
lines=50000000
list_lines=5000000
runs=3
with_grep=1
with_archives=1

die() {
  echo "toolkit_bench: $*" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case "$1" in
    --lines) lines=${2:?}; shift 2 ;;
    --list-lines) list_lines=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    --quorrin) quorrin=${2:?}; shift 2 ;;
    --no-grep) with_grep=0; shift ;;
    --no-archives) with_archives=0; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; die "unknown argument: $1" ;;
  esac
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || die "--runs: not a positive number: $runs"
[ -x "$quorrin" ] || die "$quorrin: not found (build it with tools/build.sh)"
[ -x /usr/bin/time ] || die "/usr/bin/time (GNU time) is missing"
command -v gzip >/dev/null || die "gzip is missing"

mkdir -p "$corpus_dir" "$results_dir"
# shellcheck source=corpus_generator.sh
. "$bench_dir/corpus_generator.sh"
input=$(ensure_corpus "$lines" 1)
list=$(ensure_corpus "$list_lines" 2)
compressed="$input.gz"
if [ ! -f "$compressed" ]; then
  echo "toolkit_bench: compressing $input" >&2
  gzip -c "$input" >"$compressed.part" && mv "$compressed.part" "$compressed"
fi
# The other formats, made once and kept beside the corpus: zstd and xz at their
# default levels (xz on two threads, which cuts the stream into blocks read one
# after another all the same), 7z at its default.
zst="$input.zst" xz="$input.xz" sevenz="$input.7z"
if [ "$with_archives" -eq 1 ]; then
  for tool in zstd xz 7z; do command -v "$tool" >/dev/null || die "$tool is missing (--no-archives)"; done
  [ -f "$zst" ] || { zstd -q -c "$input" >"$zst.part" && mv "$zst.part" "$zst"; }
  [ -f "$xz" ] || { echo "toolkit_bench: xz of $input" >&2; xz -T2 -c "$input" >"$xz.part" && mv "$xz.part" "$xz"; }
  [ -f "$sevenz" ] || { echo "toolkit_bench: 7z of $input" >&2; 7z a -bd "$sevenz.part.7z" "$input" >/dev/null && mv "$sevenz.part.7z" "$sevenz"; }
fi
# The corpus cut at line ends into 5 lists, for --each against the joined run.
parts=()
for k in 0 1 2 3 4; do parts+=("$input.part$k"); done
if [ ! -f "${parts[4]}" ]; then
  split -n l/5 -d -a 1 "$input" "$input.part.tmp" &&
    for k in 0 1 2 3 4; do mv "$input.part.tmp$k" "${parts[$k]}"; done
fi

scratch=$(mktemp -d "$corpus_dir/toolkit.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# A copy of the binary, so that rebuilding meanwhile does not mix two builds.
cp "$quorrin" "$scratch/quorrin"
q="$scratch/quorrin"
runs_file="$scratch/runs.txt"
: >"$runs_file"

tools=(plain remove comm gz zcat_pipe zcat eol_lf length icase count top uniq_top joined5 each5)
[ "$with_grep" -eq 0 ] || tools+=(grep)
[ "$with_archives" -eq 0 ] || tools+=(zst zstd_dc xz xz_dc 7z)
run_tool() { # TOOL RUN
  local tool=$1 run=$2 output="$scratch/out_$1.txt" timing="$scratch/time.txt"
  local t=(/usr/bin/time -f '%e %M' -o "$timing")
  # What the runs before left for the disk to write is written first, untimed: each
  # run then waits only for its own output (a --count run that followed three others
  # took 5.9 s here, against 4.3 s alone).
  sync
  case "$tool" in
    plain) "${t[@]}" "$q" -q -o "$output" "$input" >/dev/null ;;
    remove) "${t[@]}" "$q" -q --remove "$list" -o "$output" "$input" >/dev/null ;;
    grep)
      "${t[@]}" bash -c 'set -o pipefail; "$1" -q -o - "$2" | LC_ALL=C grep -vFxf "$3" >"$4"' \
        _ "$q" "$input" "$list" "$output" || [ $? -eq 1 ] ;;
    comm)
      "${t[@]}" bash -c 'export LC_ALL=C; sort -u "$1" >"$3.a" && sort -u "$2" >"$3.b" &&
        comm -23 "$3.a" "$3.b" >"$3"; rm -f "$3.a" "$3.b"' _ "$input" "$list" "$output" ;;
    gz) "${t[@]}" "$q" -q -o "$output" "$compressed" >/dev/null ;;
    zcat_pipe)
      "${t[@]}" bash -c 'set -o pipefail; zcat "$1" | "$2" -q -o "$3" -' _ "$compressed" "$q" \
        "$output" >/dev/null ;;
    zcat) "${t[@]}" bash -c 'zcat "$1" >/dev/null' _ "$compressed" ;;
    eol_lf) "${t[@]}" "$q" -q --eol lf -o "$output" "$input" >/dev/null ;;
    length) "${t[@]}" "$q" -q --min-length 6 --max-length 12 -o "$output" "$input" >/dev/null ;;
    icase) "${t[@]}" "$q" -q --ignore-case -o "$output" "$input" >/dev/null ;;
    count) "${t[@]}" "$q" -q --count -o "$output" "$input" >/dev/null ;;
    top) "${t[@]}" "$q" -q --top 1000 -o "$output" "$input" >/dev/null ;;
    uniq_top)
      "${t[@]}" bash -c 'export LC_ALL=C; sort "$1" | uniq -c | sort -rn | head -1000 >"$2"' _ "$input" \
        "$output" ;;
    zst) "${t[@]}" "$q" -q -o "$output" "$zst" >/dev/null ;;
    zstd_dc) "${t[@]}" bash -c 'zstd -q -dc "$1" >/dev/null' _ "$zst" ;;
    xz) "${t[@]}" "$q" -q -o "$output" "$xz" >/dev/null ;;
    xz_dc) "${t[@]}" bash -c 'xz -dc "$1" >/dev/null' _ "$xz" ;;
    7z) "${t[@]}" "$q" -q -o "$output" "$sevenz" >/dev/null ;;
    joined5) "${t[@]}" "$q" -q -o "$output" "${parts[@]}" >/dev/null ;;
    each5)
      rm -rf "$scratch/each" && mkdir "$scratch/each"
      "${t[@]}" "$q" -q --each -o "$scratch/each" "${parts[@]}" >/dev/null ;;
  esac
  echo "$tool $run $(tail -n 1 "$timing")" >>"$runs_file"
}

cat "$input" "$list" "$compressed" "${parts[@]}" >/dev/null  # a warm page cache for every run alike
[ "$with_archives" -eq 0 ] || cat "$zst" "$xz" "$sevenz" >/dev/null
echo "toolkit_bench: $input, list $list, $runs runs" >&2
for run in $(seq 1 "$runs"); do
  # Each round starts with another tool, so drift lands on all of them.
  for k in $(seq 0 $(( ${#tools[@]} - 1 ))); do
    tool=${tools[$(( (run + k) % ${#tools[@]} ))]}
    run_tool "$tool" "$run"
  done
  same_as_plain=(gz zcat_pipe)
  [ "$with_archives" -eq 0 ] || same_as_plain+=(zst xz 7z)
  for same in "${same_as_plain[@]}"; do
    cmp -s "$scratch/out_$same.txt" "$scratch/out_plain.txt" ||
      die "MISMATCH: $same differs from quorrin on the plain file (round $run)"
  done
  # --eol lf: plain's lines, LF alone after each; the bounds: plain's lines of 6 to 12
  # bytes (no corpus line holds a CR).
  tr -d '\r' <"$scratch/out_plain.txt" >"$scratch/plain.lf"
  cmp -s "$scratch/out_eol_lf.txt" "$scratch/plain.lf" ||
    die "MISMATCH: --eol lf differs from plain with its CRs taken out (round $run)"
  LC_ALL=C awk 'length($0) >= 6 && length($0) <= 12 { printf "%s\r\n", $0 }' "$scratch/plain.lf" |
    cmp -s - "$scratch/out_length.txt" ||
    die "MISMATCH: the length bounds keep other lines than plain's of 6 to 12 bytes (round $run)"
  # --count: plain's lines after their counts, which add up to the lines read; --top
  # 1000: the counts of sort | uniq -c | sort -rn | head, in the same order (ties may
  # hold other lines: uniq's are ordered by their bytes, quorrin's by first occurrence).
  cut -f2- "$scratch/out_count.txt" | cmp -s - "$scratch/out_plain.txt" ||
    die "MISMATCH: --count writes other lines than plain (round $run)"
  [ "$(awk -F'\t' '{ n += $1 } END { print n }' "$scratch/out_count.txt")" = "$(wc -l <"$input")" ] ||
    die "MISMATCH: the counts of --count do not add up to the lines read (round $run)"
  cmp -s <(cut -f1 "$scratch/out_top.txt") <(awk '{ print $1 }' "$scratch/out_uniq_top.txt") ||
    die "MISMATCH: --top 1000 has other counts than sort | uniq -c | sort -rn | head (round $run)"
  # --each: the 5 results one after the other are the joined run's result (the lists
  # were cut at line ends, so no line runs on from one into the next when joined).
  (cd "$scratch/each" && cat "${parts[@]##*/}") | cmp -s - "$scratch/out_joined5.txt" ||
    die "MISMATCH: the results of --each, joined, differ from the joined run (round $run)"
  if [ "$with_grep" -eq 1 ]; then
    cmp -s "$scratch/out_grep.txt" "$scratch/out_remove.txt" ||
      die "MISMATCH: --remove differs from quorrin | grep -vFxf (round $run)"
  fi
done
# --ignore-case keeps, of plain's lines, the first of every spelling (the C locale's
# tolower folds A-Z alone), in plain's order; the last round's outputs are compared.
LC_ALL=C awk '{ k = tolower($0) } !(k in seen) { seen[k]; print }' "$scratch/out_plain.txt" |
  cmp -s - "$scratch/out_icase.txt" ||
  die "MISMATCH: --ignore-case keeps other lines than the first spelling of each of plain's"
# comm keeps the same set of lines as --remove (both keep the corpus's CR on each line).
LC_ALL=C sort "$scratch/out_remove.txt" | tr -d '\r' >"$scratch/remove.sorted"
tr -d '\r' <"$scratch/out_comm.txt" >"$scratch/comm.plain"
cmp -s "$scratch/remove.sorted" "$scratch/comm.plain" ||
  die "MISMATCH: --remove keeps another set of lines than sort -u and comm -23"

table=$(awk "$median_awk"'
  { wall[$1] = wall[$1] " " $3; if ($4 > peak[$1]) peak[$1] = $4 }
  END {
    printf "%-10s %9s %8s %8s %10s\n", "run", "median s", "min s", "max s", "peak MiB"
    n = split("plain remove grep comm gz zcat_pipe zcat eol_lf length icase count top uniq_top joined5 each5 zst zstd_dc xz xz_dc 7z", order, " ")
    for (k = 1; k <= n; k++) {
      t = order[k]
      if (!(t in wall)) continue
      m[t] = median(wall[t])
      printf "%-10s %9.2f %8.2f %8.2f %10.1f\n", t, m[t], lo, hi, peak[t] / 1024
    }
    printf "remove/plain = %.2f (target <= 1.3); remove/comm = %.2f", m["remove"] / m["plain"], m["remove"] / m["comm"]
    if ("grep" in m) printf "; remove/grep = %.2f", m["remove"] / m["grep"]
    printf "\ngz/zcat_pipe = %.2f (target <= 1); gz/(zcat + plain) = %.2f (target <= 1.2)\n",
      m["gz"] / m["zcat_pipe"], m["gz"] / (m["zcat"] + m["plain"])
    printf "eol_lf/plain = %.2f (target <= 1.2); length/plain = %.2f (target <= 1.2); icase/plain = %.2f (target <= 1.2)\n",
      m["eol_lf"] / m["plain"], m["length"] / m["plain"], m["icase"] / m["plain"]
    printf "count/plain = %.2f (target <= 1.2); top/uniq_top = %.2f (target <= 0.1)\n",
      m["count"] / m["plain"], m["top"] / m["uniq_top"]
    printf "each5/joined5 = %.2f (target <= 1.1)\n", m["each5"] / m["joined5"]
    # A compressed input: within 1.3 x the plain run, or as fast as its decompressor
    # alone, whichever is slower.
    if ("zst" in m) {
      printf "zst/plain = %.2f, zst/zstd_dc = %.2f (target <= %.2f s: the larger of 1.3 x plain and zstd -dc)\n",
        m["zst"] / m["plain"], m["zst"] / m["zstd_dc"], (1.3 * m["plain"] > m["zstd_dc"] ? 1.3 * m["plain"] : m["zstd_dc"])
      printf "xz/plain = %.2f, xz/xz_dc = %.2f (target <= %.2f s: the larger of 1.3 x plain and xz -dc)\n",
        m["xz"] / m["plain"], m["xz"] / m["xz_dc"], (1.3 * m["plain"] > m["xz_dc"] ? 1.3 * m["plain"] : m["xz_dc"])
      printf "7z/plain = %.2f\n", m["7z"] / m["plain"]
    }
  }' "$runs_file")
host="$(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), load $(cut -d' ' -f1-3 /proc/loadavg)"
report="input: $input ($(stat -c %s "$input") bytes), list: $list ($(stat -c %s "$list") bytes), gzip -6: $(stat -c %s "$compressed") bytes; $runs runs
host: $host
binary: $quorrin ($(git -C "$root_dir" rev-parse --short HEAD 2>/dev/null || echo '?'))
plain: quorrin -q IN; remove: quorrin -q --remove LIST IN; grep: quorrin -q -o - IN | LC_ALL=C grep -vFxf LIST;
comm: LC_ALL=C sort -u IN, sort -u LIST, comm -23; gz: quorrin -q IN.gz; zcat_pipe: zcat IN.gz | quorrin -q -;
zcat: zcat IN.gz > /dev/null; eol_lf: quorrin -q --eol lf IN; length: quorrin -q --min-length 6 --max-length 12 IN;
icase: quorrin -q --ignore-case IN
count: quorrin -q --count IN; top: quorrin -q --top 1000 IN; uniq_top: LC_ALL=C sort IN | uniq -c | sort -rn | head -1000
zst, xz, 7z: quorrin -q IN.zst, IN.xz, IN.7z; zstd_dc, xz_dc: zstd -dc, xz -dc IN.* > /dev/null
joined5: quorrin -q -o OUT IN.part0 ... IN.part4 (IN cut into 5 at line ends); each5: quorrin -q --each -o DIR IN.part0 ... IN.part4
outputs: gz = zcat_pipe = zst = xz = 7z = plain and grep = remove byte for byte; remove = comm as sets;
eol_lf = plain without CRs; length = plain's lines of 6 to 12 bytes; icase = the first of each spelling among plain's;
count = plain after the counts, which add up to the lines read; top's counts = uniq_top's;
each5's results joined = joined5

$table"
echo "$report"
stamp=$(date -u +%Y%m%dT%H%M%SZ)
{ echo "$report"; echo; echo "tool run wall_s peak_kib"; cat "$runs_file"; } \
  >"$results_dir/${stamp}_toolkit_${lines}.txt"

# Sourced by the benchmark scripts: finds the corpus generator, and names and makes
# the corpora, so that every script shares one file per line count, seed and
# generator version. The CMake-built generator is used while it is newer than its
# source; otherwise the source is compiled into the corpus folder. Needs bench_dir,
# root_dir, corpus_dir and die().
generator_source="$bench_dir/make_corpus.cpp"
locate_generator() {
  local built="$root_dir/build/bench/make_corpus"
  if [ -x "$built" ] && [ "$built" -nt "$generator_source" ]; then
    echo "$built"
    return
  fi
  local own="$corpus_dir/make_corpus"
  if [ ! -x "$own" ] || [ "$generator_source" -nt "$own" ]; then
    echo "$(basename "$0"): compiling $own" >&2
    "${CXX:-c++}" -O2 -std=c++20 -Wall -Wextra -o "$own.tmp" "$generator_source" ||
      die "could not compile $generator_source"
    mv "$own.tmp" "$own"
  fi
  echo "$own"
}

# A corpus is named after its line count, its seed and the generator's source, so
# editing the generator never reuses a corpus made by an older one.
generator_hash=$(sha256sum "$generator_source" | cut -c1-8)
corpus_path() { # LINES SEED
  echo "$corpus_dir/corpus_${1}_seed${2}_${generator_hash}.txt"
}

# ensure_corpus LINES SEED: the corpus's path, generated first when it is missing.
ensure_corpus() {
  local path
  path=$(corpus_path "$1" "$2")
  if [ ! -f "$path" ]; then
    mkdir -p "$corpus_dir"
    echo "$(basename "$0" .sh): generating $path" >&2
    "$(locate_generator)" --lines "$1" --seed "$2" "$path" >&2 || die "corpus generation failed"
  fi
  echo "$path"
}

# An awk function for the tables: the median of a list of numbers separated by
# spaces; it leaves the smallest and the largest in lo and hi.
median_awk='
  function median(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    lo = a[1]; hi = a[n]
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }'

# Sourced by the benchmark scripts: finds the corpus generator. The CMake-built one
# is used while it is newer than its source; otherwise the source is compiled into
# the corpus folder. Needs bench_dir, root_dir, corpus_dir and die().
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
